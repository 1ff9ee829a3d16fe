// Items a device has decided are not asked for again while nothing changed on the other side:
// a provider with a key that arrives without it, and a project this device mapped when another
// device restores an older revision; and a version rejected before a conflict came is offered
// once that conflict is asked again.
#include <gtest/gtest.h>

#include <memory>

#include "apache_dav_suite.hpp"
#include "host_client.hpp"
#include "sync_devices.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAskedPassword = "correct horse battery";

class ConfigSyncAskedAgain : public ApacheDavSuite {
 protected:
  std::unique_ptr<HostProcess> start(const std::string& name) { return start_device_host(dir_.path(), name); }
  Json setup(const std::string& directory) const {
    return Json{{"endpoint", apache()->base_url() + "/"}, {"directory", directory}, {"deviceLabel", "desk"},
                {"backupPassword", kAskedPassword}, {"automaticSync", false}};
  }
  std::string folder(const std::string& device, const std::string& name) const {
    return device_folder(dir_.path(), device, name);
  }
  TempDir dir_;
};

TEST_F(ConfigSyncAskedAgain, AKeyedProviderApprovedOnceIsNotAskedForAgain) {
  auto a = start("keyed-a");
  auto b = start("keyed-b");
  a->call("providers.create", Json{{"name", "Keyed"}, {"baseUrl", "https://api.example.test/v1"}, {"secretValue", "sk-1"}});
  a->call("configSync.configure", setup("keyed"));
  sync_ok(*a);
  b->call("configSync.configure", setup("keyed"));
  Json state = sync_ok(*b);
  ASSERT_EQ(pending_items(state, "providers").size(), 1u) << state.dump();
  b->call("configSync.approve", decision(pending_items(state, "providers")[0]));
  // Only other things change, on both devices, over several syncs.
  for (int round = 0; round < 3; ++round) {
    a->call("settings.set", Json{{"theme", "a" + std::to_string(round)}});
    for (HostProcess* d : {a.get(), b.get(), a.get(), b.get()}) {
      state = sync_ok(*d);
      EXPECT_TRUE(pending_items(state, "providers").empty()) << round << " " << state.dump();
    }
  }
  // The device with the key still holds it; the other one's copy waits for a key of its own.
  const Json listed_a = a->call("providers.list")["providers"];
  ASSERT_EQ(listed_a.size(), 1u);
  EXPECT_EQ(listed_a[0]["hasSecret"], true);
  const Json listed_b = b->call("providers.list")["providers"];
  ASSERT_EQ(listed_b.size(), 1u);
  EXPECT_EQ(listed_b[0]["hasSecret"], false);
  // A change on the keyed side is asked for again, once.
  a->call("providers.update", Json{{"id", listed_a[0]["id"]}, {"baseUrl", "https://api2.example.test/v1"}});
  sync_ok(*a);
  state = sync_ok(*b);
  ASSERT_EQ(pending_items(state, "providers").size(), 1u) << state.dump();
  b->call("configSync.approve", decision(pending_items(state, "providers")[0]));
  for (HostProcess* d : {a.get(), b.get(), a.get(), b.get()}) {
    state = sync_ok(*d);
    EXPECT_TRUE(pending_items(state, "providers").empty()) << state.dump();
  }
  EXPECT_EQ(b->call("providers.list")["providers"][0]["baseUrl"], "https://api2.example.test/v1");
  EXPECT_EQ(a->call("providers.list")["providers"][0]["hasSecret"], true);
  EXPECT_EQ(a->finish(), 0) << a->stderr_text();
  EXPECT_EQ(b->finish(), 0) << b->stderr_text();
}

