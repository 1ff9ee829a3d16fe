// Devices at work on one vault at the same moment, through the binary: two strict devices whose
// conditional head writes a server lets through together, append-only devices that read the
// heads before either publishes (one round and three overlapping ones), a device in each mode,
// a vault folder removed from the server, and a server that refuses MKCOL without a slash. In
// every case each device converges within two more syncs, a freshly joining device is offered
// every change any device made, and no run fails.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "fake_webdav.hpp"
#include "host_client.hpp"
#include "sync_devices.hpp"

namespace kivo::testing {
namespace {

constexpr const char* kConcurrentPassword = "correct horse battery";

// Holds every request `matches` admits until `want` of them have arrived, then lets them all go
// on at once: two devices that read the vault before either writes.
class RequestGate {
 public:
  explicit RequestGate(std::function<bool(const FakeRequest&)> matches) : matches_(std::move(matches)) {}
  void arm(int want) {
    std::lock_guard lk(mu_);
    want_ = want;
    arrived_ = 0;
    timed_out_ = false;
  }
  // For FakeDavOptions::intercept: holds, then leaves the answer to the store.
  std::optional<FakeResponse> operator()(const FakeRequest& req) {
    if (!matches_(req)) return std::nullopt;
    std::unique_lock lk(mu_);
    if (want_ == 0) return std::nullopt;
    if (++arrived_ >= want_) {
      want_ = 0;
      cv_.notify_all();
      return std::nullopt;
    }
    if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return want_ == 0; })) {
      timed_out_ = true;
      want_ = 0;
    }
    return std::nullopt;
  }
  bool timed_out() const {
    std::lock_guard lk(mu_);
    return timed_out_;
  }

 private:
  std::function<bool(const FakeRequest&)> matches_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int want_ = 0;
  int arrived_ = 0;
  bool timed_out_ = false;
};

class ConfigSyncConcurrent : public ::testing::Test {
 protected:
  std::unique_ptr<HostProcess> start(const std::string& name) { return start_device_host(dir_.path(), name); }
  Json setup(const std::string& mode) const {
    return Json{{"endpoint", dav_.base_url() + "/dav"}, {"deviceLabel", "desk"},
                {"backupPassword", kConcurrentPassword}, {"remoteMode", mode}, {"automaticSync", false}};
  }
  // What a device that joins now is offered: the labels of its skill items and the theme.
  std::pair<std::set<std::string>, std::string> offered_to_a_new_device(const std::string& name,
                                                                        const std::string& mode) {
    auto fresh = start(name);
    fresh->call("configSync.configure", setup(mode));
    const Json state = sync_ok(*fresh);
    std::set<std::string> labels;
    for (const auto& item : state["pendingApprovals"]) {
      if (item["domain"] == "skills") {
        EXPECT_EQ(item["reason"], "newDevice") << state.dump();
        labels.insert(item["label"].get<std::string>());
      }
    }
    const std::string theme = fresh->call("settings.get").value("theme", "");
    EXPECT_EQ(fresh->finish(), 0) << fresh->stderr_text();
    return {labels, theme};
  }
  TempDir dir_;
  FakeWebDav dav_;
};

