// Projects, project groups and their memory among devices on one vault through the binary (the
// WebDAV fake): a group taken from the vault captures back as the vault's own entities, in
// whichever order its items are approved; a device that disconnects and rejoins publishes its
// projects under the ids the vault knows, with its mappings back, and no memory is lost.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fake_webdav.hpp"
#include "host_client.hpp"
#include "sync_devices.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "correct horse battery";

using Offered = std::map<std::pair<std::string, std::string>, int>;  // (domain, label) to count

class ConfigSyncProjectGroups : public ::testing::Test {
 protected:
  std::unique_ptr<HostProcess> start(const std::string& name) { return start_device_host(dir_.path(), name); }
  std::string folder(const std::string& device, const std::string& name) const {
    return device_folder(dir_.path(), device, name);
  }
  Json setup(const std::string& directory) const {
    return Json{{"endpoint", dav_.base_url() + "/dav"}, {"directory", directory}, {"deviceLabel", "desk"},
                {"backupPassword", kPassword}, {"includeMemory", true}, {"automaticSync", false}};
  }
  // The project, group, memory and instruction items a state offers, by domain and label.
  static Offered offered(const Json& state) {
    Offered out;
    for (const auto& item : state["pendingApprovals"]) {
      const std::string domain = item["domain"];
      if (domain == "projects" || domain == "memory" || domain == "instructions") {
        ++out[{domain, item["label"].get<std::string>()}];
      }
    }
    return out;
  }
  // What a device that joins now is offered.
  Offered offered_to_a_new_device(const std::string& name, const std::string& directory,
                                  const std::string& mode = "strict") {
    auto fresh = start(name);
    Json params = setup(directory);
    params["remoteMode"] = mode;
    fresh->call("configSync.configure", params);
    const Offered out = offered(sync_ok(*fresh));
    EXPECT_EQ(fresh->finish(), 0) << fresh->stderr_text();
    return out;
  }
  // Maps every item that names a logical id not mapped yet to this device's folders of the
  // same names: the group "Pair" to its two halves, a project to its folder.
  static void map_items(HostProcess& host, const std::string& device, const ConfigSyncProjectGroups& t) {
    Json state = host.call("configSync.getState");
    std::set<std::string> mapped;
    for (const auto& m : state["mappings"]) mapped.insert(m["logicalId"].get<std::string>());
    for (const auto& item : state["pendingApprovals"]) {
      if (!item.contains("mappingKey")) continue;
      const std::string key = item["mappingKey"];
      if (mapped.contains(key)) continue;
      const std::string label = item["label"];
      Json params{{"logicalId", key}};
      if (label == "Pair") {
        params["paths"] = Json::array({t.folder(device, "pair/front"), t.folder(device, "pair/back")});
      } else {
        params["path"] = t.folder(device, label);
      }
      host.call("configSync.mapProject", params);
      mapped.insert(key);
    }
  }
  // One sync, then every item that waits approved once, a conflict for the vault's side.
  static Json sync_and_approve(HostProcess& host) {
    Json state = sync_ok(host);
    std::set<std::string> asked;
    for (bool more = true; more;) {
      more = false;
      for (const auto& item : state["pendingApprovals"]) {
        const std::string id = item["entityId"];
        if (asked.contains(item["id"].get<std::string>())) continue;
        if (item["reason"] == "conflict" && !id.ends_with(":remote")) continue;
        asked.insert(item["id"].get<std::string>());
        state = host.call("configSync.approve", decision(item));
        more = true;
        break;
      }
    }
    return state;
  }
  static Json stored_groups(HostProcess& host) {
    Json out = Json::array();
    const Json listed = host.call("project.groups.list")["groups"];
    for (const auto& g : listed) {
      if (!g.value("legacy", false)) out.push_back(g);
    }
    return out;
  }
  static std::string memory_text(HostProcess& host, const std::string& path) {
    return host.call("project.memory.get", Json{{"path", path}})["memory"]["content"];
  }
  static std::string group_memory_text(HostProcess& host) {
    const Json groups = stored_groups(host);
    if (groups.size() != 1) return "(" + std::to_string(groups.size()) + " groups)";
    return host.call("project.group.memory.get", Json{{"groupId", groups[0]["id"]}})["memory"]["content"];
  }
  // Up to date on one revision, nothing waiting, no error recorded.
  static void expect_converged(const std::vector<HostProcess*>& devices) {
    const Json first = devices.front()->call("configSync.getState");
    for (HostProcess* d : devices) {
      const Json state = d->call("configSync.getState");
      EXPECT_EQ(state["status"], "upToDate") << state.dump();
      EXPECT_EQ(state["pendingApprovals"], Json::array()) << state.dump();
      EXPECT_FALSE(state.contains("lastError")) << state.dump();
      EXPECT_EQ(state["lastRevisionId"], first["lastRevisionId"]) << state.dump();
    }
  }
  // A group over two folders with memory and instructions on the device.
  void make_group(HostProcess& host, const std::string& device) {
    const Json group = host.call("project.group.create", Json{{"name", "Pair"},
                                                              {"folders", {folder(device, "pair/front"),
                                                                           folder(device, "pair/back")}}})["group"];
    host.call("project.group.memory.set",
              Json{{"groupId", group["id"]},
                   {"entries", Json::array({Json{{"id", "1"}, {"title", "Plan"}, {"content", "ship the pair"}}})}});
    host.call("project.group.instructions.set", Json{{"groupId", group["id"]}, {"content", "Build both halves."}});
  }
  TempDir dir_;
  FakeWebDav dav_;
};

