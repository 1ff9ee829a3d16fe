// A vault that moves on over time, through the binary on the WebDAV fake: a strict device whose
// base history cleanup removed, or that hundreds of revisions separate from the head; an
// append-only device whose head the active device's history left far behind; a restore of an
// older revision; a strict device whose publish was written over and whose history in common
// with the head cleanup removed. What a device did not change takes the vault's version, no run
// answers an error, the devices converge, and a device that joins is offered exactly the
// current set.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>

#include "fake_webdav.hpp"
#include "host_client.hpp"
#include "sync_devices.hpp"
#include "sync/vault.hpp"

namespace kivo::testing {
namespace {

constexpr const char* kAbsencePassword = "correct horse battery";

class ConfigSyncOverTime : public ::testing::Test {
 protected:
  std::unique_ptr<HostProcess> start(const std::string& name) { return start_device_host(dir_.path(), name); }
  Json setup(const std::string& mode) const {
    return Json{{"endpoint", dav_.base_url() + "/dav"}, {"deviceLabel", "desk"},
                {"backupPassword", kAbsencePassword}, {"remoteMode", mode}, {"automaticSync", false}};
  }
  void empty_vault() {
    dav_.remove_tree("/dav/vault");
    dav_.remove_object("/dav/header");
  }
  // A routine run: it succeeds and nothing waits for the user.
  static Json routine_sync(HostProcess& host) {
    const Json state = sync_ok(host);
    EXPECT_NE(state["status"], "conflict") << state.dump();
    EXPECT_EQ(state["pendingApprovals"], Json::array()) << state.dump();
    return state;
  }
  static std::string body(HostProcess& host, const std::string& id) {
    const Json read = host.call("skills.read", Json{{"id", id}});
    return read["body"].is_string() ? read["body"].get<std::string>() : "";
  }
  static std::string theme(HostProcess& host) { return host.call("settings.get").value("theme", ""); }
  // Restores the revision on the device and approves everything the restore asks.
  static Json restore_and_approve(HostProcess& host, const std::string& revision) {
    Json state = host.call("configSync.restore", Json{{"acknowledgePropagation", true}, {"revisionId", revision}});
    while (!state["pendingApprovals"].empty()) state = host.call("configSync.approve", decision(state["pendingApprovals"][0]));
    return state;
  }
  // A publishes skill One (the revision `first`) and B joins; B and then A make skill Greeter,
  // each its own, so that A's run meets B's as a conflict and the vault holds the two sides.
  struct GreeterConflict {
    std::unique_ptr<HostProcess> a, b;
    std::string first;
  };
  GreeterConflict greeter_conflict(const std::string& tag, const std::string& mode) {
    GreeterConflict out;
    out.a = start("a-" + tag);
    add_skill(*out.a, "One");
    out.a->call("configSync.configure", setup(mode));
    out.first = routine_sync(*out.a)["lastRevisionId"];
    out.b = start("b-" + tag);
    out.b->call("configSync.configure", setup(mode));
    settle(*out.b);
    out.b->call("skills.create", Json{{"name", "Greeter"}, {"body", "Greet as B does."}});
    routine_sync(*out.b);
    out.a->call("skills.create", Json{{"name", "Greeter"}, {"body", "Greet as A does."}});
    EXPECT_EQ(sync_ok(*out.a)["status"], "conflict");
    return out;
  }
  // What a device that joins now is offered: the labels of its skill items and the theme.
  std::pair<std::set<std::string>, std::string> offered_to_a_new_device(const std::string& name,
                                                                        const std::string& mode) {
    return kivo::testing::offered_to_a_new_device(start(name), setup(mode));
  }
  TempDir dir_;
  FakeWebDav dav_;
};

// A strict device away while the other edits skill Style, removes skill Gone and makes many more
// syncs: either cleanup removed its base (and the revisions after it), or 258 revisions lie
// between its base and the head, more than the history walk reads.
TEST_F(ConfigSyncOverTime, StrictDeviceBackAfterLongAbsenceTakesWhatItDidNotChange) {
  struct Case {
    const char* name;
    int more_syncs;
    bool cleaned;
  };
  for (const Case c : {Case{"cleanup removed its base", 33, true}, Case{"258 revisions inside the hour", 257, false}}) {
    SCOPED_TRACE(c.name);
    empty_vault();
    const std::string tag = c.cleaned ? "clean" : "long";
    auto a = start("a-" + tag);
    add_skill(*a, "Style");
    add_skill(*a, "Gone");
    a->call("settings.set", Json{{"theme", "dark"}});
    a->call("configSync.configure", setup("strict"));
    const std::string base = routine_sync(*a)["lastRevisionId"];
    auto b = start("b-" + tag);
    b->call("configSync.configure", setup("strict"));
    settle(*b);
    ASSERT_EQ(skill_names(*b), (std::set<std::string>{"Style", "Gone"}));

    b->call("skills.update", Json{{"id", "style"}, {"body", "Do it with style."}});
    b->call("skills.remove", Json{{"id", "gone"}});
    routine_sync(*b);
    for (int i = 0; i < c.more_syncs; ++i) {
      b->call("settings.set", Json{{"theme", fmt::format("t{}", i)}});
      routine_sync(*b);
    }
    if (c.cleaned) {
      // What cleanup leaves: the newest 30 revisions.
      const Json history = b->call("configSync.listHistory");
      ASSERT_EQ(history.size(), static_cast<size_t>(c.more_syncs + 2)) << history.dump();
      const std::string vault_id = sync::read_vault_header(*dav_.object("/dav/header"))->vault_id;
      for (size_t i = 30; i < history.size(); ++i) {
        dav_.remove_object(fmt::format("/dav/vault/{}/revisions/{}", vault_id,
                                       history[i]["revisionId"].get<std::string>()));
      }
      ASSERT_EQ(b->call("configSync.listHistory").size(), 30u);
      EXPECT_EQ(history.back()["revisionId"], base);
    }
    const std::string last_theme = fmt::format("t{}", c.more_syncs - 1);

    // A changed nothing: it takes every change (the removal of a skill asks for consent), and no
    // run joins its old base back in.
    EXPECT_NE(settle(*a)["status"], "conflict");
    EXPECT_EQ(skill_names(*a), (std::set<std::string>{"Style"}));
    EXPECT_EQ(body(*a, "style"), "Do it with style.");
    EXPECT_EQ(theme(*a), last_theme);
    routine_sync(*b);
    EXPECT_EQ(skill_names(*b), (std::set<std::string>{"Style"}));
    converge({a.get(), b.get()});
    for (const auto& entry : a->call("configSync.listHistory")) {
      EXPECT_LE(entry["parentRevisionIds"].size(), 1u) << entry.dump();
    }
    const auto [labels, t] = offered_to_a_new_device("c-" + tag, "strict");
    EXPECT_EQ(labels, (std::set<std::string>{"Style"}));
    EXPECT_EQ(t, last_theme);
    EXPECT_EQ(a->finish(), 0) << a->stderr_text();
    EXPECT_EQ(b->finish(), 0) << b->stderr_text();
  }
}

// An append-only device that stays idle while the other makes 258 routine syncs: its head is an
// ancestor of the active device's, however far back, and never a second tip.
TEST_F(ConfigSyncOverTime, AppendOnlyIdleDeviceHeadStaysAnAncestorWhateverItsDistance) {
  empty_vault();
  auto a = start("a");
  add_skill(*a, "Style");
  a->call("configSync.configure", setup("appendOnly"));
  routine_sync(*a);
  auto b = start("b");
  b->call("configSync.configure", setup("appendOnly"));
  settle(*b);
  b->call("skills.update", Json{{"id", "style"}, {"body", "Do it with style."}});
  routine_sync(*b);
  for (int i = 0; i < 258; ++i) {
    SCOPED_TRACE(i);
    b->call("settings.set", Json{{"theme", fmt::format("t{}", i)}});
    routine_sync(*b);
    if (HasFailure()) break;
  }
  // The other device's edit of a skill asks for consent, as ever; nothing else waits.
  const Json state = settle(*a);
  EXPECT_NE(state["status"], "conflict") << state.dump();
  EXPECT_EQ(body(*a, "style"), "Do it with style.");
  EXPECT_EQ(theme(*a), "t257");
  converge({a.get(), b.get()});
  const auto [labels, t] = offered_to_a_new_device("c", "appendOnly");
  EXPECT_EQ(labels, (std::set<std::string>{"Style"}));
  EXPECT_EQ(t, "t257");
  EXPECT_EQ(a->finish(), 0) << a->stderr_text();
  EXPECT_EQ(b->finish(), 0) << b->stderr_text();
}

// A restores its first revision after adding Two and Three and removing Three: every device,
// A included, ends with One alone; what a device already holds as restored is not asked for.
TEST_F(ConfigSyncOverTime, RestoreLeavesEveryDeviceWithTheRestoredSet) {
  for (const std::string mode : {"strict", "appendOnly"}) {
    SCOPED_TRACE(mode);
    empty_vault();
    auto a = start("a-" + mode);
    add_skill(*a, "One");
    a->call("configSync.configure", setup(mode));
    const std::string first = routine_sync(*a)["lastRevisionId"];
    add_skill(*a, "Two");
    add_skill(*a, "Three");
    routine_sync(*a);
    auto b = start("b-" + mode);
    b->call("configSync.configure", setup(mode));
    settle(*b);
    ASSERT_EQ(skill_names(*b), (std::set<std::string>{"One", "Two", "Three"}));
    a->call("skills.remove", Json{{"id", "three"}});
    routine_sync(*a);

    Json state = a->call("configSync.restore", Json{{"acknowledgePropagation", true}, {"revisionId", first}});
    for (const auto& item : state["pendingApprovals"]) {
      EXPECT_EQ(item["label"], "Two") << state.dump();
      EXPECT_NE(item["reason"], "conflict") << state.dump();
    }
    while (!state["pendingApprovals"].empty()) state = a->call("configSync.approve", decision(state["pendingApprovals"][0]));
    EXPECT_EQ(skill_names(*a), (std::set<std::string>{"One"}));

    state = sync_ok(*b);
    std::set<std::string> asked;
    for (const auto& item : state["pendingApprovals"]) {
      EXPECT_NE(item["reason"], "conflict") << state.dump();
      asked.insert(item["label"].get<std::string>());
    }
    EXPECT_EQ(asked, (std::set<std::string>{"Two", "Three"})) << state.dump();
    while (!state["pendingApprovals"].empty()) state = b->call("configSync.approve", decision(state["pendingApprovals"][0]));
    EXPECT_EQ(skill_names(*b), (std::set<std::string>{"One"}));

    converge({a.get(), b.get()});
    EXPECT_EQ(skill_names(*a), (std::set<std::string>{"One"}));
    const auto [labels, t] = offered_to_a_new_device("c-" + mode, mode);
    EXPECT_EQ(labels, (std::set<std::string>{"One"}));
    EXPECT_EQ(a->finish(), 0) << a->stderr_text();
    EXPECT_EQ(b->finish(), 0) << b->stderr_text();
  }
}

// A restores its first revision with changes of its own it never synced: skill One edited, skill
// Four made. The restored set is what A ends with too (the recovery point keeps the rest): One
// as restored, no Four, and no later run publishes them again.
TEST_F(ConfigSyncOverTime, RestoreWritesOverTheRestoringDevicesOwnUnsyncedChanges) {
  for (const std::string mode : {"strict", "appendOnly"}) {
    SCOPED_TRACE(mode);
    empty_vault();
    auto a = start("a-own-" + mode);
    add_skill(*a, "One");
    a->call("configSync.configure", setup(mode));
    const std::string first = routine_sync(*a)["lastRevisionId"];
    add_skill(*a, "Two");
    routine_sync(*a);
    auto b = start("b-own-" + mode);
    b->call("configSync.configure", setup(mode));
    settle(*b);
    a->call("skills.update", Json{{"id", "one"}, {"body", "Do One otherwise."}});
    add_skill(*a, "Four");

    Json state = restore_and_approve(*a, first);
    EXPECT_EQ(skill_names(*a), (std::set<std::string>{"One"}));
    EXPECT_EQ(body(*a, "one"), "Do One.");
    converge({a.get(), b.get()});
    for (HostProcess* d : {a.get(), b.get()}) {
      EXPECT_EQ(skill_names(*d), (std::set<std::string>{"One"}));
      EXPECT_EQ(body(*d, "one"), "Do One.");
    }
    const auto [labels, t] = offered_to_a_new_device("c-own-" + mode, mode);
    EXPECT_EQ(labels, (std::set<std::string>{"One"}));
    EXPECT_EQ(a->finish(), 0) << a->stderr_text();
    EXPECT_EQ(b->finish(), 0) << b->stderr_text();
  }
}

// B rejects skill Two when it first meets it, then restores the revision that holds it: the
// restore is B's own choice of that set, so it asks for Two again and B ends with it.
TEST_F(ConfigSyncOverTime, RestoreOfAVersionTheDeviceDeclinedAsksForItAgain) {
  for (const std::string mode : {"strict", "appendOnly"}) {
    SCOPED_TRACE(mode);
    empty_vault();
    auto a = start("a-declined-" + mode);
    add_skill(*a, "One");
    a->call("configSync.configure", setup(mode));
    routine_sync(*a);
    auto b = start("b-declined-" + mode);
    b->call("configSync.configure", setup(mode));
    settle(*b);
    add_skill(*a, "Two");
    const std::string with_two = routine_sync(*a)["lastRevisionId"];
    Json state = sync_ok(*b);
    ASSERT_EQ(state["pendingApprovals"].size(), 1u) << state.dump();
    state = b->call("configSync.reject", decision(state["pendingApprovals"][0]));
    ASSERT_EQ(skill_names(*b), (std::set<std::string>{"One"}));

    state = b->call("configSync.restore", Json{{"acknowledgePropagation", true}, {"revisionId", with_two}});
    std::set<std::string> asked;
    for (const auto& item : state["pendingApprovals"]) asked.insert(item["label"].get<std::string>());
    EXPECT_EQ(asked, (std::set<std::string>{"Two"})) << state.dump();
    while (!state["pendingApprovals"].empty()) state = b->call("configSync.approve", decision(state["pendingApprovals"][0]));
    EXPECT_EQ(skill_names(*b), (std::set<std::string>{"One", "Two"}));
    converge({a.get(), b.get()});
    for (HostProcess* d : {a.get(), b.get()}) EXPECT_EQ(skill_names(*d), (std::set<std::string>{"One", "Two"}));
    EXPECT_EQ(a->finish(), 0) << a->stderr_text();
    EXPECT_EQ(b->finish(), 0) << b->stderr_text();
  }
}

// B and A make skill Greeter each, with their own text; A's run meets B's as a conflict and the
// vault holds the two sides only. B restores the revision before Greeter: the restore deletes
// Greeter itself, not only its sides, so neither device keeps the version it held.
TEST_F(ConfigSyncOverTime, RestoreDeletesAUnitTheVaultHoldsAsAnOpenConflict) {
  for (const std::string mode : {"strict", "appendOnly"}) {
    SCOPED_TRACE(mode);
    empty_vault();
    auto [a, b, first] = greeter_conflict("open-" + mode, mode);
    if (::testing::Test::HasFailure()) return;

    Json state = restore_and_approve(*b, first);
    EXPECT_EQ(skill_names(*b), (std::set<std::string>{"One"}));

    // A takes the restore as it takes any change: the removal of its own side asks for consent.
    state = settle(*a);
    EXPECT_NE(state["status"], "conflict") << state.dump();
    EXPECT_EQ(skill_names(*a), (std::set<std::string>{"One"}));
    converge({a.get(), b.get()});
    EXPECT_EQ(skill_names(*b), (std::set<std::string>{"One"}));
    const auto [labels, t] = offered_to_a_new_device("c-open-" + mode, mode);
    EXPECT_EQ(labels, (std::set<std::string>{"One"}));
    EXPECT_EQ(a->finish(), 0) << a->stderr_text();
    EXPECT_EQ(b->finish(), 0) << b->stderr_text();
  }
}

// A and C make skill Greeter each; C's run meets A's as a conflict and C leaves it waiting. B
// makes its own Greeter before it syncs again, and A restores the revision before Greeter: B then
// meets the restore as a conflict and decides for its own version. C, still holding the side the
// restore wrote over while the conflict waits, is offered B's decision and never its old side,
// at its next run and at the one after B's decision is published.
TEST_F(ConfigSyncOverTime, RestoreWritesOverTheSideADeviceStillHoldsOfAConflictItLeftWaiting) {
  for (const std::string mode : {"strict", "appendOnly"}) {
    SCOPED_TRACE(mode);
    empty_vault();
    auto a = start("a-waiting-" + mode);
    add_skill(*a, "One");
    a->call("configSync.configure", setup(mode));
    const std::string first = routine_sync(*a)["lastRevisionId"];
    auto b = start("b-waiting-" + mode);
    auto c = start("c-waiting-" + mode);
    for (HostProcess* d : {b.get(), c.get()}) {
      d->call("configSync.configure", setup(mode));
      settle(*d);
    }
    a->call("skills.create", Json{{"name", "Greeter"}, {"body", "Greet as A does."}});
    routine_sync(*a);
    c->call("skills.create", Json{{"name", "Greeter"}, {"body", "Greet as C does."}});
    ASSERT_EQ(sync_ok(*c)["status"], "conflict");
    b->call("skills.create", Json{{"name", "Greeter"}, {"body", "Greet as B does."}});

    Json state = restore_and_approve(*a, first);
    EXPECT_EQ(skill_names(*a), (std::set<std::string>{"One"}));

    state = sync_ok(*b);
    const auto own = std::find_if(state["pendingApprovals"].begin(), state["pendingApprovals"].end(),
                                  [](const Json& item) { return item["label"] == "Greeter (local)"; });
    ASSERT_NE(own, state["pendingApprovals"].end()) << state.dump();
    b->call("configSync.approve", decision(*own));
    ASSERT_EQ(body(*b, "greeter"), "Greet as B does.");

    // C's version is no side any more: its runs offer what the vault holds, before B's decision
    // is published and after.
    for (const bool published : {false, true}) {
      SCOPED_TRACE(published ? "after the decision" : "before the decision");
      if (published) sync_ok(*b);
      state = sync_ok(*c);
      for (const auto& item : state["pendingApprovals"]) {
        EXPECT_NE(item["label"], "Greeter (local)") << state.dump();
        if (published) {
          EXPECT_NE(item["reason"], "conflict") << state.dump();
        }
      }
    }
    converge({a.get(), b.get(), c.get()});
    for (HostProcess* d : {a.get(), b.get(), c.get()}) EXPECT_EQ(body(*d, "greeter"), "Greet as B does.");
    EXPECT_EQ(a->finish(), 0) << a->stderr_text();
    EXPECT_EQ(b->finish(), 0) << b->stderr_text();
    EXPECT_EQ(c->finish(), 0) << c->stderr_text();
  }
}

// A and B make skill Greeter each and A's run meets B's as a conflict. B restores the revision
// before Greeter; A, which has not synced since, then decides the conflict for its own side. The
// restore wrote over both sides, so A's decision is concurrent with it: A's next run asks again,
// between its own version and the restored deletion, and whichever A picks every device takes.
TEST_F(ConfigSyncOverTime, ADecisionOfASideARestoreWroteOverIsAskedAgainAgainstTheRestoredSet) {
  for (const std::string mode : {"strict", "appendOnly"}) {
    for (const bool keep_own : {true, false}) {
      const std::string tag = mode + (keep_own ? "-own" : "-restored");
      SCOPED_TRACE(tag);
      empty_vault();
      auto [a, b, first] = greeter_conflict("crossed-" + tag, mode);
      if (::testing::Test::HasFailure()) return;

      Json state = restore_and_approve(*b, first);
      ASSERT_EQ(skill_names(*b), (std::set<std::string>{"One"}));

      auto own_side = [](const Json& s) {
        for (const auto& item : pending_items(s, "skills")) {
          if (item["reason"] == "conflict" && item["label"] == "Greeter (local)") return item;
        }
        ADD_FAILURE() << "no local side of Greeter in " << s.dump();
        return Json::object();
      };
      a->call("configSync.approve", decision(own_side(a->call("configSync.getState"))));
      EXPECT_EQ(body(*a, "greeter"), "Greet as A does.");

      state = sync_ok(*a);
      EXPECT_EQ(state["status"], "conflict") << state.dump();
      const std::vector<Json> sides = pending_items(state, "skills");
      ASSERT_EQ(sides.size(), 2u) << state.dump();
      const Json mine = own_side(state);
      const Json restored = sides[0]["id"] == mine["id"] ? sides[1] : sides[0];
      EXPECT_EQ(restored["reason"], "conflict") << state.dump();
      a->call("configSync.approve", decision(keep_own ? mine : restored));
      sync_ok(*a);
      converge({a.get(), b.get()});
      const std::set<std::string> expected =
          keep_own ? std::set<std::string>{"One", "Greeter"} : std::set<std::string>{"One"};
      for (HostProcess* d : {a.get(), b.get()}) {
        EXPECT_EQ(skill_names(*d), expected);
        if (keep_own) {
          EXPECT_EQ(body(*d, "greeter"), "Greet as A does.");
        }
      }
      EXPECT_EQ(a->finish(), 0) << a->stderr_text();
      EXPECT_EQ(b->finish(), 0) << b->stderr_text();
    }
  }
}

// A's project Alpha with its memory comes after the first revision; B has no folder for it.
// Restoring the first revision while the vault holds Alpha, or the revision that deleted Alpha
// later, deletes what B never held: the restore asks nothing.
TEST_F(ConfigSyncOverTime, RestoreAsksNothingForTheDeletionOfAProjectTheDeviceNeverMapped) {
  for (const bool removed_first : {false, true}) {
    SCOPED_TRACE(removed_first ? "restored revision deletes it" : "restored revision lacks it");
    empty_vault();
    const std::string tag = removed_first ? "deleted" : "lacking";
    Json config = setup("strict");
    config["includeMemory"] = true;
    auto a = start("a-unmapped-" + tag);
    add_skill(*a, "One");
    a->call("configSync.configure", config);
    std::string target = routine_sync(*a)["lastRevisionId"];
    const std::string alpha = device_folder(dir_.path(), "a-unmapped-" + tag, "alpha");
    a->call("projects.create", Json{{"path", alpha}});
    a->call("project.memory.set", Json{{"path", alpha}, {"content", "alpha notes"}});
    sync_ok(*a);
    auto b = start("b-unmapped-" + tag);
    b->call("configSync.configure", config);
    // B takes the skill; the project and its memory wait for a folder B does not have.
    Json state = sync_ok(*b);
    ASSERT_FALSE(pending_items(state, "memory").empty()) << state.dump();
    for (const auto& item : pending_items(state, "skills")) b->call("configSync.approve", decision(item));
    if (removed_first) {
      a->call("projects.remove", Json{{"path", alpha}});
      target = routine_sync(*a)["lastRevisionId"];
      add_skill(*a, "Two");
      routine_sync(*a);
    }

    state = b->call("configSync.restore", Json{{"acknowledgePropagation", true}, {"revisionId", target}});
    EXPECT_EQ(state["pendingApprovals"], Json::array()) << state.dump();
    EXPECT_EQ(skill_names(*b), (std::set<std::string>{"One"}));
    EXPECT_EQ(a->finish(), 0) << a->stderr_text();
    EXPECT_EQ(b->finish(), 0) << b->stderr_text();
  }
}

// A makes project Alpha with memory and, before any run publishes them, restores the first
// revision: the vault holds Alpha's deletion, and Alpha stays on A, as a project does. A then
// disconnects and joins again. Its first run, without a base, meets the deletion: that is no
// question (no deletion can take the project from A), and A publishes Alpha as a device that
// kept its base does at its next run. B is offered it, and once both are idle nothing is
// uploaded.
TEST_F(ConfigSyncOverTime, ARejoinedDeviceKeepsAndPublishesAProjectItsOwnRestoreRemoved) {
  for (const std::string mode : {"strict", "appendOnly"}) {
    SCOPED_TRACE(mode);
    empty_vault();
    Json config = setup(mode);
    config["includeMemory"] = true;
    const std::string a_name = "a-kept-" + mode;
    auto a = start(a_name);
    add_skill(*a, "One");
    a->call("configSync.configure", config);
    const std::string first = routine_sync(*a)["lastRevisionId"];
    auto b = start("b-kept-" + mode);
    b->call("configSync.configure", config);
    settle(*b);

    // Every waiting item approved, a project mapped first to the device's folder "alpha".
    auto approve_all = [&](HostProcess& d, const std::string& name, Json state) {
      for (int left = 8; left > 0 && !state["pendingApprovals"].empty(); --left) {
        const Json item = state["pendingApprovals"][0];
        if (item.contains("mappingKey")) {
          d.call("configSync.mapProject", Json{{"logicalId", item["mappingKey"]},
                                               {"path", device_folder(dir_.path(), name, "alpha")}});
        }
        state = d.call("configSync.approve", decision(item));
      }
      EXPECT_EQ(state["pendingApprovals"], Json::array()) << state.dump();
    };
    const std::string alpha = device_folder(dir_.path(), a_name, "alpha");
    a->call("projects.create", Json{{"path", alpha}});
    a->call("project.memory.set", Json{{"path", alpha}, {"content", "alpha notes"}});
    approve_all(*a, a_name,
                a->call("configSync.restore", Json{{"acknowledgePropagation", true}, {"revisionId", first}}));
    ASSERT_EQ(a->call("projects.list")["projects"].size(), 1u);
    a->call("configSync.disconnect");
    a->call("configSync.configure", config);

    const Json state = sync_ok(*a);
    for (const auto& item : state["pendingApprovals"]) EXPECT_NE(item["reason"], "conflict") << state.dump();
    const Json on_b = sync_ok(*b);
    EXPECT_FALSE(pending_items(on_b, "projects").empty()) << on_b.dump();
    approve_all(*b, "b-kept-" + mode, on_b);
    for (int round = 0; round < 2; ++round) {
      approve_all(*a, a_name, sync_ok(*a));
      approve_all(*b, "b-kept-" + mode, sync_ok(*b));
    }
    dav_.server().clear_requests();
    for (HostProcess* d : {a.get(), b.get()}) sync_ok(*d);
    for (const auto& r : dav_.server().requests()) EXPECT_NE(r.method, "PUT") << r.target;
    EXPECT_EQ(a->finish(), 0) << a->stderr_text();
    EXPECT_EQ(b->finish(), 0) << b->stderr_text();
  }
}

// Two strict devices publish at once, the server lets both head writes through and each reads
// its own back: one revision is written over, and its device stays away while the other syncs
// on until cleanup has removed every revision but the newest two, the two's common ancestor
// among them. The device back publishes what its lost revision held, a new skill and an edit of
// one the vault held before, and the devices agree.
TEST_F(ConfigSyncOverTime, StrictPublishWrittenOverThenCleanedAwayStillReachesEveryDevice) {
  empty_vault();
  auto a = start("a-over");
  auto b = start("b-over");
  add_skill(*a, "Edit A");
  add_skill(*a, "Edit B");
  a->call("configSync.configure", setup("strict"));
  routine_sync(*a);
  b->call("configSync.configure", setup("strict"));
  settle(*b);
  ASSERT_EQ(skill_names(*b), (std::set<std::string>{"Edit A", "Edit B"}));
  add_skill(*a, "Alpha");
  add_skill(*b, "Beta");
  a->call("skills.update", Json{{"id", "edit-a"}, {"body", "Edited on A."}});
  b->call("skills.update", Json{{"id", "edit-b"}, {"body", "Edited on B."}});
  sync_racing_heads(dav_, *a, *b, true);

  // The device whose revision the head names syncs on; the other is away.
  std::string head;
  for (const auto& entry : a->call("configSync.listHistory")) {
    if (entry["current"] == true) head = entry["revisionId"];
  }
  const bool a_kept = a->call("configSync.getState")["lastRevisionId"] == head;
  HostProcess& kept = a_kept ? *a : *b;
  HostProcess& lost = a_kept ? *b : *a;
  const std::string lost_skill = a_kept ? "Beta" : "Alpha";
  ASSERT_NE(lost.call("configSync.getState")["lastRevisionId"], head);
  for (int i = 0; i < 3; ++i) {
    kept.call("settings.set", Json{{"theme", fmt::format("t{}", i)}});
    routine_sync(kept);
  }
  const Json history = kept.call("configSync.listHistory");
  ASSERT_GT(history.size(), 2u) << history.dump();
  const std::string vault_id = sync::read_vault_header(*dav_.object("/dav/header"))->vault_id;
  for (size_t i = 2; i < history.size(); ++i) {
    dav_.remove_object(
        fmt::format("/dav/vault/{}/revisions/{}", vault_id, history[i]["revisionId"].get<std::string>()));
  }

  // Back, the device holds its skill and its edit still; the other device gets them, and a new
  // one is offered them.
  const std::set<std::string> all{"Alpha", "Beta", "Edit A", "Edit B"};
  EXPECT_NE(settle(lost)["status"], "conflict");
  EXPECT_EQ(skill_names(lost), all);
  EXPECT_EQ(theme(lost), "t2");
  converge({a.get(), b.get()});
  EXPECT_EQ(skill_names(kept), all) << lost_skill;
  for (HostProcess* d : {a.get(), b.get()}) {
    EXPECT_EQ(body(*d, "edit-a"), "Edited on A.");
    EXPECT_EQ(body(*d, "edit-b"), "Edited on B.");
  }
  const auto [labels, t] = offered_to_a_new_device("c-over", "strict");
  EXPECT_EQ(labels, all);
  EXPECT_EQ(t, "t2");
  EXPECT_EQ(a->finish(), 0) << a->stderr_text();
  EXPECT_EQ(b->finish(), 0) << b->stderr_text();
}

// B disconnects and configures the same vault again; its first run has no base. While it was
// away A edited Edited and removed Gone; B changed Mine and made Fresh. What B holds as a version
// the vault once held it did not change: it takes the vault's version, the removal included,
// unasked. Its own change, which the vault never held, is offered beside the vault's as a
// conflict (the device cannot tell which side changed it), and its new skill reaches A.
TEST_F(ConfigSyncOverTime, RejoinedDeviceTakesWhatItDidNotChangeAndKeepsWhatItDid) {
  for (const std::string mode : {"strict", "appendOnly"}) {
    SCOPED_TRACE(mode);
    empty_vault();
    auto a = start("a-rejoin-" + mode);
    for (const char* name : {"Kept", "Edited", "Gone", "Mine"}) add_skill(*a, name);
    a->call("configSync.configure", setup(mode));
    routine_sync(*a);
    auto b = start("b-rejoin-" + mode);
    b->call("configSync.configure", setup(mode));
    settle(*b);
    ASSERT_EQ(skill_names(*b), (std::set<std::string>{"Kept", "Edited", "Gone", "Mine"}));

    b->call("configSync.disconnect");
    a->call("skills.update", Json{{"id", "edited"}, {"body", "Edited on A."}});
    a->call("skills.remove", Json{{"id", "gone"}});
    routine_sync(*a);
    b->call("skills.update", Json{{"id", "mine"}, {"body", "Mine on B."}});
    add_skill(*b, "Fresh");
    b->call("configSync.configure", setup(mode));

    Json state = sync_ok(*b);
    // A later run while the items wait (a local change makes it merge again) knows the same.
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      std::set<std::string> conflicted;
      for (const auto& item : state["pendingApprovals"]) {
        if (item["reason"] == "conflict") conflicted.insert(item["label"].get<std::string>());
      }
      EXPECT_EQ(conflicted, (std::set<std::string>{"Mine (local)", "Mine (remote)"})) << state.dump();
      if (run == 0) {
        b->call("settings.set", Json{{"theme", "rejoined"}});
        state = sync_ok(*b);
      }
    }
    while (!state["pendingApprovals"].empty()) {
      Json chosen = state["pendingApprovals"][0];
      for (const auto& item : state["pendingApprovals"]) {
        if (item["label"] == "Mine (local)") chosen = item;
      }
      state = b->call("configSync.approve", decision(chosen));
      // Deciding for one side settles the other.
      if (chosen["label"] == "Mine (local)") {
        for (const auto& item : state["pendingApprovals"]) EXPECT_NE(item["label"], "Mine (remote)") << state.dump();
      }
    }
    EXPECT_EQ(skill_names(*b), (std::set<std::string>{"Kept", "Edited", "Mine", "Fresh"}));
    EXPECT_EQ(body(*b, "edited"), "Edited on A.");
    EXPECT_EQ(body(*b, "mine"), "Mine on B.");

    sync_ok(*b);
    converge({a.get(), b.get()});
    for (HostProcess* d : {a.get(), b.get()}) {
      EXPECT_EQ(skill_names(*d), (std::set<std::string>{"Kept", "Edited", "Mine", "Fresh"}));
      EXPECT_EQ(body(*d, "edited"), "Edited on A.");
      EXPECT_EQ(body(*d, "mine"), "Mine on B.");
    }
    const auto [labels, t] = offered_to_a_new_device("c-rejoin-" + mode, mode);
    EXPECT_EQ(labels, (std::set<std::string>{"Kept", "Edited", "Mine", "Fresh"}));
    EXPECT_EQ(a->finish(), 0) << a->stderr_text();
    EXPECT_EQ(b->finish(), 0) << b->stderr_text();
  }
}

}  // namespace
}  // namespace kivo::testing