// Two strict devices publish at once and the server lets both conditional writes through:
// whether each reads back the head the server kept or its own write, no revision is lost.
TEST_F(ConfigSyncConcurrent, StrictDevicesWhoseHeadWritesBothWinKeepEveryChange) {
  for (const bool reads_own_write : {false, true}) {
    SCOPED_TRACE(reads_own_write ? "each reads its own write back" : "both read the last write back");
    dav_.remove_tree("/dav/vault");
    dav_.remove_object("/dav/header");
    const std::string tag = reads_own_write ? "own" : "last";
    auto a = start("a-" + tag);
    auto b = start("b-" + tag);
    a->call("configSync.configure", setup("strict"));
    sync_ok(*a);
    b->call("configSync.configure", setup("strict"));
    sync_ok(*b);

    add_skill(*a, "Alpha");
    a->call("settings.set", Json{{"theme", "dark"}});
    add_skill(*b, "Beta");
    FakeDavOptions race;
    race.racing_conditional_writes = 2;
    race.race_reads_own_write = reads_own_write;
    dav_.set_options(race);
    sync_together(*a, *b);
    dav_.set_options({});

    converge({a.get(), b.get()});
    EXPECT_EQ(skill_names(*a), (std::set<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(a->call("settings.get")["theme"], "dark");
    const auto [labels, theme] = offered_to_a_new_device("c-" + tag, "strict");
    EXPECT_EQ(labels, (std::set<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(theme, "dark");
    // A revision that both devices took as published stays in the history: the next run of the
    // device whose head was overwritten joins it to the head as a second parent. One that its
    // device saw lost at once was merged again into that device's next revision instead.
    const Json history = a->call("configSync.listHistory");
    size_t joins = 0;
    for (const auto& entry : history) joins += entry["parentRevisionIds"].size() == 2;
    EXPECT_EQ(joins, reads_own_write ? 1u : 0u) << history.dump();
    EXPECT_EQ(history.size(), reads_own_write ? 4u : 3u) << history.dump();
    EXPECT_EQ(a->finish(), 0) << a->stderr_text();
    EXPECT_EQ(b->finish(), 0) << b->stderr_text();
  }
}

// Append-only devices that each read the heads before the other publishes, once and in three
// overlapping rounds, each round with a new skill and a setting on each device.
TEST_F(ConfigSyncConcurrent, AppendOnlyDevicesPublishingAtOnceKeepEveryChange) {
  auto gate = std::make_shared<RequestGate>([](const FakeRequest& req) {
    return req.method == "PUT" && req.target.find("/heads/") != std::string::npos;
  });
  FakeDavOptions held;
  held.intercept = [gate](const FakeRequest& req) { return (*gate)(req); };
  for (const int rounds : {1, 3}) {
    SCOPED_TRACE(rounds);
    dav_.set_options({});
    dav_.remove_tree("/dav/vault");
    dav_.remove_object("/dav/header");
    const std::string tag = std::to_string(rounds);
    auto a = start("a" + tag);
    auto b = start("b" + tag);
    a->call("configSync.configure", setup("appendOnly"));
    sync_ok(*a);
    b->call("configSync.configure", setup("appendOnly"));
    sync_ok(*b);
    dav_.set_options(held);
    std::set<std::string> made;
    for (int round = 0; round < rounds; ++round) {
      for (auto [host, side] : {std::pair{a.get(), "A"}, std::pair{b.get(), "B"}}) {
        const std::string name = fmt::format("{}{}", side, round);
        add_skill(*host, name);
        made.insert(name);
      }
      a->call("settings.set", Json{{"theme", fmt::format("a{}", round)}});
      b->call("settings.set", Json{{"fontScale", round + 2}});
      gate->arm(2);
      sync_together(*a, *b);
      EXPECT_FALSE(gate->timed_out());
    }
    dav_.set_options({});
    converge({a.get(), b.get()});
    EXPECT_EQ(skill_names(*b), made);
    EXPECT_EQ(b->call("settings.get")["theme"], fmt::format("a{}", rounds - 1));
    EXPECT_EQ(a->call("settings.get")["fontScale"], rounds + 1);
    const auto [labels, theme] = offered_to_a_new_device("c" + tag, "appendOnly");
    EXPECT_EQ(labels, made);
    EXPECT_EQ(theme, fmt::format("a{}", rounds - 1));
    EXPECT_EQ(a->finish(), 0) << a->stderr_text();
    EXPECT_EQ(b->finish(), 0) << b->stderr_text();
  }
}

// A server that answers MKCOL of a path without its trailing "/" with 409, even for a
// collection that exists, and a write into a missing collection with 500: every collection is
// asked for under its own URL, and both modes work from the first device on.
TEST_F(ConfigSyncConcurrent, AServerThatWantsTheCollectionSlashWorksInBothModes) {
  FakeDavOptions strict_server;
  strict_server.mkcol_needs_slash = true;
  for (const std::string mode : {"strict", "appendOnly"}) {
    SCOPED_TRACE(mode);
    dav_.set_options(strict_server);
    dav_.remove_tree("/dav/vault");
    dav_.remove_object("/dav/header");
    dav_.server().clear_requests();
    auto a = start("slash-a-" + mode);
    add_skill(*a, "Alpha");
    a->call("configSync.configure", setup(mode));
    sync_ok(*a);
    auto b = start("slash-b-" + mode);
    b->call("configSync.configure", setup(mode));
    settle(*b);
    EXPECT_EQ(skill_names(*b), (std::set<std::string>{"Alpha"}));
    size_t mkcols = 0;
    for (const auto& r : dav_.server().requests()) {
      if (r.method != "MKCOL") continue;
      ++mkcols;
      EXPECT_TRUE(r.target.ends_with("/")) << r.target;
    }
    EXPECT_GT(mkcols, 0u);
    EXPECT_EQ(a->finish(), 0) << a->stderr_text();
    EXPECT_EQ(b->finish(), 0) << b->stderr_text();
  }
}

}  // namespace
}  // namespace kivo::testing