// B maps the group A made and approves its three items, the group first or last: B holds one
// group with A's memory and instructions, its next run publishes nothing, and A is asked
// nothing.
TEST_F(ConfigSyncProjectGroups, AGroupTakenFromTheVaultCapturesBackAsTheVaultsEntities) {
  struct Case {
    std::string name;
    std::vector<std::string> order;  // domains, in the order B approves them
  };
  const std::vector<Case> cases = {
      {"group-first", {"projects", "memory", "instructions"}},
      {"memory-first", {"memory", "instructions", "projects"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = start(c.name + "-a");
    make_group(*a, c.name + "-a");
    a->call("configSync.configure", setup(c.name));
    sync_ok(*a);

    auto b = start(c.name + "-b");
    b->call("configSync.configure", setup(c.name));
    Json state = sync_ok(*b);
    EXPECT_EQ(offered(state), (Offered{{{"projects", "Pair"}, 1}, {{"memory", "Pair"}, 1}, {{"instructions", "Pair"}, 1}}));
    map_items(*b, c.name + "-b", *this);
    for (const auto& domain : c.order) {
      state = b->call("configSync.getState");
      const auto items = pending_items(state, domain);
      ASSERT_EQ(items.size(), 1u) << state.dump();
      b->call("configSync.approve", decision(items[0]));
    }
    state = b->call("configSync.getState");
    EXPECT_EQ(state["pendingApprovals"], Json::array()) << state.dump();
    const std::string logical = state["mappings"][0]["logicalId"];
    const Json groups = stored_groups(*b);
    ASSERT_EQ(groups.size(), 1u) << groups.dump();
    EXPECT_EQ(groups[0]["roots"].size(), 2u);
    EXPECT_EQ(group_memory_text(*b), "## Plan\n\nship the pair");
    EXPECT_EQ(b->call("project.group.instructions.get", Json{{"groupId", groups[0]["id"]}})["content"],
              "Build both halves.");

    // B holds what the vault holds: its run publishes no revision, and A has nothing to decide.
    const Json a_state = a->call("configSync.getState");
    const Json revision = a_state["lastRevisionId"];
    ASSERT_TRUE(revision.is_string()) << a_state.dump();
    const Json b_state = sync_ok(*b);
    EXPECT_EQ(b_state["lastRevisionId"], revision) << b_state.dump();
    state = sync_ok(*a);
    EXPECT_EQ(state["pendingApprovals"], Json::array()) << state.dump();
    EXPECT_EQ(state["lastRevisionId"], revision);
    EXPECT_EQ(stored_groups(*a).size(), 1u);

    // B's edit of the group's memory reaches A as an edit of the vault's entity; A maps its own
    // group to take it, as for any project.
    b->call("project.group.memory.set",
            Json{{"groupId", groups[0]["id"]},
                 {"entries", Json::array({Json{{"id", "1"}, {"title", "Plan"}, {"content", "ship it twice"}}})}});
    sync_ok(*b);
    state = sync_ok(*a);
    EXPECT_EQ(offered(state), (Offered{{{"memory", "Pair"}, 1}})) << state.dump();
    const auto memory = pending_items(state, "memory");
    ASSERT_EQ(memory.size(), 1u) << state.dump();
    EXPECT_EQ(memory[0]["mappingKey"], logical);
    EXPECT_EQ(memory[0]["reason"], "mapping");
    a->call("configSync.mapProject",
            Json{{"logicalId", logical},
                 {"paths", {folder(c.name + "-a", "pair/front"), folder(c.name + "-a", "pair/back")}}});
    a->call("configSync.approve", decision(memory[0]));
    EXPECT_EQ(group_memory_text(*a), "## Plan\n\nship it twice");
    for (int round = 0; round < 2; ++round) {
      sync_and_approve(*a);
      sync_and_approve(*b);
    }
    expect_converged({a.get(), b.get()});
    EXPECT_EQ(stored_groups(*a).size(), 1u);
    EXPECT_EQ(stored_groups(*b).size(), 1u);

    EXPECT_EQ(offered_to_a_new_device(c.name + "-c", c.name),
              (Offered{{{"projects", "Pair"}, 1}, {{"memory", "Pair"}, 1}, {{"instructions", "Pair"}, 1}}));
    EXPECT_EQ(a->finish(), 0) << a->stderr_text();
    EXPECT_EQ(b->finish(), 0) << b->stderr_text();
  }
}

// A and B rename the group A made, each its own way: the vault holds the group only as the two
// sides of a conflict. C, which has no such group yet, maps it and approves one side: C makes
// the group under the vault's id, so its run settles the conflict on that entity and no device
// or newcomer is offered a second group.
TEST_F(ConfigSyncProjectGroups, AGroupTakenFromAConflictSideKeepsTheVaultsId) {
  const std::string vault = "side";
  auto a = start("side-a");
  make_group(*a, "side-a");
  a->call("configSync.configure", setup(vault));
  sync_ok(*a);
  auto b = start("side-b");
  b->call("configSync.configure", setup(vault));
  sync_ok(*b);
  map_items(*b, "side-b", *this);
  for (int round = 0; round < 2; ++round) sync_and_approve(*b);
  const Json a_groups = stored_groups(*a);
  ASSERT_EQ(a_groups.size(), 1u);
  ASSERT_EQ(stored_groups(*b).size(), 1u);
  const std::string group_id = a_groups[0]["id"];
  a->call("project.group.rename", Json{{"groupId", group_id}, {"name", "Pair on A"}});
  b->call("project.group.rename", Json{{"groupId", stored_groups(*b)[0]["id"]}, {"name", "Pair on B"}});
  sync_ok(*b);
  ASSERT_EQ(sync_ok(*a)["status"], "conflict");

  auto c = start("side-c");
  c->call("configSync.configure", setup(vault));
  Json state = sync_ok(*c);
  std::vector<Json> sides;
  for (const auto& item : pending_items(state, "projects")) {
    if (item["reason"] == "conflict") sides.push_back(item);
  }
  ASSERT_EQ(sides.size(), 2u) << state.dump();
  c->call("configSync.mapProject",
          Json{{"logicalId", sides[0]["mappingKey"]},
               {"paths", {folder("side-c", "pair/front"), folder("side-c", "pair/back")}}});
  c->call("configSync.approve", decision(sides[0]));
  const Json c_groups = stored_groups(*c);
  ASSERT_EQ(c_groups.size(), 1u) << c_groups.dump();
  EXPECT_EQ(c_groups[0]["id"], group_id);
  for (int round = 0; round < 3; ++round) {
    for (HostProcess* d : {c.get(), a.get(), b.get()}) sync_and_approve(*d);
  }
  for (HostProcess* d : {a.get(), b.get(), c.get()}) {
    const Json groups = stored_groups(*d);
    ASSERT_EQ(groups.size(), 1u) << groups.dump();
    EXPECT_EQ(groups[0]["id"], group_id);
  }
  expect_converged({a.get(), b.get(), c.get()});
  const Offered offered = offered_to_a_new_device("side-d", vault);
  int groups_offered = 0;
  for (const auto& [key, count] : offered) groups_offered += key.first == "projects" ? count : 0;
  EXPECT_EQ(groups_offered, 1) << ::testing::PrintToString(offered);
  EXPECT_EQ(a->finish(), 0) << a->stderr_text();
  EXPECT_EQ(b->finish(), 0) << b->stderr_text();
  EXPECT_EQ(c->finish(), 0) << c->stderr_text();
}

// Three devices share two projects and a group, each with memory. B disconnects; while it is
// away A takes a new skill; B rejoins. B's first run publishes no second copy of anything and
// meets no conflict, B has its mappings back, and after every device has approved what waits
// and memory was edited on A, every device holds each memory once, and a device that joins
// then is offered each project, the group and each memory once.
TEST_F(ConfigSyncProjectGroups, ARejoinedDevicePublishesUnderTheVaultsIdsAndKeepsMemory) {
  const std::string vault = "rejoin";
  auto a = start("a");
  for (const char* name : {"alpha", "beta"}) {
    const std::string path = folder("a", name);
    a->call("projects.create", Json{{"path", path}});
    a->call("project.memory.set", Json{{"path", path}, {"content", std::string(name) + " notes"}});
  }
  make_group(*a, "a");
  a->call("configSync.configure", setup(vault));
  sync_ok(*a);
  const Offered everything{{{"projects", "alpha"}, 1}, {{"projects", "beta"}, 1},    {{"projects", "Pair"}, 1},
                           {{"memory", "alpha"}, 1},   {{"memory", "beta"}, 1},      {{"memory", "Pair"}, 1},
                           {{"instructions", "Pair"}, 1}};

  auto b = start("b");
  auto c = start("c");
  for (auto [host, device] : {std::pair{b.get(), "b"}, std::pair{c.get(), "c"}}) {
    host->call("configSync.configure", setup(vault));
    EXPECT_EQ(offered(sync_ok(*host)), everything);
    map_items(*host, device, *this);
    for (int round = 0; round < 2; ++round) sync_and_approve(*host);
  }
  for (int round = 0; round < 2; ++round) {
    for (HostProcess* d : {a.get(), b.get(), c.get()}) sync_and_approve(*d);
  }
  expect_converged({a.get(), b.get(), c.get()});
  const Json mappings_before = b->call("configSync.getState")["mappings"];
  ASSERT_EQ(mappings_before.size(), 3u) << mappings_before.dump();

  b->call("configSync.disconnect");
  add_skill(*a, "Ship");
  sync_ok(*a);
  sync_and_approve(*c);

  b->call("configSync.configure", setup(vault));
  Json state = sync_ok(*b);
  EXPECT_NE(state["status"], "conflict") << state.dump();
  EXPECT_EQ(offered(state), Offered{}) << state.dump();
  // The folders the vault names by the ids B gave them are mapped again.
  EXPECT_EQ(state["mappings"], mappings_before);
  const auto skills = pending_items(state, "skills");
  ASSERT_EQ(skills.size(), 1u) << state.dump();
  b->call("configSync.approve", decision(skills[0]));
  for (int round = 0; round < 3; ++round) {
    for (HostProcess* d : {b.get(), a.get(), c.get()}) sync_and_approve(*d);
  }
  expect_converged({a.get(), b.get(), c.get()});

  // An edit of A's memory reaches the rejoined device without a new mapping.
  a->call("project.memory.set", Json{{"path", folder("a", "alpha")}, {"content", "alpha notes, again"}});
  sync_ok(*a);
  state = sync_ok(*b);
  const auto memory = pending_items(state, "memory");
  ASSERT_EQ(memory.size(), 1u) << state.dump();
  EXPECT_NE(memory[0]["reason"], "mapping");
  for (int round = 0; round < 3; ++round) {
    for (HostProcess* d : {b.get(), c.get(), a.get()}) sync_and_approve(*d);
  }
  expect_converged({a.get(), b.get(), c.get()});
  for (auto [host, device] : {std::pair{a.get(), "a"}, std::pair{b.get(), "b"}, std::pair{c.get(), "c"}}) {
    SCOPED_TRACE(device);
    EXPECT_EQ(memory_text(*host, folder(device, "alpha")), "alpha notes, again");
    EXPECT_EQ(memory_text(*host, folder(device, "beta")), "beta notes");
    EXPECT_EQ(group_memory_text(*host), "## Plan\n\nship the pair");
    EXPECT_EQ(host->call("projects.list")["projects"].size(), 4u);
    EXPECT_EQ(skill_names(*host), (std::set<std::string>{"Ship"}));
  }
  EXPECT_EQ(offered_to_a_new_device("d", vault), everything);
  for (HostProcess* d : {a.get(), b.get(), c.get()}) EXPECT_EQ(d->finish(), 0) << d->stderr_text();
}

// B declines A's project but maps it and takes its instructions file, or its memory: B holds
// them as the vault's, so B's runs publish no deletion of them, A is asked nothing and keeps
// its own, and a device that joins is still offered them.
TEST_F(ConfigSyncProjectGroups, ItemsOfADeclinedProjectTakenOnTheirOwnStayInTheVault) {
  for (const std::string domain : {"instructions", "memory"}) {
    SCOPED_TRACE(domain);
    const std::string vault = "declined-" + domain;
    auto a = start(vault + "-a");
    auto b = start(vault + "-b");
    for (HostProcess* d : {a.get(), b.get()}) {
      d->call("configSync.configure", setup(vault));
      sync_ok(*d);
    }
    const std::string path = folder(vault + "-a", "alpha");
    a->call("projects.create", Json{{"path", path}});
    if (domain == "instructions") {
      std::ofstream(fs::path(path) / "AGENTS.md") << "Keep it short.";
    } else {
      a->call("project.memory.set", Json{{"path", path}, {"content", "alpha notes"}});
    }
    sync_ok(*a);

    Json state = sync_ok(*b);
    const auto projects = pending_items(state, "projects");
    ASSERT_EQ(projects.size(), 1u) << state.dump();
    state = b->call("configSync.reject", decision(projects[0]));
    const auto items = pending_items(state, domain);
    ASSERT_EQ(items.size(), 1u) << state.dump();
    const std::string own = folder(vault + "-b", "alpha");
    b->call("configSync.mapProject", Json{{"logicalId", items[0]["mappingKey"]}, {"path", own}});
    state = b->call("configSync.approve", decision(items[0]));
    EXPECT_EQ(state["pendingApprovals"], Json::array()) << state.dump();
    const Json revision = sync_ok(*a)["lastRevisionId"];
    sync_ok(*b);

    state = sync_ok(*a);
    EXPECT_EQ(state["pendingApprovals"], Json::array()) << state.dump();
    EXPECT_EQ(state["lastRevisionId"], revision) << state.dump();
    if (domain == "instructions") {
      for (const auto& dir : {path, own}) {
        std::ifstream in(fs::path(dir) / "AGENTS.md");
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), "Keep it short.") << dir;
      }
    } else {
      EXPECT_EQ(memory_text(*a, path), "alpha notes");
      EXPECT_EQ(memory_text(*b, own), "alpha notes");
    }
    EXPECT_EQ(offered_to_a_new_device(vault + "-c", vault),
              (Offered{{{"projects", "alpha"}, 1}, {{domain, "alpha"}, 1}}));
    EXPECT_EQ(a->finish(), 0) << a->stderr_text();
    EXPECT_EQ(b->finish(), 0) << b->stderr_text();
  }
}


