// What an approval does, through the binary against a real WebDAV server (Apache): it applies
// its item and nothing else, so an edit made since the sync stays and is published; a
// sub-agent named "local" or "remote" is an item like any other, not a side of a conflict; a
// decision is published at the next run while other items still wait; and an item that cannot
// apply yet answers why and stays.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "apache_dav_suite.hpp"
#include "host_client.hpp"
#include "sync_devices.hpp"

namespace kivo::testing {
namespace {

constexpr const char* kApprovalsPassword = "correct horse battery";

class ConfigSyncApprovals : public ApacheDavSuite {
 protected:
  std::unique_ptr<HostProcess> start(const std::string& name) { return start_device_host(dir_.path(), name); }
  Json setup(const std::string& directory) const {
    return Json{{"endpoint", apache()->base_url() + "/"}, {"directory", directory}, {"deviceLabel", "desk"},
                {"backupPassword", kApprovalsPassword}, {"automaticSync", false}};
  }
  static std::string body(HostProcess& host, const std::string& id) {
    const Json read = host.call("skills.read", Json{{"id", id}});
    return read["body"].is_string() ? read["body"].get<std::string>() : "";
  }
  static bool holds(HostProcess& host, const std::string& id, const std::string& text) {
    return body(host, id).find(text) != std::string::npos;
  }
  static void edit(HostProcess& host, const std::string& id, const std::string& text) {
    host.call("skills.update", Json{{"id", id}, {"body", text}});
  }
  // The item of a domain whose entity id ends so.
  static Json item_ending(const Json& state, const std::string& domain, const std::string& ending) {
    for (const auto& a : pending_items(state, domain)) {
      if (a["entityId"].get<std::string>().ends_with(ending)) return a;
    }
    ADD_FAILURE() << "no " << domain << " item ending in " << ending << " in " << state.dump();
    return Json::object();
  }
  // The skill item of that label.
  static Json item_labelled(const Json& state, const std::string& label) {
    for (const auto& a : pending_items(state, "skills")) {
      if (a["label"] == label) return a;
    }
    ADD_FAILURE() << "no skill item labelled " << label << " in " << state.dump();
    return Json::object();
  }
  // A and B hold the same skills after syncing, B having approved them.
  void share(HostProcess& a, HostProcess& b, const std::string& directory) {
    a.call("configSync.configure", setup(directory));
    sync_ok(a);
    b.call("configSync.configure", setup(directory));
    settle(b);
    sync_ok(b);
    sync_ok(a);
  }
  // Both edit the skill before either syncs; A syncs first: B holds the conflict.
  void conflict_on(HostProcess& a, HostProcess& b, const std::string& id) {
    edit(a, id, "As A has it.");
    edit(b, id, "As B has it.");
    sync_ok(a);
    const Json state = sync_ok(b);
    EXPECT_EQ(state["status"], "conflict") << state.dump();
  }
  TempDir dir_;
};

// Every state a device sent or answered: no run ended in an error, and none in an internal one.
void expect_no_run_failed(HostProcess& host) {
  auto check = [](const Json& state) {
    if (!state.contains("lastError")) return;
    const std::string text = state["lastError"];
    ADD_FAILURE() << (text.starts_with("CONFIG_SYNC_") ? "a run failed: " : "a run failed with an internal error: ")
                  << text;
  };
  for (const auto& n : host.notifications()) {
    if (n.value("method", "") == "configSync.changed") check(n["params"]);
  }
  check(host.call("configSync.getState"));
}

TEST_F(ConfigSyncApprovals, AnApprovalKeepsEditsMadeSinceTheSync) {
  struct Case {
    const char* name;
    bool conflict;  // the item approved is B's own side of a conflict, else a new skill from A
  };
  for (const Case c : {Case{"new skill", false}, Case{"own side of a conflict", true}}) {
    SCOPED_TRACE(c.name);
    const std::string folder = c.conflict ? "kept-conflict" : "kept-new";
    auto a = start(folder + "-a");
    auto b = start(folder + "-b");
    add_skill(*a, "Kept");
    add_skill(*a, "Other");
    edit(*a, "kept", "kept v1");
    share(*a, *b, folder);
    ASSERT_TRUE(holds(*b, "kept", "kept v1")) << body(*b, "kept");

    Json item;
    if (c.conflict) {
      conflict_on(*a, *b, "other");
      item = item_ending(b->call("configSync.getState"), "skills", ":local");
    } else {
      add_skill(*a, "Fresh");
      sync_ok(*a);
      const Json state = sync_ok(*b);
      ASSERT_EQ(pending_items(state, "skills").size(), 1u) << state.dump();
      item = pending_items(state, "skills")[0];
    }
    // Edited after the sync that brought the item, then the item approved: the edit stays.
    edit(*b, "kept", "edited on B");
    Json state = b->call("configSync.approve", decision(item));
    EXPECT_TRUE(holds(*b, "kept", "edited on B")) << body(*b, "kept");
    EXPECT_TRUE(pending_items(state, "skills").empty()) << state.dump();

    // The next runs publish it, and A takes it.
    sync_ok(*b);
    EXPECT_TRUE(holds(*b, "kept", "edited on B")) << body(*b, "kept");
    converge({a.get(), b.get()});
    for (HostProcess* d : {a.get(), b.get()}) {
      EXPECT_TRUE(holds(*d, "kept", "edited on B")) << body(*d, "kept");
      EXPECT_TRUE(holds(*d, "other", c.conflict ? "As B has it." : "Do Other.")) << body(*d, "other");
      expect_no_run_failed(*d);
    }
    EXPECT_EQ(a->finish(), 0) << a->stderr_text();
    EXPECT_EQ(b->finish(), 0) << b->stderr_text();
  }
}

// What a run or an approval applied and the user then changed back to what the device held
// before the sync (or removed, where it held nothing) stays as the user left it when the next
// item is approved, and is published so.
TEST_F(ConfigSyncApprovals, AChangeAfterAnItemWasAppliedStaysWhenTheNextIsApproved) {
  enum class Kind { new_skill, decided_side, applied_by_the_run };
  struct Case {
    const char* name;
    Kind kind;
  };
  for (const Case c : {Case{"a new skill approved, then removed", Kind::new_skill},
                       Case{"a side of a conflict approved, then removed", Kind::decided_side},
                       Case{"a theme the run applied, set back", Kind::applied_by_the_run}}) {
    SCOPED_TRACE(c.name);
    const std::string folder = fmt::format("after-applied-{}", static_cast<int>(c.kind));
    auto a = start(folder + "-a");
    auto b = start(folder + "-b");
    add_skill(*a, "Other");
    a->call("settings.set", Json{{"theme", "dark"}});
    share(*a, *b, folder);
    ASSERT_EQ(b->call("settings.get").value("theme", ""), "dark");

    add_skill(*a, "Fresh");
    if (c.kind == Kind::new_skill) add_skill(*a, "Second");
    if (c.kind == Kind::applied_by_the_run) a->call("settings.set", Json{{"theme", "light"}});
    if (c.kind == Kind::decided_side) {
      conflict_on(*a, *b, "other");
    } else {
      sync_ok(*a);
      sync_ok(*b);
    }
    Json state = b->call("configSync.getState");
    switch (c.kind) {
      case Kind::new_skill:
        state = b->call("configSync.approve", decision(item_labelled(state, "Fresh")));
        ASSERT_TRUE(holds(*b, "fresh", "Do Fresh.")) << body(*b, "fresh");
        b->call("skills.remove", Json{{"id", "fresh"}});
        state = b->call("configSync.approve", decision(item_labelled(state, "Second")));
        break;
      case Kind::decided_side:
        state = b->call("configSync.approve", decision(item_ending(state, "skills", ":remote")));
        ASSERT_TRUE(holds(*b, "other", "As A has it.")) << body(*b, "other");
        b->call("skills.remove", Json{{"id", "other"}});
        state = b->call("configSync.approve", decision(item_labelled(state, "Fresh")));
        break;
      case Kind::applied_by_the_run:
        ASSERT_EQ(b->call("settings.get").value("theme", ""), "light");
        b->call("settings.set", Json{{"theme", "dark"}});
        state = b->call("configSync.approve", decision(item_labelled(state, "Fresh")));
        break;
    }
    EXPECT_TRUE(pending_items(state, "skills").empty()) << state.dump();
    const std::string removed = c.kind == Kind::new_skill ? "Fresh" : "Other";
    auto left_as_the_user_did = [&](HostProcess& d) {
      if (c.kind == Kind::applied_by_the_run) {
        EXPECT_EQ(d.call("settings.get").value("theme", ""), "dark");
      } else {
        EXPECT_FALSE(skill_names(d).contains(removed)) << ::testing::PrintToString(skill_names(d));
      }
    };
    left_as_the_user_did(*b);

    sync_ok(*b);
    left_as_the_user_did(*b);
    converge({a.get(), b.get()});
    for (HostProcess* d : {a.get(), b.get()}) {
      left_as_the_user_did(*d);
      expect_no_run_failed(*d);
    }
    EXPECT_EQ(a->finish(), 0) << a->stderr_text();
    EXPECT_EQ(b->finish(), 0) << b->stderr_text();
  }
}

TEST_F(ConfigSyncApprovals, SubAgentsNamedLocalAndRemoteAreItemsOfTheirOwn) {
  auto a = start("named-a");
  auto b = start("named-b");
  for (const char* id : {"local", "remote"}) {
    a->call("agents.create",
            Json{{"id", id}, {"name", id}, {"description", "d"}, {"body", std::string("Work ") + id + "."}});
  }
  a->call("configSync.configure", setup("named"));
  sync_ok(*a);
  b->call("configSync.configure", setup("named"));
  Json state = sync_ok(*b);
  ASSERT_EQ(pending_items(state, "subagents").size(), 2u) << state.dump();
  for (const auto& item : pending_items(state, "subagents")) EXPECT_EQ(item["reason"], "newDevice") << item.dump();

  // Approving one leaves the other waiting, also after a sync; then it is approved in turn.
  state = b->call("configSync.approve", decision(item_ending(state, "subagents", ":local")));
  ASSERT_EQ(pending_items(state, "subagents").size(), 1u) << state.dump();
  EXPECT_TRUE(pending_items(state, "subagents")[0]["entityId"].get<std::string>().ends_with(":remote"));
  state = sync_ok(*b);
  ASSERT_EQ(pending_items(state, "subagents").size(), 1u) << state.dump();
  state = b->call("configSync.approve", decision(pending_items(state, "subagents")[0]));
  EXPECT_TRUE(pending_items(state, "subagents").empty()) << state.dump();
  for (const char* id : {"local", "remote"}) {
    const Json read = b->call("agents.read", Json{{"id", id}});
    EXPECT_NE(read.dump().find(std::string("Work ") + id), std::string::npos) << read.dump();
  }

  // Both change on A: declining the change of "local" leaves that of "remote" waiting, and
  // neither is asked again.
  a->call("agents.update", Json{{"id", "local"}, {"body", "Work local, twice."}});
  a->call("agents.update", Json{{"id", "remote"}, {"body", "Work remote, twice."}});
  sync_ok(*a);
  state = sync_ok(*b);
  ASSERT_EQ(pending_items(state, "subagents").size(), 2u) << state.dump();
  state = b->call("configSync.reject", decision(item_ending(state, "subagents", ":local")));
  ASSERT_EQ(pending_items(state, "subagents").size(), 1u) << state.dump();
  state = b->call("configSync.approve", decision(pending_items(state, "subagents")[0]));
  for (int run = 0; run < 2; ++run) {
    state = sync_ok(*b);
    EXPECT_TRUE(pending_items(state, "subagents").empty()) << state.dump();
  }
  EXPECT_NE(b->call("agents.read", Json{{"id", "remote"}}).dump().find("twice"), std::string::npos);
  EXPECT_EQ(b->call("agents.read", Json{{"id", "local"}}).dump().find("twice"), std::string::npos);
  for (HostProcess* d : {a.get(), b.get()}) expect_no_run_failed(*d);
  EXPECT_EQ(a->finish(), 0) << a->stderr_text();
  EXPECT_EQ(b->finish(), 0) << b->stderr_text();
}

TEST_F(ConfigSyncApprovals, ADecisionIsPublishedWhileOtherItemsWait) {
  auto a = start("publish-a");
  auto b = start("publish-b");
  add_skill(*a, "First");
  add_skill(*a, "Second");
  share(*a, *b, "publish");
  edit(*a, "first", "First as A has it.");
  edit(*a, "second", "Second as A has it.");
  edit(*b, "first", "First as B has it.");
  edit(*b, "second", "Second as B has it.");
  sync_ok(*a);
  Json state = sync_ok(*b);
  ASSERT_EQ(pending_items(state, "skills").size(), 4u) << state.dump();

  // B keeps its own "First" and leaves "Second" open; its next run publishes the decision.
  Json mine;
  for (const auto& item : pending_items(state, "skills")) {
    if (item["label"] == "First (local)") mine = item;
  }
  ASSERT_FALSE(mine.empty()) << state.dump();
  state = b->call("configSync.approve", decision(mine));
  ASSERT_EQ(pending_items(state, "skills").size(), 2u) << state.dump();
  state = sync_ok(*b);
  EXPECT_EQ(pending_items(state, "skills").size(), 2u) << state.dump();
  EXPECT_TRUE(holds(*b, "first", "First as B has it.")) << body(*b, "first");

  // A sees "First" decided: B's version as a plain item, and "Second" still open.
  state = sync_ok(*a);
  std::multiset<std::string> labels;
  for (const auto& item : pending_items(state, "skills")) labels.insert(item["label"].get<std::string>());
  EXPECT_EQ(labels, (std::multiset<std::string>{"First", "Second (local)", "Second (remote)"})) << state.dump();
  for (const auto& item : pending_items(state, "skills")) {
    if (item["label"] == "First") state = a->call("configSync.approve", decision(item));
  }
  EXPECT_TRUE(holds(*a, "first", "First as B has it.")) << body(*a, "first");
  // A decides "Second" for itself; B, still asked, takes that decision once A publishes it.
  state = a->call("configSync.approve", decision(item_ending(state, "skills", ":local")));
  EXPECT_TRUE(pending_items(state, "skills").empty()) << state.dump();
  sync_ok(*a);
  state = sync_ok(*b);
  EXPECT_EQ(pending_items(state, "skills").size(), 1u) << state.dump();
  converge({a.get(), b.get()});
  for (HostProcess* d : {a.get(), b.get()}) {
    EXPECT_TRUE(holds(*d, "first", "First as B has it.")) << body(*d, "first");
    EXPECT_TRUE(holds(*d, "second", "Second as A has it.")) << body(*d, "second");
    expect_no_run_failed(*d);
  }
  EXPECT_EQ(a->finish(), 0) << a->stderr_text();
  EXPECT_EQ(b->finish(), 0) << b->stderr_text();
}

TEST_F(ConfigSyncApprovals, SettingsThatNameAMissingProviderWaitForIt) {
  auto a = start("dependency-a");
  auto b = start("dependency-b");
  const std::string provider =
      a->call("providers.create",
              Json{{"name", "Keyed"}, {"baseUrl", "https://api.example.test/v1"}, {"secretValue", "sk-1"}})["provider"]
          ["id"];
  a->call("settings.set", Json{{"defaultProviderId", provider}, {"theme", "dark"}});
  a->call("configSync.configure", setup("dependency"));
  sync_ok(*a);
  b->call("configSync.configure", setup("dependency"));
  Json state = sync_ok(*b);
  ASSERT_EQ(pending_items(state, "application").size(), 1u) << state.dump();
  ASSERT_EQ(pending_items(state, "providers").size(), 1u) << state.dump();
  const Json settings = pending_items(state, "application")[0];
  EXPECT_EQ(settings["reason"], "dependency");

  // Approved before the provider: the answer says why, and the item stays.
  const Json refused = b->call_error("configSync.approve", decision(settings));
  EXPECT_EQ(refused["code"], 1002);
  EXPECT_EQ(refused["data"]["errorCode"], "CONFIG_SYNC_DEPENDENCY");
  EXPECT_EQ(refused["message"], "CONFIG_SYNC_DEPENDENCY: defaultProviderId references missing provider " + provider +
                                    "; approve that provider first");
  state = b->call("configSync.getState");
  ASSERT_EQ(pending_items(state, "application").size(), 1u) << state.dump();
  EXPECT_EQ(pending_items(state, "application")[0]["id"], settings["id"]);
  EXPECT_FALSE(b->call("settings.get").contains("defaultProviderId"));

  // The provider first, then the settings. The provider came without its key: it is off.
  state = b->call("configSync.approve", decision(pending_items(state, "providers")[0]));
  const Json listed = b->call("providers.list")["providers"];
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["enabled"], false);
  EXPECT_EQ(listed[0]["hasSecret"], false);
  state = b->call("configSync.approve", decision(pending_items(state, "application")[0]));
  EXPECT_TRUE(state["pendingApprovals"].empty()) << state.dump();
  EXPECT_EQ(b->call("settings.get").value("defaultProviderId", ""), provider);
  EXPECT_EQ(b->call("settings.get").value("theme", ""), "dark");
  for (HostProcess* d : {b.get(), a.get(), b.get()}) {
    state = sync_ok(*d);
    EXPECT_EQ(state["status"], "upToDate") << state.dump();
    expect_no_run_failed(*d);
  }
  // Given its key, the provider stays off until it is switched on.
  const Json keyed = b->call("providers.setSecret", Json{{"id", provider}, {"secretValue", "sk-b"}})["provider"];
  EXPECT_EQ(keyed["hasSecret"], true);
  EXPECT_EQ(keyed["enabled"], false);
  EXPECT_EQ(b->call("providers.update", Json{{"id", provider}, {"enabled", true}})["provider"]["enabled"], true);
  EXPECT_EQ(a->finish(), 0) << a->stderr_text();
  EXPECT_EQ(b->finish(), 0) << b->stderr_text();
}

}  // namespace
}  // namespace kivo::testing
