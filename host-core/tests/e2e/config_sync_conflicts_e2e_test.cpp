// Both devices edit one skill before either syncs, against a real WebDAV server (Apache): the
// conflict waits as its two sides on both devices, each labelled from that device's side, until
// one device decides; the decision is published under the plain id, a declined side is not
// asked for again, and runs never fail while the conflict is open, whatever else changes.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "apache_dav_suite.hpp"
#include "host_client.hpp"
#include "sync_devices.hpp"

namespace kivo::testing {
namespace {

constexpr const char* kConflictPassword = "correct horse battery";

class ConfigSyncConflicts : public ApacheDavSuite {
 protected:
  std::unique_ptr<HostProcess> start(const std::string& name) { return start_device_host(dir_.path(), name); }
  Json setup(const std::string& directory) const {
    return Json{{"endpoint", apache()->base_url() + "/"}, {"directory", directory}, {"deviceLabel", "desk"},
                {"backupPassword", kConflictPassword}, {"automaticSync", false}};
  }
  static Json side(const Json& state, const std::string& which) {
    for (const auto& a : pending_items(state, "skills")) {
      if (a["entityId"].get<std::string>().ends_with(":" + which)) return a;
    }
    ADD_FAILURE() << "no " << which << " side in " << state.dump();
    return Json::object();
  }
  static std::string body(HostProcess& host) {
    const Json read = host.call("skills.read", Json{{"id", "review"}});
    return read["body"].is_string() ? read["body"].get<std::string>() : "";
  }
  static void edit(HostProcess& host, const std::string& text) {
    host.call("skills.update", Json{{"id", "review"}, {"body", text}});
  }
  // The labels of the skill items a device that joins now is offered.
  std::multiset<std::string> offered_to_a_new_device(const std::string& name, const std::string& directory) {
    auto fresh = start(name);
    fresh->call("configSync.configure", setup(directory));
    const Json state = sync_ok(*fresh);
    std::multiset<std::string> labels;
    for (const auto& item : pending_items(state, "skills")) labels.insert(item["label"].get<std::string>());
    EXPECT_EQ(fresh->finish(), 0) << fresh->stderr_text();
    return labels;
  }

  // A and B hold the skill "Review"; then each edits it and A syncs first: B finds the
  // conflict, and A receives it.
  void both_edit(HostProcess& a, HostProcess& b, const std::string& directory) {
    a.call("skills.create", Json{{"name", "Review"}, {"body", "Check it."}});
    a.call("configSync.configure", setup(directory));
    sync_ok(a);
    b.call("configSync.configure", setup(directory));
    Json state = sync_ok(b);
    ASSERT_EQ(pending_items(state, "skills").size(), 1u) << state.dump();
    b.call("configSync.approve", decision(pending_items(state, "skills")[0]));
    sync_ok(b);
    sync_ok(a);
    edit(a, "Check it as A does.");
    edit(b, "Check it as B does.");
    sync_ok(a);
    state = sync_ok(b);
    EXPECT_EQ(state["status"], "conflict") << state.dump();
    ASSERT_EQ(pending_items(state, "skills").size(), 2u) << state.dump();
    for (const auto& item : pending_items(state, "skills")) EXPECT_EQ(item["reason"], "conflict");
    EXPECT_EQ(side(state, "local")["label"], "Review (local)");
    EXPECT_EQ(side(state, "remote")["label"], "Review (remote)");
    // A meets the same conflict, and shows it from its own side: its "(local)" item is its own
    // version, so the two devices' local items differ.
    const Json at_a = sync_ok(a);
    EXPECT_EQ(at_a["status"], "conflict") << at_a.dump();
    ASSERT_EQ(pending_items(at_a, "skills").size(), 2u) << at_a.dump();
    EXPECT_EQ(side(at_a, "local")["digest"], side(state, "remote")["digest"]);
    EXPECT_EQ(side(at_a, "remote")["digest"], side(state, "local")["digest"]);
    EXPECT_EQ(side(at_a, "local")["label"], "Review (local)");
    // Nothing is settled by syncing again: the copies stay, the same items wait, no run fails.
    for (HostProcess* d : {&a, &b}) {
      const Json again = sync_ok(*d);
      EXPECT_EQ(pending_items(again, "skills").size(), 2u) << again.dump();
    }
  }