// B maps A's project and approves it; A adds a skill, B takes it, and A restores the revision
// from before the skill. The restored project is the one B holds: B is asked only about the
// skill, never about the project again, in either mode.
TEST_F(ConfigSyncProjectGroups, ARestoreElsewhereDoesNotAskAgainForAProjectThisDeviceHolds) {
  for (const auto& [mode, restore_on_b] : {std::pair{std::string("strict"), false}, std::pair{std::string("appendOnly"), false},
                                           std::pair{std::string("strict"), true}, std::pair{std::string("appendOnly"), true}}) {
    SCOPED_TRACE(mode + (restore_on_b ? ", restored where mapped" : ", restored elsewhere"));
    const std::string tag = mode + (restore_on_b ? "-b" : "-a");
    const std::string vault = "restore-" + tag;
    Json params = setup(vault);
    params["remoteMode"] = mode;
    auto a = start("a-" + tag);
    const std::string path = folder("a-" + tag, "alpha");
    a->call("projects.create", Json{{"path", path}});
    a->call("project.memory.set", Json{{"path", path}, {"content", "alpha notes"}});
    a->call("configSync.configure", params);
    const std::string first = sync_ok(*a)["lastRevisionId"];

    auto b = start("b-" + tag);
    b->call("configSync.configure", params);
    sync_ok(*b);
    map_items(*b, "b-" + tag, *this);
    for (int round = 0; round < 2; ++round) sync_and_approve(*b);
    ASSERT_EQ(b->call("projects.list")["projects"].size(), 1u);
    add_skill(*a, "Later");
    sync_ok(*a);
    sync_and_approve(*b);
    ASSERT_EQ(skill_names(*b), (std::set<std::string>{"Later"}));

    HostProcess& restorer = restore_on_b ? *b : *a;
    Json state = restorer.call("configSync.restore", Json{{"acknowledgePropagation", true}, {"revisionId", first}});
    EXPECT_EQ(offered(state), Offered{}) << state.dump();
    while (!state["pendingApprovals"].empty()) {
      state = restorer.call("configSync.approve", decision(state["pendingApprovals"][0]));
    }
    for (int round = 0; round < 3; ++round) {
      for (HostProcess* d : {b.get(), a.get()}) {
        state = sync_ok(*d);
        EXPECT_EQ(offered(state), Offered{}) << round << " " << state.dump();
        while (!state["pendingApprovals"].empty()) {
          state = d->call("configSync.approve", decision(state["pendingApprovals"][0]));
        }
      }
    }
    for (HostProcess* d : {a.get(), b.get()}) {
      EXPECT_EQ(skill_names(*d), std::set<std::string>{});
      EXPECT_EQ(d->call("projects.list")["projects"].size(), 1u);
    }
    EXPECT_EQ(memory_text(*b, folder("b-" + tag, "alpha")), "alpha notes");
    EXPECT_EQ(a->finish(), 0) << a->stderr_text();
    EXPECT_EQ(b->finish(), 0) << b->stderr_text();
  }
}

