// One vault on a real WebDAV server (Apache) shared by devices at work together, through the
// binary: a proxy in front of Apache that holds requests until the other device's arrive makes
// each race certain. Strict devices whose conditional head writes Apache both takes (with new
// changes, and with two different decisions of one conflict), append-only devices that read
// the heads before either publishes, a device in each mode, and the vault's folder removed on
// the server.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "apache_dav_suite.hpp"
#include "holding_proxy.hpp"
#include "host_client.hpp"
#include "sync_devices.hpp"
#include "support/files.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSharedPassword = "correct horse battery";
constexpr const char* kOtherModeText =
    "CONFIG_SYNC_CONFLICT: another device uses this vault in compatibility mode; set remoteMode to appendOnly on this "
    "device to sync with it";

class ConfigSyncSharedVault : public ApacheDavSuite {
 protected:
  void SetUp() override {
    ApacheDavSuite::SetUp();
    proxy_ = std::make_unique<HoldingProxy>(apache()->port());
  }
  std::unique_ptr<HostProcess> start(const std::string& name) { return start_device_host(dir_.path(), name); }
  Json setup(const std::string& directory, const std::string& mode) const {
    return Json{{"endpoint", proxy_->base_url() + "/"}, {"directory", directory}, {"deviceLabel", "desk"},
                {"backupPassword", kSharedPassword}, {"remoteMode", mode}, {"automaticSync", false}};
  }
  std::set<std::string> offered_to_a_new_device(const std::string& name, const std::string& directory,
                                                const std::string& mode) {
    auto fresh = start(name);
    fresh->call("configSync.configure", setup(directory, mode));
    const Json state = sync_ok(*fresh);
    std::set<std::string> labels;
    for (const auto& item : state["pendingApprovals"]) {
      if (item["domain"] == "skills") labels.insert(item["label"].get<std::string>());
    }
    EXPECT_EQ(fresh->finish(), 0) << fresh->stderr_text();
    return labels;
  }
  TempDir dir_;
  std::unique_ptr<HoldingProxy> proxy_;
};