  TempDir dir_;
};

TEST_F(ConfigSyncConflicts, ADecisionOnEitherSideIsPublishedAndNotAskedAgain) {
  struct Case {
    const char* name;
    const char* choice;  // the side B approves, from B's side
    const char* kept;    // the body both devices end with
  };
  for (const Case c : {Case{"keep mine", "local", "B does"}, Case{"take theirs", "remote", "A does"}}) {
    SCOPED_TRACE(c.name);
    const std::string folder = std::string("decided-") + c.choice;
    auto a = start(folder + "-a");
    auto b = start(folder + "-b");
    both_edit(*a, *b, folder);
    Json state = b->call("configSync.getState");
    state = b->call("configSync.approve", decision(side(state, c.choice)));
    EXPECT_TRUE(pending_items(state, "skills").empty()) << state.dump();
    EXPECT_NE(body(*b).find(c.kept), std::string::npos) << body(*b);

    // The run after the decision publishes it; B is not asked again.
    for (int run = 0; run < 2; ++run) {
      state = sync_ok(*b);
      EXPECT_TRUE(pending_items(state, "skills").empty()) << state.dump();
      EXPECT_EQ(state["status"], "upToDate") << state.dump();
    }
    // A takes the decision: as an ordinary change of the skill when it is B's version, with
    // nothing to ask when it is A's own.
    state = sync_ok(*a);
    if (std::string(c.choice) == "local") {
      ASSERT_EQ(pending_items(state, "skills").size(), 1u) << state.dump();
      const std::string id = pending_items(state, "skills")[0]["entityId"];
      EXPECT_FALSE(id.ends_with(":local") || id.ends_with(":remote")) << id;
      EXPECT_EQ(pending_items(state, "skills")[0]["reason"], "securityChange");
      state = a->call("configSync.approve", decision(pending_items(state, "skills")[0]));
    }
    EXPECT_TRUE(pending_items(state, "skills").empty()) << state.dump();
    for (HostProcess* d : {a.get(), b.get(), a.get(), b.get()}) {
      state = sync_ok(*d);
      EXPECT_EQ(state["status"], "upToDate") << state.dump();
      EXPECT_NE(body(*d).find(c.kept), std::string::npos) << body(*d);
    }
    EXPECT_EQ(a->call("configSync.getState")["lastRevisionId"], b->call("configSync.getState")["lastRevisionId"]);
    EXPECT_EQ(offered_to_a_new_device(folder + "-c", folder), (std::multiset<std::string>{"Review"}));
    EXPECT_EQ(a->finish(), 0) << a->stderr_text();
    EXPECT_EQ(b->finish(), 0) << b->stderr_text();
  }
}

TEST_F(ConfigSyncConflicts, BothSidesDeclinedAreNotAskedAgainAndTheOtherDeviceStillDecides) {
  auto a = start("declined-a");
  auto b = start("declined-b");
  both_edit(*a, *b, "declined");
  Json state = b->call("configSync.getState");
  const Json theirs = side(state, "remote");
  state = b->call("configSync.reject", decision(side(state, "local")));
  state = b->call("configSync.reject", decision(theirs));
  EXPECT_TRUE(pending_items(state, "skills").empty()) << state.dump();
  for (int run = 0; run < 2; ++run) {
    state = sync_ok(*b);
    EXPECT_TRUE(pending_items(state, "skills").empty()) << state.dump();
    EXPECT_NE(body(*b).find("B does"), std::string::npos);
  }
  // Still open for A, which keeps its own version: its "(local)" item holds it.
  state = sync_ok(*a);
  ASSERT_EQ(pending_items(state, "skills").size(), 2u) << state.dump();
  EXPECT_EQ(offered_to_a_new_device("declined-c", "declined"),
            (std::multiset<std::string>{"Review (remote)", "Review (remote 2)"}));
  state = a->call("configSync.approve", decision(side(state, "local")));
  EXPECT_NE(body(*a).find("A does"), std::string::npos) << body(*a);
  // B declined A's version once already: it is not asked for it again, and keeps its own.
  for (HostProcess* d : {a.get(), b.get(), a.get(), b.get()}) {
    state = sync_ok(*d);
    EXPECT_TRUE(pending_items(state, "skills").empty()) << state.dump();
  }
  EXPECT_NE(body(*b).find("B does"), std::string::npos) << body(*b);
  EXPECT_EQ(offered_to_a_new_device("declined-d", "declined"), (std::multiset<std::string>{"Review"}));
  EXPECT_EQ(a->finish(), 0) << a->stderr_text();
  EXPECT_EQ(b->finish(), 0) << b->stderr_text();
}

// The one skill item a run brought once another device's decision stands: the decided version
// under the item's own id, no side of a conflict (null when it is not so).
Json decided_skill(const Json& state) {
  const auto items = pending_items(state, "skills");
  EXPECT_EQ(items.size(), 1u) << state.dump();
  if (items.size() != 1) return Json();
  const std::string id = items[0]["entityId"];
  EXPECT_FALSE(id.ends_with(":local") || id.ends_with(":remote")) << id;
  return items[0];
}

// B leaves the conflict waiting and changes nothing: its next run still reads the vault, where
// A's decision now stands, and the conflict ends on B too.
TEST_F(ConfigSyncConflicts, ADecisionElsewhereReachesADeviceThatLeftTheConflictWaiting) {
  auto a = start("elsewhere-a");
  auto b = start("elsewhere-b");
  both_edit(*a, *b, "elsewhere");
  Json state = a->call("configSync.getState");
  a->call("configSync.approve", decision(side(state, "local")));
  sync_ok(*a);
  const Json item = decided_skill(sync_ok(*b));
  ASSERT_FALSE(item.is_null());
  b->call("configSync.approve", decision(item));
  for (HostProcess* d : {a.get(), b.get(), a.get(), b.get()}) {
    state = sync_ok(*d);
    EXPECT_EQ(state["status"], "upToDate") << state.dump();
    EXPECT_NE(body(*d).find("A does"), std::string::npos) << body(*d);
  }
  EXPECT_EQ(a->finish(), 0) << a->stderr_text();
  EXPECT_EQ(b->finish(), 0) << b->stderr_text();
}

// Rejecting the other device's side keeps this device's own: a decision, which its next run
// publishes although its own side still waits as an item.
TEST_F(ConfigSyncConflicts, RejectingTheOtherSideIsADecisionTheNextRunPublishes) {
  auto a = start("rejected-a");
  auto b = start("rejected-b");
  both_edit(*a, *b, "rejected");
  Json state = b->call("configSync.getState");
  b->call("configSync.reject", decision(side(state, "remote")));
  sync_ok(*b);
  EXPECT_FALSE(decided_skill(sync_ok(*a)).is_null());
  EXPECT_EQ(a->finish(), 0) << a->stderr_text();
  EXPECT_EQ(b->finish(), 0) << b->stderr_text();
}

TEST_F(ConfigSyncConflicts, AnOpenConflictDoesNotStopOtherChanges) {
  auto a = start("open-a");
  auto b = start("open-b");
  both_edit(*a, *b, "open");
  // B leaves the conflict open and changes other things: each run succeeds and publishes them.
  b->call("settings.set", Json{{"theme", "dark"}});
  b->call("skills.create", Json{{"name", "Ship"}, {"body", "Ship it."}});
  Json state = sync_ok(*b);
  EXPECT_EQ(pending_items(state, "skills").size(), 2u) << state.dump();
  state = sync_ok(*a);
  EXPECT_EQ(a->call("settings.get")["theme"], "dark");
  std::set<std::string> ids;
  for (const auto& item : pending_items(state, "skills")) ids.insert(item["label"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{"Review (local)", "Review (remote)", "Ship"})) << state.dump();
  // A edits the skill again while it is open: the edit takes the place of A's side, and the
  // conflict stays open until A decides it.
  edit(*a, "Check it as A and B do.");
  state = sync_ok(*a);
  ids.clear();
  for (const auto& item : pending_items(state, "skills")) ids.insert(item["label"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{"Review (local)", "Review (remote)", "Ship"})) << state.dump();
  for (const auto& item : pending_items(state, "skills")) {
    if (item["label"] != "Review (remote)") a->call("configSync.approve", decision(item));
  }
  EXPECT_NE(body(*a).find("A and B"), std::string::npos) << body(*a);
  sync_ok(*a);
  state = sync_ok(*b);
  ASSERT_EQ(pending_items(state, "skills").size(), 1u) << state.dump();
  EXPECT_EQ(pending_items(state, "skills")[0]["label"], "Review");
  b->call("configSync.approve", decision(pending_items(state, "skills")[0]));
  for (HostProcess* d : {a.get(), b.get(), a.get(), b.get()}) {
    state = sync_ok(*d);
    EXPECT_EQ(state["status"], "upToDate") << state.dump();
    EXPECT_NE(body(*d).find("A and B"), std::string::npos) << body(*d);
  }
  EXPECT_EQ(offered_to_a_new_device("open-c", "open"), (std::multiset<std::string>{"Review", "Ship"}));
  EXPECT_EQ(a->finish(), 0) << a->stderr_text();
  EXPECT_EQ(b->finish(), 0) << b->stderr_text();
}

}  // namespace
}  // namespace kivo::testing