// B opened the folders of A's group as projects of its own before taking the group, and approves
// the group's instructions first: they make the group over those folders, in place of a
// refusal that left the item waiting with the refusal as its reason; the group then captures
// back as the vault's, and A is asked nothing.
TEST_F(ConfigSyncProjectGroups, AGroupsInstructionsTakenFirstMakeTheGroupOnFoldersThatAreProjectsHere) {
  const std::string vault = "instructions-first";
  auto a = start("a");
  make_group(*a, "a");
  a->call("configSync.configure", setup(vault));
  const Json revision = sync_ok(*a)["lastRevisionId"];

  auto b = start("b");
  b->call("configSync.configure", setup(vault));
  sync_ok(*b);
  for (const char* half : {"pair/front", "pair/back"}) b->call("projects.create", Json{{"path", folder("b", half)}});
  map_items(*b, "b", *this);
  Json state = b->call("configSync.getState");
  const auto instructions = pending_items(state, "instructions");
  ASSERT_EQ(instructions.size(), 1u) << state.dump();
  state = b->call("configSync.approve", decision(instructions[0]));
  EXPECT_TRUE(pending_items(state, "instructions").empty()) << state.dump();
  Json groups = stored_groups(*b);
  ASSERT_EQ(groups.size(), 1u) << b->call("project.groups.list").dump();
  EXPECT_EQ(b->call("project.group.instructions.get", Json{{"groupId", groups[0]["id"]}})["content"],
            "Build both halves.");
  for (const char* domain : {"memory", "projects"}) {
    const auto items = pending_items(b->call("configSync.getState"), domain);
    ASSERT_EQ(items.size(), 1u) << domain;
    b->call("configSync.approve", decision(items[0]));
  }
  state = b->call("configSync.getState");
  EXPECT_EQ(state["pendingApprovals"], Json::array()) << state.dump();
  groups = stored_groups(*b);
  ASSERT_EQ(groups.size(), 1u) << groups.dump();
  EXPECT_EQ(groups[0]["roots"].size(), 2u);
  EXPECT_EQ(group_memory_text(*b), "## Plan\n\nship the pair");

  // B holds what the vault holds.
  EXPECT_EQ(sync_ok(*b)["lastRevisionId"], revision);
  state = sync_ok(*a);
  EXPECT_EQ(state["pendingApprovals"], Json::array()) << state.dump();
  EXPECT_EQ(state["lastRevisionId"], revision);
  EXPECT_EQ(a->finish(), 0) << a->stderr_text();
  EXPECT_EQ(b->finish(), 0) << b->stderr_text();
}