TEST_F(ConfigSyncAskedAgain, AMappedProjectIsNotMappedAgainForItsChangesNorARestore) {
  auto a = start("mapped-a");
  auto b = start("mapped-b");
  const std::vector<std::string> a_folders{folder("mapped-a", "app"), folder("mapped-a", "lib")};
  const Json group = a->call("project.group.create", Json{{"name", "Pair"}, {"folders", a_folders}})["group"];
  a->call("configSync.configure", setup("mapped"));
  sync_ok(*a);
  const std::string first = a->call("configSync.listHistory")[0]["revisionId"];
  b->call("configSync.configure", setup("mapped"));
  Json state = sync_ok(*b);
  ASSERT_EQ(pending_items(state, "projects").size(), 1u) << state.dump();
  const Json project = pending_items(state, "projects")[0];
  const std::string logical = project["mappingKey"];
  b->call("configSync.mapProject", Json{{"logicalId", logical}, {"paths", {folder("mapped-b", "app"), folder("mapped-b", "lib")}}});
  state = b->call("configSync.approve", decision(project));
  EXPECT_TRUE(pending_items(state, "projects").empty()) << state.dump();

  // A renames the group: B approves the change, and needs no new mapping for it.
  a->call("project.group.rename", Json{{"groupId", group["id"]}, {"name", "Renamed"}});
  sync_ok(*a);
  state = sync_ok(*b);
  ASSERT_EQ(pending_items(state, "projects").size(), 1u) << state.dump();
  EXPECT_EQ(pending_items(state, "projects")[0]["reason"], "securityChange");
  b->call("configSync.approve", decision(pending_items(state, "projects")[0]));
  // B restores the revision from before the rename: the mapping still holds there too.
  state = b->call("configSync.restore", Json{{"acknowledgePropagation", true}, {"revisionId", first}});
  ASSERT_EQ(pending_items(state, "projects").size(), 1u) << state.dump();
  EXPECT_EQ(pending_items(state, "projects")[0]["reason"], "securityChange");
  b->call("configSync.approve", decision(pending_items(state, "projects")[0]));
  EXPECT_EQ(b->call("project.groups.list")["groups"][0]["name"], "Pair");

  // A, which never mapped its own group, maps it once to take the restored version.
  state = sync_ok(*a);
  ASSERT_EQ(pending_items(state, "projects").size(), 1u) << state.dump();
  EXPECT_EQ(pending_items(state, "projects")[0]["reason"], "mapping");
  a->call("configSync.mapProject", Json{{"logicalId", logical}, {"paths", a_folders}});
  a->call("configSync.approve", decision(pending_items(state, "projects")[0]));
  for (HostProcess* d : {a.get(), b.get(), a.get(), b.get()}) {
    state = sync_ok(*d);
    EXPECT_TRUE(pending_items(state, "projects").empty()) << state.dump();
  }
  for (HostProcess* d : {a.get(), b.get()}) {
    const Json groups = d->call("project.groups.list")["groups"];
    ASSERT_EQ(groups.size(), 1u) << groups.dump();
    EXPECT_EQ(groups[0]["name"], "Pair");
  }
  EXPECT_EQ(a->finish(), 0) << a->stderr_text();
  EXPECT_EQ(b->finish(), 0) << b->stderr_text();
}

// B rejects A's sub-agent, then makes its own under the same id: the conflict shows B its own
// side only. A decides for its version; at B's next sync the two decisions differ and B is asked
// again, now with A's version among the sides, whatever the sub-agent's id looks like.
TEST_F(ConfigSyncAskedAgain, AVersionRejectedBeforeItsConflictIsOfferedOnceTheConflictIsAskedAgain) {
  for (const std::string id : {"helper", "local"}) {
    SCOPED_TRACE(id);
    auto a = start("rejected-a-" + id);
    auto b = start("rejected-b-" + id);
    a->call("agents.create", Json{{"id", id}, {"description", "As A has it."}});
    a->call("configSync.configure", setup("rejected-" + id));
    sync_ok(*a);
    b->call("configSync.configure", setup("rejected-" + id));
    Json state = sync_ok(*b);
    ASSERT_EQ(pending_items(state, "subagents").size(), 1u) << state.dump();
    const std::string a_version = pending_items(state, "subagents")[0]["digest"];
    b->call("configSync.reject", decision(pending_items(state, "subagents")[0]));
    b->call("agents.create", Json{{"id", id}, {"description", "As B has it."}});
    state = sync_ok(*b);
    ASSERT_EQ(pending_items(state, "subagents").size(), 1u) << state.dump();

    state = sync_ok(*a);
    Json own;
    for (const auto& item : pending_items(state, "subagents")) {
      if (item["digest"] == a_version) own = item;
    }
    ASSERT_FALSE(own.is_null()) << state.dump();
    a->call("configSync.approve", decision(own));
    sync_ok(*a);

    state = sync_ok(*b);
    std::set<std::string> sides;
    for (const auto& item : pending_items(state, "subagents")) {
      if (item["reason"] == "conflict") sides.insert(item["digest"].get<std::string>());
    }
    EXPECT_EQ(sides.size(), 2u) << state.dump();
    EXPECT_TRUE(sides.contains(a_version)) << state.dump();
    EXPECT_EQ(a->finish(), 0) << a->stderr_text();
    EXPECT_EQ(b->finish(), 0) << b->stderr_text();
  }
}

}  // namespace
}  // namespace kivo::testing
