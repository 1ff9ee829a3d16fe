// Devices at work on one vault at the same moment, through the binary: two strict devices whose
// conditional head writes a server lets through together, append-only devices that read the
// heads before either publishes (one round and three overlapping ones), a device in each mode,
// a vault folder removed from the server, and a server that refuses MKCOL without a slash. In
// every case each device converges within two more syncs, a freshly joining device is offered
// every change any device made, and no run fails. Conflicts among several devices: a third
// concurrent edit joins an open conflict, and so do an edit and a removal during one; two
// devices that decide one conflict differently, at once or one before the other's decision is
// published, are asked again, and so is a device whose decided version another edits over;
// every device tells the sides apart.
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

// The skill "Review" (id "review") that the conflict tests edit.
std::string review_body(HostProcess& host) {
  const Json read = host.call("skills.read", Json{{"id", "review"}});
  return read["body"].is_string() ? read["body"].get<std::string>() : "";
}
void edit_review(HostProcess& host, const std::string& text) {
  host.call("skills.update", Json{{"id", "review"}, {"body", text}});
}

// The skill "Draft" (id "draft"), made on A and on B each its own way.
std::string draft_body(HostProcess& host) {
  const Json read = host.call("skills.read", Json{{"id", "draft"}});
  return read["body"].is_string() ? read["body"].get<std::string>() : "";
}
void make_drafts(HostProcess& a, HostProcess& b) {
  a.call("skills.create", Json{{"id", "draft"}, {"name", "Draft"}, {"body", "Draft it as A does."}});
  b.call("skills.create", Json{{"id", "draft"}, {"name", "Draft"}, {"body", "Draft it as B does."}});
}

// An open conflict as a device shows it: every item of the domain a conflict with an entity id
// of its own; the version this device holds, when it is one of them, is ":local" and "<label>
// (local)", and the others ":remote" with "<label> (remote)", "<label> (remote 2)", ... The
// digests of the sides, and the one this device holds ("" when none).
std::pair<std::set<std::string>, std::string> conflict_sides(const Json& state, const std::string& domain,
                                                             const std::string& label, bool holds_one) {
  EXPECT_EQ(state["status"], "conflict") << state.dump();
  std::set<std::string> digests, ids, remote_labels;
  std::string own;
  const std::vector<Json> items = pending_items(state, domain);
  for (const auto& item : items) {
    EXPECT_EQ(item["reason"], "conflict") << state.dump();
    const std::string id = item["entityId"];
    EXPECT_TRUE(ids.insert(id).second) << "two items share " << id << ": " << state.dump();
    digests.insert(item["digest"].get<std::string>());
    if (id.ends_with(":local")) {
      EXPECT_EQ(item["label"], label + " (local)") << state.dump();
      EXPECT_TRUE(own.empty()) << state.dump();
      own = item["digest"];
    } else {
      EXPECT_TRUE(id.ends_with(":remote")) << id;
      remote_labels.insert(item["label"].get<std::string>());
    }
  }
  std::set<std::string> want;
  for (size_t n = 1; n + (holds_one ? 1 : 0) <= items.size(); ++n) {
    want.insert(n == 1 ? label + " (remote)" : fmt::format("{} (remote {})", label, n));
  }
  EXPECT_EQ(remote_labels, want) << state.dump();
  EXPECT_EQ(own.empty(), !holds_one) << state.dump();
  return {digests, own};
}
std::pair<std::set<std::string>, std::string> review_sides(const Json& state, bool holds_one) {
  return conflict_sides(state, "skills", "Review", holds_one);
}