// A restores a revision from before its group, which B took: the group's memory and
// instructions go on both devices, and the group stays, as a project does, so that its folders
// never reach the vault as projects of their own; nobody is asked about a project "front" or
// "back", and a device that joins is offered the group alone.
TEST_F(ConfigSyncProjectGroups, ARestoreOfARevisionWithoutTheGroupPublishesNoProjectOfItsFolders) {
  for (const std::string mode : {"strict", "appendOnly"}) {
    SCOPED_TRACE(mode);
    const std::string vault = "restore-group-" + mode;
    Json params = setup(vault);
    params["remoteMode"] = mode;
    const std::string a_name = "a-" + mode;
    const std::string b_name = "b-" + mode;
    auto a = start(a_name);
    add_skill(*a, "Early");
    a->call("configSync.configure", params);
    const std::string first = sync_ok(*a)["lastRevisionId"];
    make_group(*a, a_name);
    sync_ok(*a);

    auto b = start(b_name);
    b->call("configSync.configure", params);
    sync_ok(*b);
    map_items(*b, b_name, *this);
    for (int round = 0; round < 2; ++round) sync_and_approve(*b);
    ASSERT_EQ(stored_groups(*b).size(), 1u);

    Json state = a->call("configSync.restore", Json{{"acknowledgePropagation", true}, {"revisionId", first}});
    // The removals of A's own group items wait for a mapping of the group here too.
    map_items(*a, a_name, *this);
    state = a->call("configSync.getState");
    for (int left = 8; left > 0 && !state["pendingApprovals"].empty(); --left) {
      state = a->call("configSync.approve", decision(state["pendingApprovals"][0]));
    }
    EXPECT_EQ(state["pendingApprovals"], Json::array()) << state.dump();
    const Offered none_of_the_halves{};
    for (int round = 0; round < 3; ++round) {
      for (auto [d, device] : {std::pair{b.get(), b_name}, std::pair{a.get(), a_name}}) {
        state = sync_ok(*d);
        Offered halves;
        for (const auto& [key, count] : offered(state)) {
          if (key.second != "Pair") halves[key] = count;
        }
        EXPECT_EQ(halves, none_of_the_halves) << round << " " << state.dump();
        map_items(*d, device, *this);
        sync_and_approve(*d);
      }
    }
    expect_converged({a.get(), b.get()});
    for (auto [host, device] : {std::pair{a.get(), a_name}, std::pair{b.get(), b_name}}) {
      SCOPED_TRACE(device);
      const Json groups = stored_groups(*host);
      ASSERT_EQ(groups.size(), 1u) << groups.dump();
      EXPECT_EQ(group_memory_text(*host), "");
      EXPECT_EQ(host->call("project.group.instructions.get", Json{{"groupId", groups[0]["id"]}})["content"], "");
      EXPECT_EQ(host->call("projects.list")["projects"].size(), 2u);
      EXPECT_EQ(skill_names(*host), (std::set<std::string>{"Early"}));
    }
    EXPECT_EQ(offered_to_a_new_device("c-" + mode, vault, mode), (Offered{{{"projects", "Pair"}, 1}}));
    EXPECT_EQ(a->finish(), 0) << a->stderr_text();
    EXPECT_EQ(b->finish(), 0) << b->stderr_text();
  }
}