// Apache checks If-Match as soon as a head has arrived and writes later: two head writes whose
// heads arrive before either body both answer success.
TEST_F(ConfigSyncSharedVault, StrictHeadWritesApacheLetsThroughTogetherLoseNothing) {
  auto a = start("strict-a");
  auto b = start("strict-b");
  a->call("configSync.configure", setup("strict", "strict"));
  sync_ok(*a);
  b->call("configSync.configure", setup("strict", "strict"));
  sync_ok(*b);
  add_skill(*a, "Alpha");
  a->call("settings.set", Json{{"theme", "dark"}});
  add_skill(*b, "Beta");
  const auto rule = proxy_->hold("PUT", "/head$", 2, HoldOptions{.body_delay_ms = 100});
  sync_together(*a, *b);
  EXPECT_TRUE(rule->released());
  EXPECT_FALSE(rule->timed_out());
  size_t won = 0;
  for (const auto& r : proxy_->requests()) won += r.held && r.status >= 200 && r.status < 300;
  EXPECT_EQ(won, 2u) << "Apache took both conditional writes";

  converge({a.get(), b.get()});
  EXPECT_EQ(skill_names(*a), (std::set<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(b->call("settings.get")["theme"], "dark");
  EXPECT_EQ(offered_to_a_new_device("strict-c", "strict", "strict"), (std::set<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(a->finish(), 0) << a->stderr_text();
  EXPECT_EQ(b->finish(), 0) << b->stderr_text();
}

// A and B each decide a conflict for their own version and publish at once; Apache takes both
// head writes. At the next runs both are asked again about the two decided versions, and once
// one decision is published alone, both take it.
TEST_F(ConfigSyncSharedVault, TwoDifferentDecisionsApacheTakesTogetherAreAskedAgain) {
  auto a = start("decide-a");
  auto b = start("decide-b");
  a->call("skills.create", Json{{"name", "Review"}, {"body", "Check it."}});
  a->call("configSync.configure", setup("decide", "strict"));
  sync_ok(*a);
  b->call("configSync.configure", setup("decide", "strict"));
  settle(*b);
  for (auto [host, text] : {std::pair{a.get(), "Check it as A does."}, std::pair{b.get(), "Check it as B does."}}) {
    host->call("skills.update", Json{{"id", "review"}, {"body", text}});
  }
  sync_ok(*a);
  sync_ok(*b);
  sync_ok(*a);
  // The item of a device's own version, and the digests of the sides it is shown.
  auto own_side = [](const Json& state, std::set<std::string>* digests = nullptr) {
    Json own;
    EXPECT_EQ(state["status"], "conflict") << state.dump();
    for (const auto& item : pending_items(state, "skills")) {
      EXPECT_EQ(item["reason"], "conflict") << state.dump();
      if (digests) digests->insert(item["digest"].get<std::string>());
      if (item["entityId"].get<std::string>().ends_with(":local")) own = item;
    }
    EXPECT_TRUE(own.is_object()) << state.dump();
    return own;
  };
  std::set<std::string> sides;
  const Json own_a = own_side(a->call("configSync.getState"), &sides);
  const Json own_b = own_side(b->call("configSync.getState"));
  ASSERT_EQ(sides.size(), 2u);
  a->call("configSync.approve", decision(own_a));
  b->call("configSync.approve", decision(own_b));
  const auto rule = proxy_->hold("PUT", "/head$", 2, HoldOptions{.body_delay_ms = 100});
  sync_together(*a, *b);
  EXPECT_TRUE(rule->released());
  EXPECT_FALSE(rule->timed_out());

  for (HostProcess* d : {a.get(), b.get(), a.get(), b.get()}) sync_ok(*d);
  for (HostProcess* d : {a.get(), b.get()}) {
    std::set<std::string> seen;
    const Json own = own_side(d->call("configSync.getState"), &seen);
    EXPECT_EQ(seen, sides);
    EXPECT_EQ(own["digest"], (d == a.get() ? own_a : own_b)["digest"]);
  }
  b->call("configSync.approve", decision(own_side(b->call("configSync.getState"))));
  sync_ok(*b);
  converge({a.get(), b.get()});
  for (HostProcess* d : {a.get(), b.get()}) {
    EXPECT_EQ(d->call("skills.read", Json{{"id", "review"}})["body"], "Check it as B does.");
  }
  EXPECT_EQ(a->finish(), 0) << a->stderr_text();
  EXPECT_EQ(b->finish(), 0) << b->stderr_text();
}

TEST_F(ConfigSyncSharedVault, AppendOnlyDevicesReadingTheHeadsBeforeEitherPublishesLoseNothing) {
  auto a = start("append-a");
  auto b = start("append-b");
  a->call("configSync.configure", setup("append", "appendOnly"));
  sync_ok(*a);
  b->call("configSync.configure", setup("append", "appendOnly"));
  sync_ok(*b);
  std::set<std::string> made;
  for (int round = 0; round < 3; ++round) {
    for (auto [host, side] : {std::pair{a.get(), "A"}, std::pair{b.get(), "B"}}) {
      const std::string name = side + std::to_string(round);
      add_skill(*host, name);
      made.insert(name);
    }
    a->call("settings.set", Json{{"theme", "a" + std::to_string(round)}});
    const auto rule = proxy_->hold("PUT", "/heads/", 2);
    sync_together(*a, *b);
    EXPECT_TRUE(rule->released());
    EXPECT_FALSE(rule->timed_out());
  }
  converge({a.get(), b.get()});
  EXPECT_EQ(skill_names(*b), made);
  EXPECT_EQ(b->call("settings.get")["theme"], "a2");
  EXPECT_EQ(offered_to_a_new_device("append-c", "append", "appendOnly"), made);
  EXPECT_EQ(a->finish(), 0) << a->stderr_text();
  EXPECT_EQ(b->finish(), 0) << b->stderr_text();
}

// The mode is each device's own setting. A device in compatibility mode may join a strict
// vault (it reads the strict head as well); once it has written a head of its own, a strict
// device refuses to sync alone instead of passing its changes by.
TEST_F(ConfigSyncSharedVault, ADeviceInEachModeIsRefusedUntilBothUseCompatibilityMode) {
  auto a = start("mixed-a");
  auto b = start("mixed-b");
  add_skill(*a, "Alpha");
  a->call("configSync.configure", setup("mixed", "strict"));
  sync_ok(*a);
  b->call("configSync.configure", setup("mixed", "appendOnly"));
  settle(*b);
  EXPECT_EQ(skill_names(*b), (std::set<std::string>{"Alpha"}));
  add_skill(*b, "Beta");
  sync_ok(*b);
  add_skill(*a, "Gamma");
  const Json refused = a->call_error("configSync.syncNow");
  EXPECT_EQ(refused["code"], 1008) << refused.dump();
  EXPECT_EQ(refused["message"], kOtherModeText);
  // A new device cannot join this vault in strict mode either.
  auto c = start("mixed-c");
  EXPECT_EQ(c->call_error("configSync.configure", setup("mixed", "strict"))["message"], kOtherModeText);
  EXPECT_EQ(c->finish(), 0) << c->stderr_text();

  // In compatibility mode too, A takes B's changes and B takes A's.
  a->call("configSync.configure", Json{{"remoteMode", "appendOnly"}});
  converge({a.get(), b.get()});
  EXPECT_EQ(skill_names(*a), (std::set<std::string>{"Alpha", "Beta", "Gamma"}));
  EXPECT_EQ(offered_to_a_new_device("mixed-d", "mixed", "appendOnly"),
            (std::set<std::string>{"Alpha", "Beta", "Gamma"}));
  EXPECT_EQ(a->finish(), 0) << a->stderr_text();
  EXPECT_EQ(b->finish(), 0) << b->stderr_text();
}

// The user removes the vault's whole folder on the server, header and all.
TEST_F(ConfigSyncSharedVault, AFolderRemovedOnTheServerIsNeverRepublishedWithoutItsHeader) {
  // Strict: the next run writes the stored header back before anything else, so that a device
  // that joins later opens the same vault; the collections are made once, not by each upload.
  auto a = start("gone-a");
  add_skill(*a, "Alpha");
  a->call("configSync.configure", setup("gone", "strict"));
  sync_ok(*a);
  const std::string header = *files::read_file_if_exists(apache()->root() / "gone" / "header");
  fs::remove_all(apache()->root() / "gone");
  add_skill(*a, "Beta");
  a->call("settings.set", Json{{"theme", "dark"}});
  proxy_->clear();
  sync_ok(*a);
  EXPECT_EQ(files::read_file_if_exists(apache()->root() / "gone" / "header"), header);
  // No request was refused: the collections were made again once, one at a time.
  for (const auto& r : proxy_->requests()) {
    EXPECT_TRUE(r.status != 403 && r.status != 409 && r.status < 500) << r.method << " " << r.path << " " << r.status;
  }
  auto b = start("gone-b");
  b->call("configSync.configure", setup("gone", "strict"));
  settle(*b);
  EXPECT_EQ(skill_names(*b), (std::set<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(b->call("settings.get")["theme"], "dark");
  converge({a.get(), b.get()});

  // Append-only: a device in compatibility mode never makes a vault anew; it refuses and
  // publishes nothing.
  auto c = start("gone-c");
  c->call("configSync.configure", setup("gone-append", "appendOnly"));
  sync_ok(*c);
  fs::remove_all(apache()->root() / "gone-append");
  add_skill(*c, "Gamma");
  for (int run = 0; run < 2; ++run) {
    const Json refused = c->call_error("configSync.syncNow");
    EXPECT_EQ(refused["message"],
              "CONFIG_SYNC_CONFLICT: remote vault header is missing; compatibility mode will not reinitialize an existing "
              "vault");
  }
  for (const auto& f : fs::recursive_directory_iterator(apache()->root() / "gone-append")) {
    EXPECT_FALSE(f.is_regular_file()) << f.path();
  }
  EXPECT_EQ(a->finish(), 0) << a->stderr_text();
  EXPECT_EQ(b->finish(), 0) << b->stderr_text();
  EXPECT_EQ(c->finish(), 0) << c->stderr_text();
}

}  // namespace
}  // namespace kivo::testing