// The item of a device's own version in a conflict of the domain.
Json own_side(const Json& state, const std::string& domain = "skills") {
  for (const auto& item : pending_items(state, domain)) {
    if (item["entityId"].get<std::string>().ends_with(":local")) return item;
  }
  ADD_FAILURE() << "no local side in " << state.dump();
  return Json::object();
}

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
    return kivo::testing::offered_to_a_new_device(start(name), setup(mode));
  }
  void fresh_vault() {
    dav_.set_options({});
    dav_.remove_tree("/dav/vault");
    dav_.remove_object("/dav/header");
  }
  // Three devices up to date on the skill "Review" as the first made it.
  std::vector<std::unique_ptr<HostProcess>> three_with_review(const std::string& tag, const std::string& mode) {
    std::vector<std::unique_ptr<HostProcess>> out;
    for (const char* n : {"a", "b", "c"}) out.push_back(start(tag + "-" + n));
    out[0]->call("skills.create", Json{{"name", "Review"}, {"body", "Check it."}});
    for (auto& d : out) {
      d->call("configSync.configure", setup(mode));
      settle(*d);
    }
    return out;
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
    sync_racing_heads(dav_, *a, *b, reads_own_write);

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
    // The written-over revision, a second parent, is listed by its time, not after the first.
    expect_newest_first(*a);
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
    expect_newest_first(*a);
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

// One skill edited on three devices, synced in the order B, C, A: C finds the conflict, and A's
// edit joins it as a third side instead of replacing it. Every device is shown all three, a
// device that holds none of them too, each item with its own id; none is offered as an update.
TEST_F(ConfigSyncConcurrent, AThirdConcurrentEditJoinsTheOpenConflict) {
  auto devices = three_with_review("third", "strict");
  HostProcess &a = *devices[0], &b = *devices[1], &c = *devices[2];
  edit_review(a, "Check it as A does.");
  edit_review(b, "Check it as B does.");
  edit_review(c, "Check it as C does.");
  Json state = sync_ok(b);
  EXPECT_TRUE(pending_items(state, "skills").empty()) << state.dump();
  state = sync_ok(c);
  EXPECT_EQ(review_sides(state, true).first.size(), 2u) << state.dump();
  state = sync_ok(a);
  const auto [sides, own_a] = review_sides(state, true);
  EXPECT_EQ(sides.size(), 3u) << state.dump();
  std::set<std::string> owns{own_a};
  for (HostProcess* d : {&b, &c, &a}) {
    state = sync_ok(*d);
    const auto [seen, own] = review_sides(state, true);
    EXPECT_EQ(seen, sides) << state.dump();
    owns.insert(own);
  }
  EXPECT_EQ(owns, sides) << "each device's own version is its local side";
  // A device that joins now holds none of them.
  auto fresh = start("third-d");
  fresh->call("configSync.configure", setup("strict"));
  EXPECT_EQ(review_sides(sync_ok(*fresh), false).first, sides);
  EXPECT_EQ(fresh->finish(), 0) << fresh->stderr_text();

  // B decides for its own version: every device takes it.
  b.call("configSync.approve", decision(own_side(b.call("configSync.getState"))));
  state = sync_ok(b);
  EXPECT_TRUE(pending_items(state, "skills").empty()) << state.dump();
  converge({&a, &b, &c});
  for (HostProcess* d : {&a, &b, &c}) EXPECT_EQ(review_body(*d), "Check it as B does.");
  for (auto& d : devices) EXPECT_EQ(d->finish(), 0) << d->stderr_text();
}

// A publishes a version that B takes; C's concurrent edit opens a conflict with it; B then edits
// the version it took. B's edit replaces that version among the sides: B is asked about C's
// version and its own, never about the one it edited over, which no device may pick over B's.
TEST_F(ConfigSyncConcurrent, AnEditOverASideReplacesThatSide) {
  for (const std::string mode : {"strict", "appendOnly"}) {
    SCOPED_TRACE(mode);
    fresh_vault();
    auto devices = three_with_review("over-" + mode, mode);
    HostProcess &a = *devices[0], &b = *devices[1], &c = *devices[2];
    edit_review(a, "Check it as A does.");
    sync_ok(a);
    settle(b);
    ASSERT_EQ(review_body(b), "Check it as A does.");
    edit_review(c, "Check it as C does.");
    Json state = sync_ok(c);
    const auto [first, own_c] = review_sides(state, true);
    ASSERT_EQ(first.size(), 2u) << state.dump();
    std::string a_version;
    for (const auto& d : first) {
      if (d != own_c) a_version = d;
    }
    edit_review(b, "Check it as B does.");
    state = sync_ok(b);
    const auto [sides, own_b] = review_sides(state, true);
    EXPECT_EQ(sides.size(), 2u) << state.dump();
    EXPECT_FALSE(sides.contains(a_version)) << "the version B edited over is offered again: " << state.dump();
    EXPECT_TRUE(sides.contains(own_c)) << state.dump();
    for (HostProcess* d : {&a, &c}) {
      state = sync_ok(*d);
      EXPECT_EQ(review_sides(state, d == &c).first, sides) << state.dump();
    }
    b.call("configSync.approve", decision(own_side(b.call("configSync.getState"))));
    sync_ok(b);
    converge({&a, &b, &c});
    for (HostProcess* d : {&a, &b, &c}) EXPECT_EQ(review_body(*d), "Check it as B does.");
    for (auto& d : devices) EXPECT_EQ(d->finish(), 0) << d->stderr_text();
  }
}

// B meets A's concurrent edit as a conflict and, before deciding, edits its own side again: the
// edit is one more side in place of the one it was made over, never the conflict's end under
// the plain id, so A's version is still offered on every device until a device decides.
TEST_F(ConfigSyncConcurrent, AnEditDuringAnOpenConflictJoinsItInPlaceOfTheEditedSide) {
  for (const std::string mode : {"strict", "appendOnly"}) {
    SCOPED_TRACE(mode);
    fresh_vault();
    auto devices = three_with_review("again-" + mode, mode);
    HostProcess &a = *devices[0], &b = *devices[1], &c = *devices[2];
    edit_review(a, "Check it as A does.");
    edit_review(b, "Check it as B does.");
    sync_ok(a);
    const auto [first, first_b] = review_sides(sync_ok(b), true);
    ASSERT_EQ(first.size(), 2u);
    std::string a_version;
    for (const auto& d : first) {
      if (d != first_b) a_version = d;
    }
    edit_review(b, "Check it as B does, again.");
    const auto [sides, own_b] = review_sides(sync_ok(b), true);
    EXPECT_EQ(sides.size(), 2u);
    EXPECT_TRUE(sides.contains(a_version)) << "A's version is no longer offered";
    EXPECT_FALSE(sides.contains(first_b)) << "the version B edited over is offered again";
    EXPECT_EQ(review_body(b), "Check it as B does, again.");
    const auto [seen_a, own_a] = review_sides(sync_ok(a), true);
    EXPECT_EQ(seen_a, sides);
    EXPECT_EQ(own_a, a_version);
    EXPECT_EQ(review_body(a), "Check it as A does.");
    EXPECT_EQ(review_sides(sync_ok(c), false).first, sides);
    a.call("configSync.approve", decision(own_side(a.call("configSync.getState"))));
    sync_ok(a);
    converge({&a, &b, &c});
    for (HostProcess* d : {&a, &b, &c}) EXPECT_EQ(review_body(*d), "Check it as A does.");
    for (auto& d : devices) EXPECT_EQ(d->finish(), 0) << d->stderr_text();
  }
}

// A and B each create the skill "Draft" and B meets A's as a conflict; B removes its own side
// before deciding: the removal is one more side, never undone by taking a side back, and A's
// version stays offered.
TEST_F(ConfigSyncConcurrent, ARemovalDuringAnOpenConflictJoinsItAsASide) {
  auto devices = three_with_review("removed", "strict");
  HostProcess &a = *devices[0], &b = *devices[1], &c = *devices[2];
  make_drafts(a, b);
  settle(a);
  const auto [first, first_b] = conflict_sides(sync_ok(b), "skills", "Draft", true);
  ASSERT_EQ(first.size(), 2u);
  b.call("skills.remove", Json{{"id", "draft"}});
  Json state = sync_ok(b);
  EXPECT_EQ(state["status"], "conflict") << state.dump();
  std::set<std::string> sides;
  for (const auto& item : pending_items(state, "skills")) sides.insert(item["digest"].get<std::string>());
  EXPECT_EQ(sides.size(), 2u) << state.dump();
  EXPECT_FALSE(sides.contains(first_b)) << "the removed version is offered again: " << state.dump();
  EXPECT_EQ(draft_body(b), "");
  const auto [seen_a, own_a] = conflict_sides(sync_ok(a), "skills", "Draft", true);
  EXPECT_EQ(seen_a, sides);
  EXPECT_EQ(draft_body(a), "Draft it as A does.");
  sync_ok(c);
  a.call("configSync.approve", decision(own_side(a.call("configSync.getState"))));
  sync_ok(a);
  converge({&a, &b, &c});
  for (HostProcess* d : {&a, &b, &c}) EXPECT_EQ(draft_body(*d), "Draft it as A does.");
  for (auto& d : devices) EXPECT_EQ(d->finish(), 0) << d->stderr_text();
}

// A and B make the skill "Draft" each their own way; B removes its side of the conflict after A
// decided it for A's version and published the decision, before B's next run. The removal was
// made over a version A's decision never weighed against it, so B is asked again, its removal
// against A's version, as it is for an edit: neither is taken silently. B's choice of the
// removal then reaches every device.
TEST_F(ConfigSyncConcurrent, ARemovalOfASideMetByADecisionPublishedBeforeItIsAskedAgain) {
  auto devices = three_with_review("removal-met", "strict");
  HostProcess &a = *devices[0], &b = *devices[1], &c = *devices[2];
  make_drafts(a, b);
  settle(a);
  ASSERT_EQ(conflict_sides(sync_ok(b), "skills", "Draft", true).first.size(), 2u);
  const std::string own_a = conflict_sides(sync_ok(a), "skills", "Draft", true).second;
  a.call("configSync.approve", decision(own_side(a.call("configSync.getState"))));
  EXPECT_TRUE(pending_items(sync_ok(a), "skills").empty());
  b.call("skills.remove", Json{{"id", "draft"}});

  const Json state = sync_ok(b);
  EXPECT_EQ(state["status"], "conflict") << "B's removal gave way to A's decision without a question: " << state.dump();
  EXPECT_EQ(draft_body(b), "");
  const std::vector<Json> sides = pending_items(state, "skills");
  ASSERT_EQ(sides.size(), 2u) << state.dump();
  const bool first_is_a = sides[0]["digest"] == own_a;
  EXPECT_TRUE(sides[0]["digest"] == own_a || sides[1]["digest"] == own_a) << state.dump();
  for (const auto& side : sides) EXPECT_EQ(side["reason"], "conflict") << state.dump();
  b.call("configSync.approve", decision(first_is_a ? sides[1] : sides[0]));
  sync_ok(b);
  converge({&a, &b, &c});
  for (HostProcess* d : {&a, &b, &c}) EXPECT_EQ(draft_body(*d), "");
  for (auto& d : devices) EXPECT_EQ(d->finish(), 0) << d->stderr_text();
}

// C decides the conflict with A for its own version; before C publishes, B joins with a third
// version, so C's decision still waits on B's. A then decides for its own version over both and
// publishes it alone. C, which declined A's version, never takes it silently nor stays up to
// date on its own: it is asked again about the two decided versions, and once A's decision is
// published alone again, every device takes it.
TEST_F(ConfigSyncConcurrent, ADecisionThatMeetsAnotherPublishedAloneIsAskedAgain) {
  auto devices = three_with_review("apart", "strict");
  HostProcess &a = *devices[0], &b = *devices[1], &c = *devices[2];
  edit_review(a, "Check it as A does.");
  edit_review(c, "Check it as C does.");
  sync_ok(a);
  const auto [two, own_c] = review_sides(sync_ok(c), true);
  ASSERT_EQ(two.size(), 2u);
  c.call("configSync.approve", decision(own_side(c.call("configSync.getState"))));
  edit_review(b, "Check it as B does.");
  EXPECT_EQ(review_sides(sync_ok(b), true).first.size(), 3u);
  EXPECT_EQ(sync_ok(c)["status"], "conflict") << "B's version still waits on C";
  const auto [three, own_a] = review_sides(sync_ok(a), true);
  EXPECT_EQ(three.size(), 3u);
  a.call("configSync.approve", decision(own_side(a.call("configSync.getState"))));
  EXPECT_TRUE(pending_items(sync_ok(a), "skills").empty());

  const Json state = sync_ok(c);
  EXPECT_EQ(review_body(c), "Check it as C does.");
  EXPECT_EQ(review_sides(state, true), std::make_pair(std::set<std::string>{own_a, own_c}, own_c));
  EXPECT_EQ(review_sides(sync_ok(a), true), std::make_pair(std::set<std::string>{own_a, own_c}, own_a));
  a.call("configSync.approve", decision(own_side(a.call("configSync.getState"))));
  sync_ok(a);
  converge({&a, &b, &c});
  for (HostProcess* d : {&a, &b, &c}) EXPECT_EQ(review_body(*d), "Check it as A does.");
  for (auto& d : devices) EXPECT_EQ(d->finish(), 0) << d->stderr_text();
}

// C decides the conflict with A for A's version; before C publishes, B joins with a third
// version, so C's decision waits on B's. A then edits over or removes its own side: the version
// C decided for is no side any more, so C is asked again about every side, the one it declined
// among them. Once A's decision for C's version is published alone, every device takes it,
// C included: its old decline never keeps it on a version the vault has left.
TEST_F(ConfigSyncConcurrent, ADecisionWhoseVersionIsEditedOverAsksAgainAboutEverySide) {
  for (const bool removed : {true, false}) {
    const std::string tag = removed ? "left-removed" : "left-edited";
    SCOPED_TRACE(tag);
    fresh_vault();
    auto devices = three_with_review(tag, "strict");
    HostProcess &a = *devices[0], &b = *devices[1], &c = *devices[2];
    edit_review(a, "Check it as A does.");
    edit_review(c, "Check it as C does.");
    sync_ok(a);
    const auto [two, own_c] = review_sides(sync_ok(c), true);
    ASSERT_EQ(two.size(), 2u);
    const std::string own_a = *std::ranges::find_if(two, [&](const std::string& d) { return d != own_c; });
    for (const auto& item : pending_items(c.call("configSync.getState"), "skills")) {
      if (item["digest"] == own_a) c.call("configSync.approve", decision(item));
    }
    ASSERT_EQ(review_body(c), "Check it as A does.");
    edit_review(b, "Check it as B does.");
    EXPECT_EQ(review_sides(sync_ok(b), true).first.size(), 3u);
    EXPECT_EQ(sync_ok(c)["status"], "conflict") << "B's version still waits on C";
    EXPECT_EQ(review_sides(sync_ok(a), true).first.size(), 3u);
    if (removed) {
      a.call("skills.remove", Json{{"id", "review"}});
    } else {
      edit_review(a, "Check it as A does, again.");
    }
    // The sides keep the ids (and labels) they were published with: compared by digest.
    auto digests = [](const Json& state) {
      EXPECT_EQ(state["status"], "conflict") << state.dump();
      std::set<std::string> out;
      for (const auto& item : pending_items(state, "skills")) out.insert(item["digest"].get<std::string>());
      return out;
    };
    const Json after_a = sync_ok(a);
    const std::set<std::string> sides = digests(after_a);
    ASSERT_EQ(sides.size(), 3u) << after_a.dump();
    EXPECT_FALSE(sides.contains(own_a)) << after_a.dump();
    EXPECT_TRUE(sides.contains(own_c)) << after_a.dump();

    EXPECT_EQ(digests(sync_ok(c)), sides) << "C is asked about every side again";
    for (const auto& item : pending_items(a.call("configSync.getState"), "skills")) {
      if (item["digest"] == own_c) a.call("configSync.approve", decision(item));
    }
    EXPECT_TRUE(pending_items(sync_ok(a), "skills").empty());
    converge({&a, &b, &c});
    for (HostProcess* d : {&a, &b, &c}) EXPECT_EQ(review_body(*d), "Check it as C does.");
    for (auto& d : devices) EXPECT_EQ(d->finish(), 0) << d->stderr_text();
  }
}

// C decides the conflict on "Review" for A's version and publishes it; B had decided for C's
// version, is asked again, keeps it and publishes that decision alone. C, whose own decision
// the vault no longer holds, takes B's like any later change: the version C declined as a side
// of the conflict it settled does not stay declined, or C would hold A's version for good.
TEST_F(ConfigSyncConcurrent, ADecisionPublishedAfterThisDevicesOwnIsTakenHere) {
  auto devices = three_with_review("later", "strict");
  HostProcess &a = *devices[0], &b = *devices[1], &c = *devices[2];
  edit_review(a, "Check it as A does.");
  edit_review(c, "Check it as C does.");
  sync_ok(a);
  const auto [sides, own_c] = review_sides(sync_ok(c), true);
  ASSERT_EQ(sides.size(), 2u);
  EXPECT_EQ(review_sides(sync_ok(b), false).first, sides);
  auto side_with = [](const Json& state, const std::string& digest) {
    for (const auto& item : pending_items(state, "skills")) {
      if (item["digest"] == digest) return item;
    }
    ADD_FAILURE() << "no side " << digest << " in " << state.dump();
    return Json::object();
  };
  b.call("configSync.approve", decision(side_with(b.call("configSync.getState"), own_c)));
  const std::string own_a = *std::ranges::find_if(sides, [&](const std::string& d) { return d != own_c; });
  c.call("configSync.approve", decision(side_with(c.call("configSync.getState"), own_a)));
  EXPECT_TRUE(pending_items(sync_ok(c), "skills").empty());
  EXPECT_EQ(review_body(c), "Check it as A does.");

  EXPECT_EQ(review_sides(sync_ok(b), true), std::make_pair(sides, own_c)) << "B's decision met C's";
  b.call("configSync.approve", decision(own_side(b.call("configSync.getState"))));
  EXPECT_TRUE(pending_items(sync_ok(b), "skills").empty());
  converge({&a, &b, &c});
  for (HostProcess* d : {&a, &b, &c}) EXPECT_EQ(review_body(*d), "Check it as C does.");
  for (auto& d : devices) EXPECT_EQ(d->finish(), 0) << d->stderr_text();
}

// A and B each decide the conflict on "Review" for their own version and publish at the same
// moment: strict heads that the server lets through together (whether each reads the last
// write back or its own), and append-only heads both written. At the next runs every device
// is asked again, about the two decided versions; once one decision is published alone, every
// device takes it.
TEST_F(ConfigSyncConcurrent, TwoDifferentDecisionsAtOnceAreAskedAgainUntilOneIsPublishedAlone) {
  auto gate = std::make_shared<RequestGate>([](const FakeRequest& req) {
    return req.method == "PUT" && req.target.find("/heads/") != std::string::npos;
  });
  struct Case {
    const char* mode;
    bool reads_own_write;
  };
  for (const Case k : {Case{"strict", false}, Case{"strict", true}, Case{"appendOnly", false}}) {
    const std::string tag = fmt::format("decided-{}-{}", k.mode, k.reads_own_write ? "own" : "last");
    SCOPED_TRACE(tag);
    fresh_vault();
    auto devices = three_with_review(tag, k.mode);
    HostProcess &a = *devices[0], &b = *devices[1], &c = *devices[2];
    edit_review(a, "Check it as A does.");
    edit_review(b, "Check it as B does.");
    sync_ok(a);
    const auto [sides, own_b] = review_sides(sync_ok(b), true);
    const auto [seen_a, own_a] = review_sides(sync_ok(a), true);
    EXPECT_EQ(seen_a, sides);
    EXPECT_EQ(review_sides(sync_ok(c), false).first, sides);
    a.call("configSync.approve", decision(own_side(a.call("configSync.getState"))));
    b.call("configSync.approve", decision(own_side(b.call("configSync.getState"))));
    if (std::string(k.mode) == "strict") {
      FakeDavOptions race;
      race.racing_conditional_writes = 2;
      race.race_reads_own_write = k.reads_own_write;
      dav_.set_options(race);
    } else {
      FakeDavOptions held;
      held.intercept = [gate](const FakeRequest& req) { return (*gate)(req); };
      dav_.set_options(held);
      gate->arm(2);
    }
    sync_together(a, b);
    dav_.set_options({});
    EXPECT_FALSE(gate->timed_out());

    for (HostProcess* d : {&a, &b, &c, &a, &b, &c}) sync_ok(*d);
    for (HostProcess* d : {&a, &b, &c}) {
      const auto [seen, own] = review_sides(d->call("configSync.getState"), d != &c);
      EXPECT_EQ(seen, sides);
      if (d != &c) {
        EXPECT_EQ(own, d == &a ? own_a : own_b);
      }
    }
    a.call("configSync.approve", decision(own_side(a.call("configSync.getState"))));
    sync_ok(a);
    converge({&a, &b, &c});
    for (HostProcess* d : {&a, &b, &c}) EXPECT_EQ(review_body(*d), "Check it as A does.");
    for (auto& d : devices) EXPECT_EQ(d->finish(), 0) << d->stderr_text();
  }
}

// Three append-only devices decide one conflict three ways: A and B change the theme, B joins
// the vault again (it holds no base, so its version and the vault's are two sides), A joins the
// conflict with its version in place of the vault's, and then A keeps its version, B the vault's
// and C B's. Decisions that drop one another, and versions a device declined that stand again
// as another's side, are asked again until one stands: the devices end up to date on one
// revision, each holding the theme that revision holds.
TEST_F(ConfigSyncConcurrent, ThreeDecisionsOfOneConflictThatCrossEndOnTheThemeTheirRevisionHolds) {
  fresh_vault();
  std::vector<std::unique_ptr<HostProcess>> devices;
  for (const char* n : {"crossed-a", "crossed-b", "crossed-c"}) {
    devices.push_back(start(n));
    devices.back()->call("configSync.configure", setup("appendOnly"));
    settle(*devices.back());
  }
  HostProcess &a = *devices[0], &b = *devices[1], &c = *devices[2];
  // The theme a device shows (an application record without one shows the default).
  auto theme = [](HostProcess& d) { return d.call("settings.get").value("theme", std::string("dark")); };
  a.call("settings.set", Json{{"theme", "A6"}});
  b.call("settings.set", Json{{"theme", "B11"}});
  b.call("configSync.disconnect");
  b.call("configSync.configure", setup("appendOnly"));
  sync_ok(c);
  conflict_sides(sync_ok(b), "application", "Application preferences", true);
  sync_ok(c);
  conflict_sides(sync_ok(a), "application", "Application preferences", true);
  auto other_side = [](const Json& state) {
    for (const auto& item : pending_items(state, "application")) {
      if (!item["entityId"].get<std::string>().ends_with(":local")) return item;
    }
    ADD_FAILURE() << state.dump();
    return Json::object();
  };
  a.call("configSync.approve", decision(own_side(a.call("configSync.getState"), "application")));
  b.call("configSync.approve", decision(other_side(b.call("configSync.getState"))));
  c.call("configSync.approve", decision(other_side(c.call("configSync.getState"))));
  EXPECT_EQ(theme(c), "B11");
  sync_ok(c);
  sync_ok(a);

  // Each device syncs in turn; a conflict is decided by the first device of a round that shows
  // it, for the side whose digest sorts last, as users who agree would.
  bool agreed = false;
  for (int round = 0; round < 12 && !agreed; ++round) {
    bool decided = false;
    for (HostProcess* d : {&a, &b, &c}) {
      Json state = sync_ok(*d);
      while (!state["pendingApprovals"].empty()) {
        Json pick = state["pendingApprovals"][0];
        for (const auto& item : state["pendingApprovals"]) {
          if (item["reason"] == "conflict" && (pick["reason"] != "conflict" || item["digest"] > pick["digest"])) {
            pick = item;
          }
        }
        if (pick["reason"] == "conflict" && decided) break;
        decided = decided || pick["reason"] == "conflict";
        state = d->call("configSync.approve", decision(pick));
      }
    }
    agreed = true;
    const Json first = a.call("configSync.getState");
    for (HostProcess* d : {&a, &b, &c}) {
      const Json state = d->call("configSync.getState");
      agreed = agreed && state["status"] == "upToDate" && state["lastRevisionId"] == first["lastRevisionId"];
    }
  }
  ASSERT_TRUE(agreed);
  const std::string held = theme(a);
  for (HostProcess* d : {&b, &c}) EXPECT_EQ(theme(*d), held);
  auto fresh = start("crossed-d");
  fresh->call("configSync.configure", setup("appendOnly"));
  settle(*fresh);
  EXPECT_EQ(theme(*fresh), held);
  EXPECT_EQ(fresh->finish(), 0) << fresh->stderr_text();
  for (auto& d : devices) EXPECT_EQ(d->finish(), 0) << d->stderr_text();
}

// C removes "Review" while A edits it, and leaves the conflict its sync shows waiting. A then
// restores the first revision: the vault settles on the version C held before the conflict, and
// drops C's removal with A's edit. C is asked for that version like any change a skill brings,
// and holds it once it approves: it is never left without it, up to date on a revision that
// holds it, with nothing waiting.
TEST_F(ConfigSyncConcurrent, AConflictSettledOnTheVersionHeldBeforeItIsOfferedWhereItWasRemoved) {
  for (const std::string mode : {"strict", "appendOnly"}) {
    SCOPED_TRACE(mode);
    fresh_vault();
    auto devices = three_with_review("settled-" + mode, mode);
    HostProcess &a = *devices[0], &b = *devices[1], &c = *devices[2];
    const std::string first = a.call("configSync.listHistory").back()["revisionId"];
    c.call("skills.remove", Json{{"id", "review"}});
    edit_review(a, "Check it as A does.");
    sync_ok(a);
    review_sides(sync_ok(c), true);
    Json state = a.call("configSync.restore", Json{{"acknowledgePropagation", true}, {"revisionId", first}});
    while (!state["pendingApprovals"].empty()) {
      state = a.call("configSync.approve", decision(state["pendingApprovals"][0]));
    }
    ASSERT_EQ(review_body(a), "Check it.");
    sync_ok(a);

    state = sync_ok(c);
    const std::vector<Json> items = pending_items(state, "skills");
    ASSERT_EQ(items.size(), 1u) << "C holds " << review_body(c) << ": " << state.dump();
    EXPECT_EQ(items[0]["reason"], "securityChange") << state.dump();
    EXPECT_EQ(items[0]["label"], "Review") << state.dump();
    c.call("configSync.approve", decision(items[0]));
    EXPECT_EQ(review_body(c), "Check it.");
    converge({&a, &b, &c});
    for (HostProcess* d : {&a, &b, &c}) EXPECT_EQ(review_body(*d), "Check it.");
    for (auto& d : devices) EXPECT_EQ(d->finish(), 0) << d->stderr_text();
  }
}

// The vault's folder is removed on the server while both devices are up to date; A changes a
// setting and publishes a revision without parents. B, which changed nothing, takes it: no
// conflict, and nothing uploaded, so A is not asked either.
TEST_F(ConfigSyncConcurrent, AFolderRemovedOnTheServerIsRefilledWithoutAFalseConflict) {
  auto a = start("refill-a");
  auto b = start("refill-b");
  add_skill(*a, "Alpha");
  a->call("configSync.configure", setup("strict"));
  sync_ok(*a);
  b->call("configSync.configure", setup("strict"));
  settle(*b);
  sync_ok(*a);
  dav_.remove_tree("/dav/vault");
  dav_.remove_object("/dav/header");
  a->call("settings.set", Json{{"theme", "dark"}});
  sync_ok(*a);
  dav_.server().clear_requests();
  Json state = sync_ok(*b);
  EXPECT_EQ(state["status"], "upToDate") << state.dump();
  EXPECT_TRUE(state["pendingApprovals"].empty()) << state.dump();
  EXPECT_EQ(b->call("settings.get")["theme"], "dark");
  for (const auto& r : dav_.server().requests()) EXPECT_NE(r.method, "PUT") << r.target;
  state = sync_ok(*a);
  EXPECT_EQ(state["status"], "upToDate") << state.dump();
  EXPECT_TRUE(state["pendingApprovals"].empty()) << state.dump();
  converge({a.get(), b.get()});
  EXPECT_EQ(skill_names(*b), (std::set<std::string>{"Alpha"}));
  EXPECT_EQ(a->finish(), 0) << a->stderr_text();
  EXPECT_EQ(b->finish(), 0) << b->stderr_text();
}

// Three append-only devices change the theme differently and publish at once: every device is
// shown the three versions of the application settings as three sides, each with an id of its
// own; once one is decided, every device takes it.
TEST_F(ConfigSyncConcurrent, ThreeCompetingTipsAreThreeSidesEachWithItsOwnId) {
  auto gate = std::make_shared<RequestGate>([](const FakeRequest& req) {
    return req.method == "PUT" && req.target.find("/heads/") != std::string::npos;
  });
  std::vector<std::unique_ptr<HostProcess>> devices;
  for (const char* n : {"tips-a", "tips-b", "tips-c"}) {
    devices.push_back(start(n));
    devices.back()->call("configSync.configure", setup("appendOnly"));
    settle(*devices.back());
  }
  for (size_t i = 0; i < devices.size(); ++i) {
    devices[i]->call("settings.set", Json{{"theme", fmt::format("theme-{}", i)}});
  }
  FakeDavOptions held;
  held.intercept = [gate](const FakeRequest& req) { return (*gate)(req); };
  dav_.set_options(held);
  gate->arm(3);
  std::vector<int64_t> ids;
  for (auto& d : devices) ids.push_back(d->send_request("configSync.syncNow"));
  for (size_t i = 0; i < devices.size(); ++i) {
    const Json answer = devices[i]->wait_response(ids[i], 60s);
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    EXPECT_FALSE(answer["result"].contains("lastError")) << answer.dump();
  }
  dav_.set_options({});
  EXPECT_FALSE(gate->timed_out());

  std::set<std::string> sides;
  for (int round = 0; round < 2; ++round) {
    for (auto& d : devices) {
      const auto [seen, own] = conflict_sides(sync_ok(*d), "application", "Application preferences", true);
      EXPECT_EQ(seen.size(), 3u);
      if (sides.empty()) sides = seen;
      EXPECT_EQ(seen, sides);
    }
  }
  devices[1]->call("configSync.approve", decision(own_side(devices[1]->call("configSync.getState"), "application")));
  sync_ok(*devices[1]);
  std::vector<HostProcess*> all;
  for (auto& d : devices) all.push_back(d.get());
  converge(all);
  for (auto& d : devices) {
    EXPECT_EQ(d->call("settings.get")["theme"], "theme-1");
    EXPECT_EQ(d->finish(), 0) << d->stderr_text();
  }
}

}  // namespace
}  // namespace kivo::testing