// A's group had memory and A took out every entry (before its first run with the group, or
// after publishing it); A then restores a revision from before the group. A holds no memory of
// it, so nothing of the group's memory is asked, in either mode; the group stays without memory
// and a device that joins is offered the group alone.
TEST_F(ConfigSyncProjectGroups, ARestoreAsksNothingOfAGroupMemoryWithoutEntries) {
  for (const std::string mode : {"strict", "appendOnly"}) {
    for (const bool published : {false, true}) {
      SCOPED_TRACE(mode + (published ? ", emptied after publishing" : ", emptied before publishing"));
      const std::string tag = mode + (published ? "-p" : "-u");
      const std::string vault = "restore-empty-memory-" + tag;
      Json params = setup(vault);
      params["remoteMode"] = mode;
      const std::string name = "a-" + tag;
      auto a = start(name);
      add_skill(*a, "Early");
      a->call("configSync.configure", params);
      const std::string first = sync_ok(*a)["lastRevisionId"];
      add_skill(*a, "Later");
      sync_ok(*a);
      const Json group = a->call("project.group.create",
                                 Json{{"name", "Pair"},
                                      {"folders", {folder(name, "pair/front"), folder(name, "pair/back")}}})["group"];
      a->call("project.group.memory.set",
              Json{{"groupId", group["id"]},
                   {"entries", Json::array({Json{{"id", "1"}, {"title", "Plan"}, {"content", "ship the pair"}}})}});
      if (published) sync_ok(*a);
      a->call("project.group.memory.set", Json{{"groupId", group["id"]}, {"entries", Json::array()}});

      Json state = a->call("configSync.restore", Json{{"acknowledgePropagation", true}, {"revisionId", first}});
      for (const auto& item : state["pendingApprovals"]) EXPECT_NE(item["domain"], "memory") << item.dump();
      map_items(*a, name, *this);
      state = a->call("configSync.getState");
      for (int left = 8; left > 0 && !state["pendingApprovals"].empty(); --left) {
        state = a->call("configSync.approve", decision(state["pendingApprovals"][0]));
      }
      EXPECT_EQ(state["pendingApprovals"], Json::array()) << state.dump();
      state = sync_ok(*a);
      EXPECT_EQ(state["pendingApprovals"], Json::array()) << state.dump();
      ASSERT_EQ(stored_groups(*a).size(), 1u);
      EXPECT_EQ(group_memory_text(*a), "");
      EXPECT_EQ(skill_names(*a), (std::set<std::string>{"Early"}));
      EXPECT_EQ(offered_to_a_new_device("c-" + tag, vault, mode), (Offered{{{"projects", "Pair"}, 1}}));
      EXPECT_EQ(a->finish(), 0) << a->stderr_text();
    }
  }
}

// A gives its group instructions and, before A publishes them, B restores a revision from
// before the group. A's run publishes the instructions beside the restore's marker of the group,
// which A keeps. B maps the group and approves the instructions: B makes the group under the
// id the marker names, the one A publishes it under again, so both end with one group, the same
// entities, and no run after that publishes anything.
TEST_F(ConfigSyncProjectGroups, InstructionsTakenBesideARestoredAwayGroupMakeItUnderTheVaultsId) {
  for (const std::string mode : {"strict", "appendOnly"}) {
    SCOPED_TRACE(mode);
    const std::string vault = "restored-away-" + mode;
    Json params = setup(vault);
    params["remoteMode"] = mode;
    const std::string a_name = "away-a-" + mode;
    const std::string b_name = "away-b-" + mode;
    auto a = start(a_name);
    add_skill(*a, "Early");
    a->call("configSync.configure", params);
    const std::string first = sync_ok(*a)["lastRevisionId"];
    const Json group = a->call("project.group.create", Json{{"name", "Pair"},
                                                            {"folders", {folder(a_name, "pair/front"),
                                                                         folder(a_name, "pair/back")}}})["group"];
    a->call("project.group.memory.set",
            Json{{"groupId", group["id"]},
                 {"entries", Json::array({Json{{"id", "1"}, {"title", "Plan"}, {"content", "ship the pair"}}})}});
    sync_ok(*a);

    auto b = start(b_name);
    b->call("configSync.configure", params);
    sync_ok(*b);  // the group and its memory wait for a mapping here
    a->call("project.group.instructions.set", Json{{"groupId", group["id"]}, {"content", "Build both halves."}});
    Json state = b->call("configSync.restore", Json{{"acknowledgePropagation", true}, {"revisionId", first}});
    for (int left = 4; left > 0 && !state["pendingApprovals"].empty(); --left) {
      state = b->call("configSync.approve", decision(state["pendingApprovals"][0]));  // the skill
    }
    ASSERT_EQ(state["pendingApprovals"], Json::array()) << state.dump();

    // A publishes the instructions and takes the removals (its group stays); B is then asked
    // for the instructions alone.
    auto take_all = [&](HostProcess& host, const std::string& device) {
      Json now = sync_ok(host);
      map_items(host, device, *this);
      for (int left = 8; left > 0 && !now["pendingApprovals"].empty(); --left) {
        now = host.call("configSync.approve", decision(now["pendingApprovals"][0]));
      }
      EXPECT_EQ(now["pendingApprovals"], Json::array()) << now.dump();
      return now;
    };
    take_all(*a, a_name);
    EXPECT_EQ(offered(sync_ok(*b)), (Offered{{{"instructions", "Pair"}, 1}}));
    take_all(*b, b_name);
    Json groups = stored_groups(*b);
    ASSERT_EQ(groups.size(), 1u) << groups.dump();
    EXPECT_EQ(groups[0]["id"], group["id"]);
    EXPECT_EQ(b->call("project.group.instructions.get", Json{{"groupId", groups[0]["id"]}})["content"],
              "Build both halves.");

    for (int round = 0; round < 3; ++round) {
      take_all(*a, a_name);
      take_all(*b, b_name);
    }
    expect_converged({a.get(), b.get()});
    const std::string revision = a->call("configSync.getState")["lastRevisionId"];
    for (HostProcess* d : {a.get(), b.get()}) {
      groups = stored_groups(*d);
      ASSERT_EQ(groups.size(), 1u) << groups.dump();
      EXPECT_EQ(groups[0]["id"], group["id"]);
      EXPECT_EQ(group_memory_text(*d), "");
      EXPECT_EQ(d->call("project.group.instructions.get", Json{{"groupId", group["id"]}})["content"],
                "Build both halves.");
      EXPECT_EQ(sync_ok(*d)["lastRevisionId"], revision);
    }
    EXPECT_EQ(offered_to_a_new_device("away-c-" + mode, vault, mode),
              (Offered{{{"projects", "Pair"}, 1}, {{"instructions", "Pair"}, 1}}));
    EXPECT_EQ(a->finish(), 0) << a->stderr_text();
    EXPECT_EQ(b->finish(), 0) << b->stderr_text();
  }
}

}  // namespace
}  // namespace kivo::testing
