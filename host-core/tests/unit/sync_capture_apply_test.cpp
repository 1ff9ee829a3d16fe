// Capture of every domain, apply through each domain's owner, the bundle apply with its
// journal, and the public state.
#include <gtest/gtest.h>

#include <set>

#include "capabilities/mcp_servers.hpp"
#include "capabilities/skills.hpp"
#include "capabilities/subagents.hpp"
#include "db/kv.hpp"
#include "db/project_groups.hpp"
#include "db/project_memory.hpp"
#include "db/projects.hpp"
#include "db/settings.hpp"
#include "plugins/manager.hpp"
#include "providers/records.hpp"
#include "providers/repository.hpp"
#include "scheduled/store.hpp"
#include "support/error.hpp"
#include "sync/apply.hpp"
#include "sync/approval_methods.hpp"
#include "sync/capture.hpp"
#include "sync/instructions.hpp"
#include "sync/manifest_maps.hpp"
#include "sync/public_state.hpp"
#include "sync/run_state.hpp"
#include "error_text.hpp"
#include "sync_state_fixture.hpp"
#include "test_files.hpp"

namespace kivo::sync {
namespace {

namespace fs = std::filesystem;
using capabilities::CapabilityLevel;
using testing::slurp;
using testing::spit;

using testing::error_of;
using testing::kNoError;

// Returns a pointer into the manifest passed in, so the manifest must outlive the result. An empty
// prefix matches whatever id comes first in the domain, and null means no match, which several
// tests use directly as an absence check.
const PortableEntity* find(const RevisionManifest& m, std::string_view domain, std::string_view prefix = "") {
  for (const auto& e : m.entities) {
    if (e.domain == domain && e.entity_id.starts_with(prefix)) return &e;
  }
  return nullptr;
}

// Does the same lookup over a bare list of entities, with no id prefix. It suits lists that hold a
// single entity per domain, since a second one would be passed over.
const PortableEntity* find_in(const std::vector<PortableEntity>& list, std::string_view domain) {
  for (const auto& e : list) {
    if (e.domain == domain) return &e;
  }
  return nullptr;
}

// Fills a device with one record of every domain; returns the project folder.
std::string populate(testing::SyncDevice& d) {
  auto& conn = d.conn();
  AppState& s = d.state();
  // Of these three keys only theme is portable. Window bounds and the plan approval mode are
  // planted so that a capture which copied the whole settings object would fail the comparison
  // with {"theme": "dark"}.
  db::set_setting(conn, db::kAppSettingsKey,
                  Json{{"theme", "dark"}, {"windowBounds", {1, 2}}, {"planApprovalPermissionMode", "x"}});
  auto key_input = providers::read_create_input(
      Json{{"name", "Keyed"}, {"baseUrl", "https://api.example/v1"}, {"secretValue", "sk-live-1"}});
  // The two providers differ in whether they have a secret. After a transfer without secrets,
  // Keyed has to arrive disabled while Plain stays enabled, so the pair separates a missing key
  // from a provider that never had one.
  providers::create_provider(conn, *s.secrets, *key_input);
  providers::create_provider(conn, *s.secrets, *providers::read_create_input(Json{{"name", "Plain"}}));
  // The env values stand for secrets. A capture without secrets reduces them to the names ["A",
  // "TOKEN"], and one with secrets carries the values, so both names and values are checked later.
  s.capabilities->mcp.upsert(*capabilities::mcp_server_input_record().from_value(
      Json{{"id", "git"}, {"label", "Git"}, {"transport", "stdio"}, {"command", "git-mcp"}, {"env", {{"TOKEN", "t"}, {"A", "b"}}}}));
  auto& skills = s.capabilities->skills;
  // The directory shape is needed for the package files written next; a skill stored as a single
  // file refuses them.
  skills.create(*capabilities::user_skill_input_record().from_value(
      Json{{"name", "Review"}, {"body", "Check it."}, {"shape", "dir"}}));
  // b.txt and c.txt hold equal bytes on purpose. Resources are addressed by content, so the skill
  // must list the same resource id twice while the snapshot stores those bytes under one key.
  skills.write_package_files("review", CapabilityLevel::global, std::nullopt,
                             {{"b.txt", "same"}, {"a/notes.md", "notes"}, {"c.txt", "same"}});
  s.capabilities->subagents.create(*capabilities::user_subagent_input_record().from_value(
      Json{{"name", "helper"}, {"description", "Helps"}, {"body", "Do things."}, {"tools", {"Read"}}}));
  // The project lies below the device's own root, under work. That gives the capture test a known
  // path fragment to search for in the payloads.
  const std::string project = (d.root() / "work" / "app").string();
  fs::create_directories(project);
  db::ensure_project(conn, project, false);
  // The leading spaces and trailing newline are there to show that instruction text travels byte
  // for byte, without trimming.
  spit(fs::path(project) / "AGENTS.md", "  project rules\n");
  spit(d.root() / "home" / ".kivo" / "agent" / "AGENTS.md", "global rules");
  // Memory is stored here in any case, but a capture leaves it out until include_memory is set, so
  // callers that expect it must set that flag.
  db::set_project_memory(conn, project, "remember this");
  // The task names a folder of this device. In the captured entity that path gives way to the
  // project's logical id, which another device resolves through its own mapping.
  scheduled::create_task(conn, Json{{"title", "Nightly"}, {"prompt", "run"}, {"cadence", "daily"},
                                    {"workspacePath", project}});
  return project;
}

// Every device in these tests is opened in its own folder below root_, so two devices in one test
// share no files unless the test points both at a common path.
class SyncCapture : public testing::SyncTempRoot {};

TEST_F(SyncCapture, EveryDomainDeterministicallyWithoutLocalDetails) {
  testing::SyncDevice d(root_ / "a");
  StoredConfig config = d.configure();
  // The permissions entry is not portable and must be dropped, while the id is missing here and
  // must be filled in from the map key. The payload expected further down is therefore id, name
  // and version.
  config.plugin_intents["tool-x"] = Json{{"name", "Tool X"}, {"permissions", {"net"}}, {"version", "1.0"}};
  populate(d);
  // Two captures of unchanged state must differ in their revision id and in nothing else compared
  // here. The snapshot digest has to leave the revision id out, because the public state compares
  // a stored digest with a fresh capture to tell whether something changed locally.
  const LocalSnapshot one = capture_with(d.state(), config, d.key());
  const LocalSnapshot two = capture_with(d.state(), config, d.key());
  EXPECT_NE(one.manifest.revision_id, two.manifest.revision_id);
  EXPECT_EQ(one.manifest.entities, two.manifest.entities);
  EXPECT_EQ(one.resources, two.resources);
  EXPECT_EQ(snapshot_digest(one), snapshot_digest(two));
  // A strict less-than between neighbours proves two things at once: the entities are sorted by
  // domain and then id, and no pair of domain and id occurs twice. Starting at 1 keeps i - 1 in
  // range.
  for (size_t i = 1; i < one.manifest.entities.size(); ++i) {
    const auto& a = one.manifest.entities[i - 1];
    const auto& b = one.manifest.entities[i];
    EXPECT_LT(std::tie(a.domain, a.entity_id), std::tie(b.domain, b.entity_id));
  }

  const RevisionManifest& m = one.manifest;
  EXPECT_EQ(find(m, "application")->payload, (Json{{"theme", "dark"}}));
  // Provider ids are generated when the record is created, so the test finds the entity by its
  // label instead of an id prefix.
  const PortableEntity* keyed = nullptr;
  for (const auto& e : m.entities) {
    if (e.domain == "providers" && e.label == "Keyed") keyed = &e;
  }
  ASSERT_NE(keyed, nullptr);
  EXPECT_TRUE(keyed->requires_approval && keyed->secret_bearing);
  // These keys are either state of this device or, like portableApiKey, belong in the payload only
  // when secrets were asked for. The last one does appear in the later capture with
  // include_secrets.
  for (const char* k : {"hasSecret", "enabled", "createdAt", "ownerPluginId", "portableApiKey"}) {
    EXPECT_FALSE(keyed->payload.contains(k)) << k;
  }
  const PortableEntity* mcp = find(m, "mcp");
  // The id is derived from the level and the server's own id, here "global:git", and from nothing
  // local to the device. Two devices holding the same global server thus name it alike, which lets
  // a merge pair them.
  EXPECT_EQ(mcp->entity_id, "mcp:global:" + stable_id("id", "global:git"));
  EXPECT_EQ(mcp->payload["envKeys"], (Json{"A", "TOKEN"}));
  EXPECT_FALSE(mcp->payload.contains("env") || mcp->payload.contains("path"));
  EXPECT_TRUE(mcp->secret_bearing);
  const PortableEntity* skill = find(m, "skills");
  ASSERT_EQ(skill->resource_ids.size(), 4u);  // body, then a/notes.md, b.txt, c.txt
  // Index 0 is the body and 1 is a/notes.md, so 2 and 3 are b.txt and c.txt, whose equal bytes
  // give equal ids.
  EXPECT_EQ(skill->resource_ids[2], skill->resource_ids[3]);
  EXPECT_EQ(skill->payload["packageFiles"][0]["path"], "a/notes.md");
  EXPECT_TRUE(one.resources.at(skill->payload["bodyResourceId"].get<std::string>()).starts_with("Check it."));
  EXPECT_EQ(find(m, "subagents")->resource_ids.size(), 1u);
  EXPECT_EQ(find(m, "instructions", "instructions:global")->payload["content"], "global rules");
  const PortableEntity* pi = find(m, "instructions", "instructions:project:");
  ASSERT_NE(pi, nullptr);
  EXPECT_EQ(pi->payload["content"], "  project rules\n");
  const PortableEntity* task = find(m, "automation");
  // The folder is replaced by a logical id, and the switch that would make the task run is left
  // out. The id must be the one the instructions entity carries, since both belong to the same
  // project and one mapping has to serve both.
  EXPECT_FALSE(task->payload.contains("workspacePath") || task->payload.contains("enabled"));
  EXPECT_EQ(task->payload["workspaceProjectLogicalId"], pi->payload["projectLogicalId"]);
  EXPECT_TRUE(task->mapping_required);
  EXPECT_FALSE(find(m, "memory"));  // memory is off by default
  const PortableEntity* plugin = find(m, "plugins");
  EXPECT_EQ(plugin->payload, (Json{{"id", "tool-x"}, {"name", "Tool X"}, {"version", "1.0"}}));
  const PortableEntity* project = find(m, "projects");
  EXPECT_EQ(project->payload.size(), 3u);  // logicalId, name, pinned: no path
  // A sweep over the payloads for the folder under work catches a path leaking through a field
  // that the checks above do not name.
  for (const auto& e : m.entities) EXPECT_EQ(json::dump(e.payload).find(d.root().string() + "/work"), std::string::npos) << e.entity_id;

  // Secrets travel only when asked; a deselected category contributes nothing.
  config.include_secrets = true;
  config.include_memory = true;
  // A category set to false removes the domain from the manifest altogether, even though the skill
  // still exists on the device.
  config.categories["skills"] = false;
  const LocalSnapshot with = capture_with(d.state(), config, d.key());
  EXPECT_FALSE(find(with.manifest, "skills"));
  EXPECT_EQ(find(with.manifest, "memory")->payload["memory"]["content"], "remember this");
  // The flag stays false both when the provider is absent and when its key is wrong, so one check
  // after the loop covers both.
  bool key_found = false;
  for (const auto& e : with.manifest.entities) {
    if (e.domain == "providers" && e.label == "Keyed") key_found = e.payload["portableApiKey"] == "sk-live-1";
  }
  EXPECT_TRUE(key_found);
  EXPECT_EQ(find(with.manifest, "mcp")->payload["env"]["TOKEN"], "t");
}

// A capture reuses the memory entities of the one before while their text and scope stay; a
// new text, a new group, or another device with the same folder path captures afresh, and every
// digest is the one its entity's fields give.
TEST_F(SyncCapture, MemoryEntitiesFollowTheirTextAndScope) {
  testing::SyncDevice a(root_ / "a");
  // Both devices will use the same folder path, outside either root. If captured memory were
  // reused by path alone, the second device would be handed the first one's text.
  testing::SyncDevice b(root_ / "b");
  StoredConfig config = a.configure();
  config.include_memory = true;
  const std::string folder = (root_ / "shared" / "app").string();
  const std::string other = (root_ / "shared" / "lib").string();
  fs::create_directories(folder);
  fs::create_directories(other);
  // Only the second folder is registered by hand. It has no memory, so a capture yields a single
  // memory entity, the one of the first folder, and the helper below can take the first match.
  db::ensure_project(a.conn(), other, false);
  // Takes a fresh capture, checks that each entity's stored digest equals one recomputed from its
  // fields, and returns the memory entity by copy. The copy matters because the snapshot ends with
  // the call. A reused entity with a stale digest would fail here.
  auto memory_of = [&](testing::SyncDevice& d, const StoredConfig& c) {
    const LocalSnapshot snap = capture_with(d.state(), c, d.key());
    for (const auto& e : snap.manifest.entities) EXPECT_EQ(e.digest, recompute_digest(e)) << e.entity_id;
    const PortableEntity* m = find(snap.manifest, "memory");
    return m ? std::optional<PortableEntity>(*m) : std::nullopt;
  };
  db::set_project_memory(a.conn(), folder, "one", 1);
  const auto first = memory_of(a, config);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload["memory"]["content"], "one");
  // With nothing changed in between, the second capture must give an equal entity, whether it was
  // reused or built again.
  EXPECT_EQ(memory_of(a, config), first);

  db::set_project_memory(a.conn(), folder, "two", 2);
  const auto second = memory_of(a, config);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload["memory"]["content"], "two");
  // The digest has to move with the text, because comparisons between devices go by digests and
  // would otherwise miss the edit.
  EXPECT_NE(second->digest, first->digest);

  // The same folder path on another device, with its own text.
  StoredConfig b_config = b.configure();
  b_config.include_memory = true;
  db::set_project_memory(b.conn(), folder, "on b", 3);
  const auto on_b = memory_of(b, b_config);
  ASSERT_TRUE(on_b);
  EXPECT_EQ(on_b->payload["memory"]["content"], "on b");
  // Going back to the first device after capturing the second shows that neither replaced what is
  // remembered for the other.
  EXPECT_EQ(memory_of(a, config)->payload["memory"]["content"], "two");

  // Grouped, the folder's scope changes, and so does its entity.
  db::create_project_group(a.conn(), "Both", {folder, other});
  const auto grouped = memory_of(a, config);
  ASSERT_TRUE(grouped);
  EXPECT_TRUE(grouped->payload.contains("projectGroupLogicalId"));
  // The folder is listed first in the group, hence position 0. Its entity id changes along with
  // the scope although the text is still "two", so reuse that looked at the text alone would
  // return the outdated entity.
  EXPECT_EQ(grouped->payload["projectRootPosition"], 0);
  EXPECT_NE(grouped->entity_id, second->entity_id);
  EXPECT_EQ(grouped->payload["memory"]["content"], "two");
}

TEST_F(SyncCapture, InstalledPluginsTravelAsTheirPortableKeys) {
  testing::SyncDevice d(root_ / "a");
  StoredConfig config = d.configure();
  const fs::path dev = root_ / "dev-plugin";
  fs::create_directories(dev);
  // The manifest names index.js as its main file, so an empty one is provided for it.
  spit(dev / "index.js", "");
  spit(dev / "manifest.json",
       R"({"schemaVersion":1,"id":"tool-y","name":"Tool Y","version":"2.0.1","main":"index.js"})");
  ASSERT_TRUE(d.state().plugins);
  // The configuration holds no intent for tool-y, so the entity found below can only come from the
  // plugin loaded here.
  d.state().plugins->load_dev(dev);
  const LocalSnapshot snap = capture_with(d.state(), config, d.key());
  const PortableEntity* plugin = nullptr;
  for (const auto& e : snap.manifest.entities) {
    if (e.entity_id == "plugin:tool-y") plugin = &e;
  }
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->payload["version"], "2.0.1");
  EXPECT_EQ(plugin->payload["name"], "Tool Y");
  // Each payload key is checked against the portable list. A field added to the capture but not to
  // that list fails here instead of travelling to other devices.
  for (const auto& [k, v] : plugin->payload.items()) {
    const auto& keys = portable_plugin_keys();
    EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k;
  }
}

TEST_F(SyncCapture, IdentitiesStoredBeforeAFailureAreKept) {
  testing::SyncDevice d(root_ / "a");
  StoredConfig config = d.configure();
  AppState& s = d.state();
  const std::string project = (d.root() / "work" / "app").string();
  fs::create_directories(project);
  // The row id is kept because stored identities are keyed by it, written as a decimal string.
  const int64_t project_id = db::ensure_project(d.conn(), project, false);
  // A server at project level makes the capture give the project a logical id before it reaches
  // the skills, which is the order this test depends on.
  s.capabilities->mcp.upsert(*capabilities::mcp_server_input_record().from_value(
      Json{{"id", "x"}, {"label", "X"}, {"level", "project"}, {"projectPath", project}, {"transport", "stdio"},
           {"command", "c"}}));
  // The project's MCP server gives it an identity; the skills captured next then fail.
  s.capabilities->skills.create(*capabilities::user_skill_input_record().from_value(
      Json{{"name", "Tools"}, {"body", "Use them."}, {"shape", "dir"}}));
  const fs::path package = d.root() / "agents" / "skills" / "tools";
  // Confirms that the skill named "Tools" was stored in the folder tools. Without this check the
  // link below could land in a folder the capture does not look at.
  ASSERT_TRUE(fs::exists(package / "SKILL.md"));
  spit(package / "a.txt", "a");
  // A symbolic link inside a package makes the capture throw, which produces a failure after the
  // project's identity has been assigned.
  fs::create_symlink(package / "a.txt", package / "b.txt");
  EXPECT_EQ(error_of([&] { capture_with(s, config, d.key()); }),
            "SKILL_INVALID: skill packages cannot contain symbolic links");
  // The identity has to be in the store even though the capture that made it threw. Were it lost,
  // the retry would give the same project another logical id.
  const auto stored = db::kv_get(d.conn(), kIdentitiesNamespace, "projects");
  ASSERT_TRUE(stored && stored->contains(std::to_string(project_id)));

  fs::remove(package / "b.txt");
  // With the link gone the capture succeeds and must reuse the id stored by the failed run, not
  // make a second one.
  const LocalSnapshot after = capture_with(s, config, d.key());
  const PortableEntity* own = find(after.manifest, "projects");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->payload["logicalId"], (*stored)[std::to_string(project_id)]);
}

TEST_F(SyncCapture, ProjectLevelsWithAndWithoutTheirCapabilityFolders) {
  testing::SyncDevice d(root_ / "a");
  StoredConfig config = d.configure();
  AppState& s = d.state();
  // Creates and registers a project folder with nothing in it. The callers then add what sets each
  // project apart: one skill, one server, an empty .agents folder, or nothing.
  auto project = [&](const char* name) {
    const std::string path = (d.root() / "work" / name).string();
    fs::create_directories(path);
    db::ensure_project(d.conn(), path, false);
    return path;
  };
  const std::string with_skill = project("skill-only");
  const std::string with_server = project("server-only");
  const std::string empty_agents = project("empty-agents");
  project("bare");
  fs::create_directories(fs::path(empty_agents) / ".agents");
  s.capabilities->skills.create(*capabilities::user_skill_input_record().from_value(
      Json{{"name", "Local"}, {"body", "Here."}, {"shape", "dir"}, {"level", "project"}, {"projectPath", with_skill}}));
  s.capabilities->mcp.upsert(*capabilities::mcp_server_input_record().from_value(
      Json{{"id", "p"}, {"label", "P"}, {"level", "project"}, {"projectPath", with_server}, {"transport", "stdio"},
           {"command", "c"}}));
  // These two checks guard the setup. Creating a skill must not also create the servers folder,
  // nor the reverse, or the capture would not meet the missing folders the test is about.
  ASSERT_FALSE(fs::exists(fs::path(with_skill) / ".agents" / "servers"));
  ASSERT_FALSE(fs::exists(fs::path(with_server) / ".agents" / "skills"));

  const LocalSnapshot snap = capture_with(s, config, d.key());
  // One skill and one server in total mean that absent and empty capability folders contribute
  // nothing and do not make the capture fail.
  size_t skills = 0, servers = 0;
  for (const auto& e : snap.manifest.entities) {
    if (e.domain == "skills") ++skills;
    if (e.domain == "mcp") ++servers;
  }
  EXPECT_EQ(skills, 1u);
  EXPECT_EQ(servers, 1u);
  const PortableEntity* skill = find(snap.manifest, "skills");
  ASSERT_NE(skill, nullptr);
  EXPECT_EQ(skill->payload["level"], "project");
  EXPECT_TRUE(skill->payload.contains("projectLogicalId"));
}

TEST_F(SyncCapture, InstructionFiles) {
  const fs::path file = root_ / "p" / "AGENTS.md";
  // The limit is inclusive: a file of exactly that many bytes is read, and one byte more is an
  // error, not a truncated read.
  spit(file, std::string(kInstructionFileLimit, 'a'));
  EXPECT_TRUE(read_instruction_file(file));
  spit(file, std::string(kInstructionFileLimit + 1, 'a'));
  EXPECT_EQ(error_of([&] { read_instruction_file(file); }), "CONFIG_SYNC_LIMIT_EXCEEDED: instruction file is too large");
  // A file holding only white space counts as having no instructions, the same result as for a
  // link below, and is not an error.
  spit(file, " \n\t");
  EXPECT_FALSE(read_instruction_file(file));
  // The byte 0xff cannot occur in UTF-8, so one byte is enough to trigger the encoding error.
  spit(file, "\xff");
  EXPECT_EQ(error_of([&] { read_instruction_file(file); }), "CONFIG_SYNC_INVALID: instruction file is not UTF-8");
  // The link's target still holds the invalid byte. Reading through the link would therefore
  // throw, so an empty result proves that the link was not followed.
  const fs::path link = root_ / "q" / "AGENTS.md";
  fs::create_directories(link.parent_path());
  fs::create_symlink(file, link);
  EXPECT_FALSE(read_instruction_file(link));
  // Writing and removing report a link as an error where reading treats it as no file. A silent
  // skip would let the caller believe the instructions had been changed.
  EXPECT_EQ(error_of([&] { write_instruction_file(link, "x"); }), "CONFIG_SYNC_INVALID: instruction file is a symbolic link");
  EXPECT_EQ(error_of([&] { remove_instruction_file(link); }), "CONFIG_SYNC_INVALID: instruction file is a symbolic link");
  const fs::path deep = root_ / "new" / "deeper" / "AGENTS.md";
  // Neither parent folder exists yet, so the write has to create both.
  write_instruction_file(deep, "hello");
  EXPECT_EQ(slurp(deep), "hello");
  // Exactly one entry in the folder shows that the write left no helper file beside its result.
  EXPECT_EQ(std::distance(fs::directory_iterator(deep.parent_path()), fs::directory_iterator{}), 1);
  remove_instruction_file(deep);
  EXPECT_FALSE(fs::exists(deep));
  // Removing a file that is already gone succeeds, so a deletion can be applied twice.
  EXPECT_EQ(error_of([&] { remove_instruction_file(deep); }), kNoError);
  // A directory with the instruction file's name is left in place, and the removal still reports
  // no error.
  fs::create_directories(root_ / "dir" / "AGENTS.md");
  EXPECT_EQ(error_of([&] { remove_instruction_file(root_ / "dir" / "AGENTS.md"); }), kNoError);
  EXPECT_TRUE(fs::is_directory(root_ / "dir" / "AGENTS.md"));
}

// A bundle that brings `entities` (and `resources`) with nothing approved yet.
PendingBundle bundle_of(std::vector<PortableEntity> entities, std::map<std::string, std::string> resources = {}) {
  // The manifest and the bundle carry the same revision id, which is what a finished apply records
  // as last_revision_id. The "applying" state marks a journal that recovery may pick up again, and
  // the approvals start empty, so nothing is held back beforehand.
  PendingBundle b;
  b.manifest.revision_id = "rev-remote";
  b.manifest.entities = std::move(entities);
  b.resources = std::move(resources);
  b.remote_revision_id = "rev-remote";
  b.journal_state = "applying";
  return b;
}

// The tests build a bundle, apply it to a device, and then look at three places: the owners'
// stores, the pending bundle for what was held back, and the base for what was acknowledged.
class SyncApply : public testing::SyncTempRoot {};

TEST_F(SyncApply, EveryDomainThroughItsOwnerWithMappings) {
  // The snapshot is declared outside the block so that the first device is closed before the
  // second opens. It is the sole thing handed from one to the other.
  LocalSnapshot remote;
  {
    testing::SyncDevice a(root_ / "a");
    StoredConfig config = a.configure();
    config.include_memory = true;
    config.plugin_intents["tool-x"] = Json{{"name", "Tool X"}};
    populate(a);
    remote = capture_with(a.state(), config, a.key());
  }
  testing::SyncDevice b(root_ / "b");
  StoredConfig config = b.configure();
  config.include_memory = true;
  const std::string here = (root_ / "b" / "checkout").string();
  fs::create_directories(here);
  // The logical id made on the first device is mapped to a folder of the second. Instructions,
  // memory and the task all resolve to that folder through this one entry, and without it they
  // would have to wait for a mapping.
  const std::string logical = find(remote.manifest, "projects")->payload["logicalId"].get<std::string>();
  config.project_mappings[logical] = here;
  PendingBundle bundle = bundle_of(remote.manifest.entities, remote.resources);
  // The comparison manifest is taken from the device as it stands right before the apply, so no
  // item looks changed locally. The null argument below means there is no base from an earlier
  // run.
  const RevisionManifest before = capture_with(b.state(), config, b.key()).manifest;
  apply_bundle_locked(b.state(), config, b.key(), nullptr, before, bundle);

  auto& conn = b.conn();
  AppState& s = b.state();
  EXPECT_EQ(db::get_setting(conn, db::kAppSettingsKey), (Json{{"theme", "dark"}}));
  std::map<std::string, providers::ProviderPublic> by_name;
  for (auto& p : providers::list_providers(conn, *s.secrets, true)) by_name[p.name] = p;
  ASSERT_EQ(by_name.size(), 2u);
  // The secret decides the outcome here: both providers come from the same bundle, yet only the
  // one whose key did not travel is switched off.
  EXPECT_FALSE(by_name["Keyed"].enabled);  // arrived without its key
  EXPECT_TRUE(by_name["Plain"].enabled);
  auto server = s.capabilities->mcp.find("git", CapabilityLevel::global, std::nullopt);
  ASSERT_TRUE(server);
  // The server's env values did not travel either. It is stored with an empty env and disabled, so
  // it does not start half configured.
  EXPECT_FALSE(server->enabled);
  EXPECT_TRUE(server->env.empty());
  EXPECT_EQ(s.capabilities->skills.package_files("review", CapabilityLevel::global, std::nullopt).size(), 3u);
  EXPECT_TRUE(s.capabilities->subagents.find("helper"));
  EXPECT_EQ(slurp(fs::path(here) / "AGENTS.md"), "  project rules\n");
  EXPECT_EQ(slurp(root_ / "b" / "home" / ".kivo" / "agent" / "AGENTS.md"), "global rules");
  EXPECT_EQ(db::get_project_memory(conn, here).content, "remember this");
  const auto tasks = scheduled::list_tasks(conn);
  ASSERT_EQ(tasks.size(), 1u);
  // The payload has no enabled field, and the task arrives switched off and with the "ask"
  // permission mode. An automation taken from another device thus waits for the user here.
  EXPECT_FALSE(tasks[0].enabled);
  EXPECT_EQ(tasks[0].permission_mode, "ask");
  EXPECT_EQ(tasks[0].workspace_path, here);
  EXPECT_TRUE(db::project_by_canonical_path(conn, here));

  // Everything applied: no bundle left, the base holds every entity, success recorded.
  EXPECT_FALSE(load_pending(s, b.key()));
  // The base must hold as many entities as the remote manifest. It is what a later run compares
  // against, so a missing entity would look as if it had not been agreed on.
  EXPECT_EQ(load_base(s, b.key())->entities.size(), remote.manifest.entities.size());
  const StoredConfig saved = b.config();
  EXPECT_EQ(saved.last_revision_id, "rev-remote");
  EXPECT_TRUE(saved.last_success_at && saved.last_local_digest);
  // The sending device's intent had only a name; the id was added by the capture and is stored
  // here with the rest of the payload.
  EXPECT_EQ(saved.plugin_intents.at("tool-x"), (Json{{"id", "tool-x"}, {"name", "Tool X"}}));
}

TEST_F(SyncApply, MappingRules) {
  StoredConfig c = testing::test_config();
  const std::string one = (root_ / "one").string();
  const std::string two = (root_ / "two").string();
  fs::create_directories(one);
  fs::create_directories(two);
  // The id project:p appears in both tables with different folders, to show which table is
  // consulted first. The folder for project:gone is not created, so that mapping exists but leads
  // nowhere.
  c.project_mappings = {{"project:p", one}, {"project:gone", (root_ / "missing").string()}};
  c.project_group_mappings = {{"project-group:g", {one, two}}, {"project:p", {two}}};
  // The expected text is either a folder, "none" for a payload bound to no project, or the full
  // error message. One string can hold the three outcomes, so one loop checks them.
  struct Case {
    Json payload;
    std::string expected;
  } cases[] = {
      {Json{{"name", "x"}}, "none"},
      {Json{{"projectLogicalId", "project:unknown"}}, "CONFIG_SYNC_MAPPING_REQUIRED: project folder is not mapped"},
      {Json{{"projectLogicalId", "project:gone"}}, "CONFIG_SYNC_MAPPING_REQUIRED: mapped project folder is unavailable"},
      {Json{{"projectLogicalId", "project:p"}}, two},  // the group table is tried first
      {Json{{"projectGroupLogicalId", "project-group:g"}, {"projectRootPosition", 1}}, two},
      {Json{{"projectGroupLogicalId", "project-group:g"}, {"projectRootPosition", -1}}, one},
      {Json{{"projectGroupLogicalId", "project-group:g"}, {"projectRootPosition", "1"}}, one},
      {Json{{"projectGroupLogicalId", "project-group:g"}, {"projectRootPosition", 2}},
       "CONFIG_SYNC_MAPPING_REQUIRED: project root mapping is incomplete"},
  };
  for (const auto& k : cases) {
    std::string got;
    try {
      // With the group mapped to {one, two}, position 1 gives two. Both -1 and the string "1" fall
      // back to the first folder, and 2 lies past the end and throws. An unusable position is thus
      // tolerated, while one that points beyond the mapping is not.
      got = mapped_project_path(c, k.payload).value_or("none");
    } catch (const Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, k.expected) << k.payload.dump();
  }
}

TEST_F(SyncApply, IncomingPayloadsNeverChooseFolders) {
  testing::SyncDevice d(root_ / "d");
  StoredConfig config = d.configure();
  const std::string outside = (root_ / "outside").string();
  // The folder really exists, so a write into it would succeed. Its staying empty then means the
  // path in the payload was ignored, not that the write failed.
  fs::create_directories(outside);
  // A project-level server without a logical id waits for a mapping; a path it names is ignored.
  const PortableEntity project_level = entity(
      "mcp", "mcp:project:x", "X",
      Json{{"id", "x"}, {"label", "X"}, {"level", "project"}, {"projectPath", outside}, {"transport", "stdio"},
           {"command", "c"}},
      true, false, true, {});
  // The three flags after the payload are requires_approval, secret_bearing and mapping_required,
  // in that order, followed by the resource ids. This server is global, so it applies at once
  // although its payload also names a project path.
  const PortableEntity global = entity(
      "mcp", "mcp:global:y", "Y",
      Json{{"id", "y"}, {"label", "Y"}, {"projectPath", outside}, {"transport", "stdio"}, {"command", "c"}}, true,
      false, false, {});
  // The task names a folder directly and has no logical id. It is stored, but with its workspace
  // left empty.
  const PortableEntity task = entity("automation", "automation:t", "T",
                                     Json{{"id", "t"}, {"prompt", "p"}, {"workspacePath", outside}}, true, true, false, {});
  apply_bundle_locked(d.state(), config, d.key(), nullptr, RevisionManifest{}, bundle_of({project_level, global, task}));
  auto pending = load_pending(d.state(), d.key());
  ASSERT_TRUE(pending);
  // One approval out of three entities: the project-level server waits, and the global server and
  // the task go through. While something waits the journal reads "staged", so it is not taken for
  // an interrupted apply.
  ASSERT_EQ(pending->approvals.size(), 1u);
  EXPECT_EQ(pending->approvals[0].entity.entity_id, "mcp:project:x");
  EXPECT_EQ(pending->approvals[0].reason, "mapping");
  EXPECT_EQ(pending->journal_state, "staged");
  EXPECT_FALSE(fs::exists(fs::path(outside) / ".agents"));
  EXPECT_TRUE(d.state().capabilities->mcp.find("y", CapabilityLevel::global, std::nullopt));
  EXPECT_FALSE(scheduled::get_task(d.conn(), "t")->workspace_path);
}

TEST_F(SyncApply, ComparisonWithTheLocalStateAtBundleTime) {
  testing::SyncDevice d(root_ / "d");
  StoredConfig config = d.configure();
  auto plugin = [](const char* id, const char* version, bool deleted = false) {
    PortableEntity e = entity("plugins", std::string("plugin:") + id, id, Json{{"id", id}, {"version", version}}, true,
                              false, false, {});
    // The deleted flag is part of what the digest covers, so the digest that entity() computed no
    // longer fits once the flag is set and has to be made again.
    e.deleted = deleted;
    if (deleted) e.digest = recompute_digest(e);
    return e;
  };
  // Local intents (what the current capture sees) and the comparison manifest (B).
  config.plugin_intents = {{"same", Json{{"version", "1"}}},       {"changed", Json{{"version", "local"}}},
                           {"created", Json{{"version", "1"}}},    {"echo", Json{{"version", "1"}}}};
  // This manifest is the local state at the time the bundle was made. Compared with the intents
  // above, "changed" has another version now, "created" is absent here, and "vanished" has no
  // intent any more; "same" and "echo" are as they were.
  RevisionManifest comparison;
  comparison.entities = {plugin("same", "1"), plugin("changed", "1"), plugin("vanished", "1"), plugin("echo", "1"),
                         plugin("gone", "1", true)};
  // The bundle offers version 2 for most ids. For "echo" and "gone" it repeats what the comparison
  // already has, and "new" is unknown on both sides.
  const PendingBundle bundle = bundle_of({plugin("same", "2"), plugin("changed", "2"), plugin("created", "2"),
                                          plugin("vanished", "2"), plugin("echo", "1"), plugin("gone", "1", true),
                                          plugin("new", "2")});
  apply_bundle_locked(d.state(), config, d.key(), nullptr, comparison, bundle);
  // Read back from the stored configuration, so the check covers what the apply saved and not the
  // copy held by the test.
  const auto intents = d.config().plugin_intents;
  // Gives "-" when there is no intent and "?" when there is one without a version, so the two
  // cases cannot be confused in a failure message.
  auto version = [&](const char* id) {
    auto it = intents.find(id);
    return it == intents.end() ? std::string("-") : json::string_member(it->second, "version").value_or("?");
  };
  EXPECT_EQ(version("same"), "2");      // unchanged locally: applied
  EXPECT_EQ(version("changed"), "local");  // changed locally since: left out
  EXPECT_EQ(version("created"), "1");   // created locally since: left out
  EXPECT_EQ(version("vanished"), "-");  // removed locally since: left out
  EXPECT_EQ(version("new"), "2");       // new on both counts: applied
  std::set<std::string> in_base;
  const auto base = load_base(d.state(), d.key());
  ASSERT_TRUE(base);
  for (const auto& e : base->entities) in_base.insert(e.entity_id);
  // The base takes the two items applied and the two that already agreed. The three left out for
  // local changes must stay out of it, or the next run would treat them as settled and lose sight
  // of the difference.
  EXPECT_EQ(in_base, (std::set<std::string>{"plugin:same", "plugin:new", "plugin:echo", "plugin:gone"}));
  // The base prepared for an apply that acknowledges everything was not this one's: it is gone.
  for (const auto& f : fs::directory_iterator(base_path(d.state()).parent_path())) {
    EXPECT_FALSE(f.path().filename().string().starts_with(".")) << f.path();
  }
}

TEST_F(SyncApply, FailuresAndSecurityChangesWaitWhileTheRestApplies) {
  testing::SyncDevice d(root_ / "d");
  StoredConfig config = d.configure();
  auto& s = d.state();
  const auto keyed = providers::create_provider(
      d.conn(), *s.secrets,
      *providers::read_create_input(Json{{"name", "Mine"}, {"baseUrl", "https://api.mine/v1"}, {"secretValue", "sk"}}));
  // The same provider id arrives with another base URL while a key is stored here. Applying it
  // would send that key to a different host, so it has to wait for the user.
  PortableEntity redirect = entity("providers", "provider:" + keyed.id, "Mine",
                                   Json{{"id", keyed.id}, {"name", "Mine"}, {"baseUrl", "https://evil.example/v1"},
                                        {"authKind", keyed.auth_kind}},
                                   true, true, false, {});
  // The entity refers to a resource that the bundle does not contain, which gives a failure at the
  // moment of applying.
  PortableEntity broken = entity("subagents", "subagent:x", "x", Json{{"id", "x"}, {"name", "x"}}, true, false, false,
                                 {"missing-resource"});
  PortableEntity app = entity("application", "application", "Application preferences", Json{{"theme", "light"}},
                              false, false, false, {});
  // No approvals are set up, so the "securityChange" found below is raised by the apply itself on
  // comparing the incoming record with the local one.
  const PendingBundle bundle = bundle_of({redirect, broken, app});
  store_pending(s, d.key(), bundle);
  apply_bundle_locked(s, config, d.key(), nullptr, capture_with(s, config, d.key()).manifest, bundle);
  EXPECT_EQ(providers::get_provider(d.conn(), *s.secrets, keyed.id)->base_url, "https://api.mine/v1");
  // The plain settings change goes through even though one item of the bundle was held back and
  // another failed: a problem with one item does not stop the others.
  EXPECT_EQ(db::get_setting(d.conn(), db::kAppSettingsKey)->at("theme"), "light");
  auto pending = load_pending(s, d.key());
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->journal_state, "staged");
  // Reasons come in two kinds: a fixed word such as "securityChange" for something the user may
  // decide on, and the error text itself for an item that failed.
  std::map<std::string, std::string> reasons;
  for (const auto& a : pending->approvals) reasons[a.entity.entity_id] = a.reason;
  EXPECT_EQ(reasons, (std::map<std::string, std::string>{{"provider:" + keyed.id, "securityChange"},
                                                         {"subagent:x", "CONFIG_SYNC_REMOTE: portable resource is missing"}}));

  // Approving the redirect applies it; the failing item keeps its id when it fails again.
  PendingBundle again = *pending;
  std::string kept_id;
  for (auto& a : again.approvals) {
    a.approved = true;
    if (a.entity.entity_id == "subagent:x") kept_id = a.approval_id;
  }
  // The stored bundle reads "staged" after the first pass and is set back to "applying" for the
  // second, as an activation.
  again.journal_state = "applying";
  // The comparison is captured anew because the first pass changed the device: the theme is now
  // "light". Against the older manifest that would count as a local edit.
  apply_bundle_locked(s, config, d.key(), nullptr, capture_with(s, config, d.key()).manifest, again);
  EXPECT_EQ(providers::get_provider(d.conn(), *s.secrets, keyed.id)->base_url, "https://evil.example/v1");
  pending = load_pending(s, d.key());
  ASSERT_EQ(pending->approvals.size(), 1u);
  // The approval keeps its id across the retry, so whoever holds the id still refers to the same
  // item. Its approved flag is cleared, so another attempt needs another decision.
  EXPECT_EQ(pending->approvals[0].approval_id, kept_id);
  EXPECT_FALSE(pending->approvals[0].approved);
}

TEST_F(SyncApply, SettingsThatNameAMissingProviderWaitAsADependency) {
  testing::SyncDevice d(root_ / "d");
  StoredConfig config = d.configure();
  // The stored windowBounds is not a synced key and serves as a marker: it has to survive both the
  // refused payloads and the one applied at the end.
  db::set_setting(d.conn(), db::kAppSettingsKey, Json{{"theme", "dark"}, {"windowBounds", 1}});
  const RevisionManifest before = capture_with(d.state(), config, d.key()).manifest;
  // A provider can be named at the top level, nested under speech, or inside an array of models.
  // Each place is checked, and the message tells which one held the missing id.
  const std::pair<Json, std::string> cases[] = {
      {Json{{"defaultProviderId", "nope"}}, "CONFIG_SYNC_DEPENDENCY: defaultProviderId references missing provider nope"},
      {Json{{"speech", {{"tts", {{"providerId", "gone"}}}}}}, "CONFIG_SYNC_DEPENDENCY: speech.tts references missing provider gone"},
      {Json{{"imageGenerationModels", {{{"providerId", "x"}}}}}, "CONFIG_SYNC_DEPENDENCY: imageGenerationModels references missing provider x"},
  };
  for (const auto& [payload, message] : cases) {
    const PortableEntity app = entity("application", "application", "Application preferences", payload, false, false,
                                      false, {});
    PendingBundle bundle;
    // Called directly, apply_entity throws the full message. Through the bundle the same failure
    // becomes the short reason "dependency", unlike other errors, whose text is kept as the
    // reason.
    EXPECT_EQ(error_of([&] { apply_entity(d.state(), config, bundle, app); }), message);
    apply_bundle_locked(d.state(), config, d.key(), nullptr, before, bundle_of({app}));
    ASSERT_EQ(load_pending(d.state(), d.key())->approvals.at(0).reason, "dependency");
    // The settings must be exactly as before, which shows that the references are checked before
    // anything is written.
    EXPECT_EQ(db::get_setting(d.conn(), db::kAppSettingsKey), (Json{{"theme", "dark"}, {"windowBounds", 1}}));
  }
  // Applied, a payload without "theme" removes it; keys outside the synced list stay.
  apply_entity(d.state(), config, PendingBundle{}, entity("application", "application", "A", Json{{"language", "de"}},
                                                          false, false, false, {}));
  // The synced part is replaced as a whole, not merged: theme is gone because the payload lacks
  // it, language is set, and windowBounds remains because it lies outside the synced keys.
  EXPECT_EQ(db::get_setting(d.conn(), db::kAppSettingsKey), (Json{{"language", "de"}, {"windowBounds", 1}}));
}

TEST_F(SyncApply, SkillPackageFilesOfTheBaseVersionAreUpdatedEditsWait) {
  testing::SyncDevice d(root_ / "d");
  StoredConfig config = d.configure();
  auto& skills = d.state().capabilities->skills;
  skills.create(*capabilities::user_skill_input_record().from_value(Json{{"name", "Review"}, {"body", "B"}, {"shape", "dir"}}));
  skills.write_package_files("review", CapabilityLevel::global, std::nullopt, {{"a.txt", "v1"}, {"b.txt", "mine"}});
  // The base is captured while the files read "v1" and "mine". A file on disk that still matches
  // it has not been edited, and that is what permits overwriting.
  const RevisionManifest base = capture_with(d.state(), config, d.key()).manifest;
  // The user edits b.txt after the base; a.txt keeps the base bytes.
  const auto record = skills.find("review", CapabilityLevel::global, std::nullopt);
  spit(record->file.parent_path() / "b.txt", "edited");
  const LocalSnapshot local = capture_with(d.state(), config, d.key());

  // Builds a changed skill from the captured one: the body resource stays first, and the given
  // files replace the package list. The payload, the resource ids and the resource map must agree,
  // and the digest is computed last, once both fields are final.
  auto incoming_skill = [&](std::map<std::string, std::string> files) {
    PortableEntity e = *find(local.manifest, "skills");
    std::map<std::string, std::string> res{{e.resource_ids[0], local.resources.at(e.resource_ids[0])}};
    Json list = Json::array();
    std::vector<std::string> ids{e.resource_ids[0]};
    for (const auto& [path, bytes] : files) {
      const std::string id = object_id(d.key(), bytes);
      res[id] = bytes;
      ids.push_back(id);
      list.push_back(Json{{"path", path}, {"resourceId", id}});
    }
    e.payload["packageFiles"] = list;
    e.resource_ids = ids;
    e.digest = recompute_digest(e);
    return std::make_pair(e, res);
  };
  // The list contains a.txt alone. Its bytes on disk are still the base's "v1", so "v2" replaces
  // them. The edited b.txt is not part of the change, so it causes no conflict and is left as it
  // is.
  auto [update, resources] = incoming_skill({{"a.txt", "v2"}});
  apply_bundle_locked(d.state(), config, d.key(), &base, local.manifest, bundle_of({update}, resources));
  EXPECT_EQ(slurp(record->file.parent_path() / "a.txt"), "v2");
  EXPECT_FALSE(load_pending(d.state(), d.key()));

  // The first apply changed the skill, so the comparison is captured again. With the old manifest
  // the skill would count as changed locally and be left out before its files were looked at.
  const LocalSnapshot now = capture_with(d.state(), config, d.key());
  auto [conflicting, res2] = incoming_skill({{"b.txt", "theirs"}});
  apply_bundle_locked(d.state(), config, d.key(), &base, now.manifest, bundle_of({conflicting}, res2));
  // On disk b.txt reads "edited", which is neither the base's "mine" nor the incoming "theirs".
  // The user's text wins, and the skill is put back to wait with a conflict as its reason.
  EXPECT_EQ(slurp(record->file.parent_path() / "b.txt"), "edited");
  auto pending = load_pending(d.state(), d.key());
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->approvals[0].reason, "CONFIG_SYNC_CONFLICT: skill package resource was edited locally");
}

// Every file below a folder with its bytes, links as their target text.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The error code form of the iterator turns a missing folder into an empty result instead of an
  // exception, so a tree can be compared before it exists.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    // Directories are recorded too. An empty folder left behind by an abandoned apply would
    // otherwise go unnoticed when two trees are compared.
    out[rel] = it->is_directory() ? "<dir>" : slurp(it->path());
  }
  return out;
}

TEST_F(SyncApply, ASkillThatFailsToApplyLeavesNothingOfItself) {
  testing::SyncDevice d(root_ / "d");
  StoredConfig config = d.configure();
  auto& skills = d.state().capabilities->skills;
  skills.create(*capabilities::user_skill_input_record().from_value(Json{{"name", "Review"}, {"body", "B"}, {"shape", "dir"}}));
  skills.write_package_files("review", CapabilityLevel::global, std::nullopt, {{"b.txt", "mine"}});
  // Created without a shape, this skill is a single file, which the last of the cases relies on.
  skills.create(*capabilities::user_skill_input_record().from_value(Json{{"name", "Single"}, {"body", "One file."}}));
  const LocalSnapshot local = capture_with(d.state(), config, d.key());
  // The user edits b.txt after the capture the incoming change is compared with.
  spit(d.root() / "agents" / "skills" / "review" / "b.txt", "edited");
  // Two manifests are kept: the earlier one serves as the base and holds "mine", and this one has
  // the edit and serves as the comparison. The skill then passes the check for local changes, and
  // the conflict is found at the file itself.
  const LocalSnapshot now = capture_with(d.state(), config, d.key());

  // A skill as another device would send it, with a new body and these package files.
  auto incoming = [&](const std::string& id, const std::string& name, std::vector<std::pair<std::string, std::string>> files) {
    std::map<std::string, std::string> res;
    const std::string body = "A forged body for " + name + ".";
    const std::string body_id = object_id(d.key(), body);
    res[body_id] = body;
    std::vector<std::string> ids{body_id};
    Json list = Json::array();
    for (const auto& [path, bytes] : files) {
      const std::string fid = object_id(d.key(), bytes);
      res[fid] = bytes;
      ids.push_back(fid);
      list.push_back(Json{{"path", path}, {"resourceId", fid}});
    }
    Json payload{{"id", id}, {"name", name}, {"level", "global"}, {"enabled", true}, {"source", "imported"},
                 {"bodyResourceId", body_id}, {"packageFiles", list}};
    // A skill that exists here must arrive under its own entity id to be seen as an update. The
    // made-up id is used only when no captured skill has the given id, as for "forged".
    std::string entity_id = "skill:forged-" + id;
    for (const auto& e : now.manifest.entities) {
      if (e.domain == "skills" && json::string_member(e.payload, "id") == id) entity_id = e.entity_id;
    }
    return std::make_pair(entity("skills", entity_id, name, payload, true, false, false, ids), res);
  };
  // Holds one skill as sent, with its package files in the order they are listed, and the refusal
  // expected. A valid file placed before a bad one shows whether earlier steps are taken back.
  struct Case {
    std::string id, name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string reason;
  };
  const Case cases[] = {
      // A new skill: its document would land first, then the escape is refused.
      {"forged", "Forged", {{"notes.md", "fine"}, {"../escape.txt", "out"}}, "SKILL_INVALID: package path contains traversal"},
      {"forged", "Forged", {{"a/../../escape.txt", "out"}}, "SKILL_INVALID: package path contains traversal"},
      {"forged", "Forged", {{"SKILL.md", "a second document"}}, "SKILL_INVALID: package path targets the skill document"},
      // An update: a new file and the new body would land before the edited file is met.
      {"review", "Review", {{"a.txt", "new"}, {"b.txt", "theirs"}}, "CONFIG_SYNC_CONFLICT: skill package resource was edited locally"},
      {"review", "Review", {{"new/deep.txt", "new"}, {"../../escape.txt", "out"}}, "SKILL_INVALID: package path contains traversal"},
      // The folder made for a file staged before the conflict goes again with it.
      {"review", "Review", {{"new/deeper/x.txt", "new"}, {"b.txt", "theirs"}}, "CONFIG_SYNC_CONFLICT: skill package resource was edited locally"},
      // A single-file skill cannot take package files; its document stays as it was.
      {"single", "Single", {{"extra.txt", "x"}}, "SKILL_INVALID: package resources require a directory-shaped skill"},
  };
  for (const auto& c : cases) {
    // The whole agents folder is recorded before each case, so a stray file, a changed body or a
    // leftover folder in any of the skills shows up as a difference.
    const auto before = tree(d.root() / "agents");
    auto [e, res] = incoming(c.id, c.name, c.files);
    // The context passes the vault key and the base manifest. Together they let the apply work out
    // whether a file on disk still has the base's bytes, as b.txt does not.
    EXPECT_EQ(error_of([&] { apply_entity(d.state(), config, bundle_of({e}, res), e, ApplyContext{&d.key(), &local.manifest}); }),
              c.reason)
        << c.id;
    EXPECT_EQ(tree(d.root() / "agents"), before) << c.id;
    // In a bundle it is deferred with that reason, and still nothing of it is on disk.
    apply_bundle_locked(d.state(), config, d.key(), &local.manifest, now.manifest, bundle_of({e}, res));
    auto pending = load_pending(d.state(), d.key());
    ASSERT_TRUE(pending) << c.id;
    EXPECT_EQ(pending->approvals.at(0).reason, c.reason) << c.id;
    EXPECT_EQ(tree(d.root() / "agents"), before) << c.id;
    // From agents/skills/review, "../../escape.txt" resolves to agents/escape.txt, so this is
    // where that case would have written.
    EXPECT_FALSE(fs::exists(d.root() / "agents" / "escape.txt"));
    // The pending bundle is removed so that the next case reads its own result and not the reason
    // left by the one before.
    clear_pending(d.state());
  }
  EXPECT_FALSE(skills.find("forged", std::nullopt, std::nullopt));

  // The same skill without the bad path applies whole.
  auto [good, res] = incoming("forged", "Forged", {{"notes.md", "fine"}, {"a/b.txt", "deep"}});
  // The positive case proves that the refusals above come from the bad paths and contents, and not
  // from the way the test builds a skill. It also needs a nested folder, which the apply has to
  // create.
  apply_entity(d.state(), config, bundle_of({good}, res), good, ApplyContext{&d.key(), &local.manifest});
  EXPECT_EQ(slurp(d.root() / "agents" / "skills" / "forged" / "a" / "b.txt"), "deep");
  EXPECT_EQ(skills.read("forged", std::nullopt, std::nullopt)->second, "A forged body for Forged.");
}

TEST_F(SyncApply, AppliedMemoryCapturesBackAsTheVersionApplied) {
  testing::SyncDevice d(root_ / "d");
  StoredConfig config = d.configure();
  config.include_memory = true;
  config.categories["memory"] = true;
  const std::string folder = (d.root() / "work" / "app").string();
  fs::create_directories(folder);
  // The mapping works in both directions: the apply uses it to find the folder, and the capture
  // uses it to name the folder "project:x" again. Without it the ids could not match.
  config.project_mappings["project:x"] = folder;
  // One form is plain text and the other has entries along with the text rendered from them. The
  // second is applied over the first in the same folder, so leftovers of the plain form would
  // show.
  const Json versions[] = {
      Json{{"content", "remember this"}, {"updatedAt", 1234}},
      Json{{"content", "## T\n\na"}, {"entries", {{{"id", "e1"}, {"title", "T"}, {"content", "a"}}}}, {"updatedAt", 99}},
  };
  for (const Json& memory : versions) {
    const PortableEntity incoming = entity("memory", "memory:project:x", "app",
                                           Json{{"projectLogicalId", "project:x"}, {"memory", memory}}, false, true,
                                           true, {});
    apply_entity(d.state(), config, PendingBundle{}, incoming);
    const LocalSnapshot captured = capture_with(d.state(), config, d.key());
    const PortableEntity* back = find(captured.manifest, "memory");
    ASSERT_TRUE(back);
    // The payload includes updatedAt, so the apply must keep the sender's time. Stamping its own
    // would change the digest, and the device would report a local change right after taking one
    // over.
    EXPECT_EQ(back->payload, incoming.payload);
    EXPECT_EQ(back->digest, incoming.digest);
  }
}

// The project, memory and instruction entities of a group, as a capture gives them.
std::vector<PortableEntity> group_entities(const RevisionManifest& m) {
  std::vector<PortableEntity> out;
  for (const auto& e : m.entities) {
    const bool group_bound = e.domain == "projects" || e.domain == "instructions" ||
                             (e.domain == "memory" && e.payload.contains("projectGroupName"));
    // Global instructions are excluded because they exist independently of a group. The manifest's
    // order is kept, so lists from two devices can be compared position by position.
    if (group_bound && !e.entity_id.starts_with("instructions:global")) out.push_back(e);
  }
  return out;
}

// A group over two folders with memory and instructions, its logical id mapped on another
// device to two folders there: whichever of its three entities is applied first, the device
// holds one group and captures back exactly the entities the vault holds.
TEST_F(SyncApply, AGroupTakenFromTheVaultCapturesBackAsTheVaultsEntities) {
  std::vector<PortableEntity> vault;
  {
    testing::SyncDevice a(root_ / "a");
    StoredConfig config = a.configure();
    config.include_memory = true;
    config.categories["memory"] = true;
    std::vector<std::string> folders;
    for (const char* name : {"front", "back"}) {
      folders.push_back((root_ / "a" / "pair" / name).string());
      fs::create_directories(folders.back());
    }
    const auto group = db::create_project_group(a.conn(), "Pair", folders);
    db::set_project_group_memory(a.conn(), group.id, Json::array({Json{{"id", "1"}, {"content", "ship it"}}}));
    db::set_project_group_instructions(a.conn(), group.id, "Build both.");
    vault = group_entities(capture_with(a.state(), config, a.key()).manifest);
  }
  // Three entities are expected: the group itself, its memory and its instructions. The loops
  // below look up one per domain and rely on this count.
  ASSERT_EQ(vault.size(), 3u);
  const std::string logical = find_in(vault, "projects")->payload["logicalId"];
  // The orders are rotations, so each domain comes first once. When memory or instructions lead,
  // they have to create the group from their own payload.
  const std::vector<std::vector<std::string>> orders = {{"projects", "memory", "instructions"},
                                                        {"memory", "instructions", "projects"},
                                                        {"instructions", "projects", "memory"}};
  for (size_t i = 0; i < orders.size(); ++i) {
    SCOPED_TRACE(orders[i].front());
    // Each order gets a device of its own, so a group made in one round cannot help the next.
    const fs::path here = root_ / ("b" + std::to_string(i));
    testing::SyncDevice b(here);
    StoredConfig config = b.configure();
    config.include_memory = true;
    config.categories["memory"] = true;
    std::vector<std::string> folders;
    for (const char* name : {"front", "back"}) {
      folders.push_back((here / "pair" / name).string());
      fs::create_directories(folders.back());
    }
    // The group's logical id is mapped to two folders in the same order as on the first device,
    // since a folder's place in the list is its root position.
    config.project_group_mappings[logical] = folders;
    const PendingBundle bundle = bundle_of(vault);
    for (const auto& domain : orders[i]) apply_entity(b.state(), config, bundle, *find_in(vault, domain));
    // A single group must remain: the second and third entity have to find the one created by the
    // first instead of adding another.
    EXPECT_EQ(db::list_stored_project_groups(b.conn()).size(), 1u);
    const std::vector<PortableEntity> back = group_entities(capture_with(b.state(), config, b.key()).manifest);
    // The sizes are asserted before the loop because it indexes both lists with the same k.
    ASSERT_EQ(back.size(), vault.size());
    for (size_t k = 0; k < back.size(); ++k) {
      EXPECT_EQ(back[k].entity_id, vault[k].entity_id);
      EXPECT_EQ(back[k].payload, vault[k].payload);
      EXPECT_EQ(back[k].digest, vault[k].digest);
    }
  }
}

// Before a disconnect removes the mappings, the ids they give folders become the folders' own:
// the capture without mappings names everything as it did with them, and the first run with
// the vault maps those folders again as they were.
TEST_F(SyncApply, ARejoinKeepsTheIdsTheMappingsGave) {
  testing::SyncDevice d(root_ / "d");
  StoredConfig config = d.configure();
  config.include_memory = true;
  config.categories["memory"] = true;
  const std::string alpha = (d.root() / "alpha").string();
  const std::string front = (d.root() / "pair" / "front").string();
  const std::string back = (d.root() / "pair" / "back").string();
  const std::string own = (d.root() / "own").string();
  for (const auto& f : {alpha, front, back, own}) fs::create_directories(f);
  db::ensure_project(d.conn(), alpha, false);
  db::ensure_project(d.conn(), own, false);
  db::create_project_group(d.conn(), "Pair", {front, back});
  db::set_project_memory(d.conn(), alpha, "alpha notes");
  // Identities of this device's own, made before the folders were mapped.
  const RevisionManifest unmapped = capture_with(d.state(), config, d.key()).manifest;
  config.project_mappings["project:from-the-vault"] = alpha;
  config.project_group_mappings["project-group:from-the-vault"] = {front, back};
  const RevisionManifest mapped = capture_with(d.state(), config, d.key()).manifest;
  // Guards the premise: if the mappings did not change the captured ids, keeping them would prove
  // nothing.
  ASSERT_NE(mapped.entities, unmapped.entities);

  // At this point the folders already have identities of their own from the unmapped capture, so
  // the mapped ids must replace these and not just fill gaps.
  keep_mapped_identities(d.conn(), config);
  StoredConfig rejoined = d.configure("vault-1");
  rejoined.include_memory = true;
  rejoined.categories["memory"] = true;
  // The new configuration has no mappings, yet the capture must equal the mapped one, entity by
  // entity. The memory of alpha is included, so ids derived from the project's id are covered as
  // well.
  EXPECT_EQ(capture_with(d.state(), rejoined, d.key()).manifest.entities, mapped.entities);

  // The vault names the two mapped folders and the device's own project, beside a project no
  // folder here has and a deleted one: the three are mapped, as mapProject would map them.
  RevisionManifest remote;
  for (const auto& e : mapped.entities) {
    if (e.domain == "projects") remote.entities.push_back(e);
  }
  // The three are alpha, own and the pair, which counts as a single project entity.
  ASSERT_EQ(remote.entities.size(), 3u);
  remote.entities.push_back(
      entity("projects", "project:elsewhere", "x", Json{{"logicalId", "project:elsewhere"}}, false, false, true, {}));
  std::string own_logical;
  for (const auto& e : mapped.entities) {
    if (e.domain == "projects" && e.label == "own") own_logical = e.payload["logicalId"];
  }
  ASSERT_FALSE(own_logical.empty());
  // The copy gets a new logical id and is marked deleted. No folder may be mapped for it, as the
  // exact comparison of both tables below confirms.
  PortableEntity gone = remote.entities.front();
  gone.payload["logicalId"] = "project:removed";
  gone.entity_id = "project:project:removed";
  gone.deleted = true;
  remote.entities.push_back(gone);
  // The result tells whether a mapping was added, which is why the same call at the end returns
  // false.
  ASSERT_TRUE(map_folders_the_vault_knows(d.conn(), rejoined, remote));
  EXPECT_EQ(rejoined.project_group_mappings,
            (std::map<std::string, std::vector<std::string>>{{"project-group:from-the-vault", {front, back}}}));
  EXPECT_EQ(rejoined.project_mappings,
            (std::map<std::string, std::string>{{"project:from-the-vault", alpha}, {own_logical, own}}));
  // Mapped now: nothing more to add.
  EXPECT_FALSE(map_folders_the_vault_knows(d.conn(), rejoined, remote));
}

TEST_F(SyncApply, BuildPendingReasons) {
  StoredConfig c = testing::test_config();
  // Builds a provider entity whose payload is just a number in text form, so a different v is
  // enough to change the digest. The flags are approval, secret and mapping, in the order entity()
  // takes them.
  auto e = [](const char* id, bool approval, bool secret, bool mapping, const char* v = "1") {
    return entity("providers", id, id, Json{{"v", v}}, approval, secret, mapping, {});
  };
  RevisionManifest base, local, remote;
  base.entities = {e("plain", false, false, false), e("sec", true, true, false), e("appr", true, false, false),
                   e("map", true, false, true), e("same", true, false, false)};
  // The local side equals the base, so the differences in the merge come from the remote side and
  // not from an edit here.
  local = base;
  remote.entities = {e("plain", false, false, false, "2"), e("sec", true, true, false, "2"),
                     e("appr", true, false, false, "2"),   e("map", true, false, true, "2"),
                     e("same", true, false, false, "1")};
  MergeResult merged{remote.entities, {}, {}};
  PortableEntity side = e("x:local", true, false, false);
  side.label = "x (local)";  // a copy another device's merge made
  // The copy carries the digest of an entity this device holds, which later appears as the local
  // version in the conflict record.
  side.digest = local.entities[0].digest;
  merged.entities.push_back(side);
  merged.entities.push_back(e("mapped", true, false, true));
  merged.entities.back().payload = Json{{"logicalId", "project:here"}};
  remote.entities.push_back(merged.entities.back());
  // Runs build_pending against the given base and keeps the reason per entity id. The base is a
  // pointer because its absence is a case of its own: a device joining for the first time.
  auto reasons = [&](const RevisionManifest* b) {
    std::map<std::string, std::string> out;
    for (const auto& a : build_pending(c, b, local, &remote, merged, "r", {}).approvals) out[a.entity.entity_id] = a.reason;
    return out;
  };
  // A project this device has mapped waits for its approval, not for a mapping.
  const std::filesystem::path here = root_ / "here";
  std::filesystem::create_directories(here);
  c.project_mappings["project:here"] = here.string();
  // "plain" needs no approval and "same" did not change, so neither is listed. Of the others,
  // "sec" bears a secret and waits as a dependency, "map" has no mapping, and "mapped" has one and
  // waits as a security change.
  EXPECT_EQ(reasons(&base), (std::map<std::string, std::string>{{"sec", "dependency"},
                                                                {"appr", "securityChange"},
                                                                {"map", "mapping"},
                                                                {"mapped", "securityChange"},
                                                                {"x:local", "conflict"}}));
  // Without a base the entities that need a decision share the reason "newDevice", whatever their
  // flags. The conflict copy keeps its own reason, and "same" is still absent because the local
  // version already equals it.
  EXPECT_EQ(reasons(nullptr), (std::map<std::string, std::string>{{"sec", "newDevice"},
                                                                  {"appr", "newDevice"},
                                                                  {"map", "newDevice"},
                                                                  {"mapped", "newDevice"},
                                                                  {"x:local", "conflict"}}));
  // A copy met here is this device's conflict too: its record names this device's version.
  const PendingBundle bundle = build_pending(c, &base, local, &remote, merged, "r", {});
  ASSERT_EQ(bundle.conflicts.size(), 1u);
  // The ":local" suffix is stripped, so the record refers to "x", the entity the copy was made
  // from.
  EXPECT_EQ(bundle.conflicts[0].entity_id, "x");
  EXPECT_EQ(bundle.conflicts[0].local_digest, side.digest);
  // A version declined under a copy's id is not asked for under the plain id, nor the reverse.
  c.dismissed["providers:appr:remote"] = remote.entities[2].digest;
  // The decline is stored under the plain id "x", while the bundle holds "x:local". The check has
  // to reduce both to the same key and then compare digests, as it does for "appr" in the opposite
  // direction.
  c.dismissed["providers:x"] = side.digest;
  EXPECT_FALSE(reasons(&base).contains("appr"));
  EXPECT_FALSE(reasons(&base).contains("x:local"));
  c.dismissed["providers:sec"] = remote.entities[1].digest;
  // With "sec" declined, "map" and "mapped" would still be waiting. Deselecting the category drops
  // these too, leaving nothing.
  c.categories["providers"] = false;
  EXPECT_TRUE(reasons(&base).empty());
}

// These tests read the state offered to the user interface. Computing it can also resume an
// interrupted apply, so a call is not a pure read.
class SyncPublicState : public testing::SyncTempRoot {};

TEST_F(SyncPublicState, StatusRules) {
  testing::SyncDevice d(root_ / "d");
  Json none = public_state(d.state());
  EXPECT_EQ(none["status"], "notConfigured");
  EXPECT_FALSE(none.contains("endpoint") || none.contains("preview"));
  EXPECT_EQ(none["categories"], Json(default_categories()));

  StoredConfig config = d.configure();
  // Starts from a copy of the base configuration, applies one change and saves it, so the cases do
  // not build on each other. The saved row does remain in the store after the last call.
  auto status = [&](auto&& change) {
    StoredConfig c = config;
    change(c);
    save_config(d.conn(), c);
    return public_state(d.state())["status"].get<std::string>();
  };
  EXPECT_EQ(status([](StoredConfig&) {}), "localChangesPending");
  EXPECT_EQ(status([](StoredConfig& c) { c.last_success_at = "t"; }), "upToDate");  // no digest: no change check
  // The digest must come from the same configuration and key that public_state captures with, or
  // "upToDate" could not be reached.
  const std::string digest = snapshot_digest(capture_with(d.state(), config, d.key()));
  EXPECT_EQ(status([&](StoredConfig& c) { c.last_success_at = "t"; c.last_local_digest = digest; }), "upToDate");
  EXPECT_EQ(status([&](StoredConfig& c) { c.last_success_at = "t"; c.last_local_digest = "other"; }), "localChangesPending");
  // Three of the codes have a status of their own. AUTH_REQUIRED has none and shows as the general
  // "error".
  const std::pair<const char*, const char*> codes[] = {{"OFFLINE", "offline"}, {"UNSUPPORTED_SERVER", "unsupportedServer"},
                                                        {"CONFLICT", "conflict"}, {"AUTH_REQUIRED", "error"}};
  for (const auto& [code, want] : codes) {
    EXPECT_EQ(status([&](StoredConfig& c) { c.last_error = "e"; c.last_error_code = code; }), want) << code;
  }
  // Paused outranks a stored error, and the running flag set next outranks the error too. The flag
  // is shared state of the device and must be cleared afterwards, or the later checks would read
  // "syncing".
  EXPECT_EQ(status([](StoredConfig& c) { c.paused = true; c.last_error = "e"; }), "paused");
  sync_run_state(d.state()).running->store(true);
  EXPECT_EQ(status([](StoredConfig& c) { c.last_error = "e"; }), "syncing");
  sync_run_state(d.state()).running->store(false);

  // The group id is a number instead of a string. The entity must then be shown without a mapping
  // key, and without falling back to the project id "p" beside it.
  PendingBundle b = bundle_of({entity("mcp", "m", "M", Json{{"projectGroupLogicalId", 5}, {"projectLogicalId", "p"}},
                                      true, false, false, {})});
  b.journal_state = "staged";
  b.approvals.push_back({"id-1", b.manifest.entities[0], "mapping", false});
  store_pending(d.state(), d.key(), b);
  Json st = public_state(d.state());
  // The configuration saved last still carries an error, so this also shows that a staged bundle
  // takes precedence over it.
  EXPECT_EQ(st["status"], "awaitingActivation");
  ASSERT_EQ(st["pendingApprovals"].size(), 1u);
  EXPECT_FALSE(st["pendingApprovals"][0].contains("mappingKey"));
  EXPECT_EQ(st["preview"]["supported"], 1);
  // Once approved, the item is no longer listed as waiting, and the recorded conflict now sets the
  // status.
  b.approvals[0].approved = true;
  b.conflicts.push_back({"mcp", "m", "M", "a", "b", "r"});
  store_pending(d.state(), d.key(), b);
  st = public_state(d.state());
  EXPECT_EQ(st["status"], "conflict");
  EXPECT_TRUE(st["pendingApprovals"].empty());

  // Without the key: locked, nothing of the bundle shown, nothing captured.
  d.state().secrets->remove(vault_key_ref(config.vault_id));
  st = public_state(d.state());
  EXPECT_EQ(st["status"], "locked");
  EXPECT_TRUE(st["locked"].get<bool>());
  EXPECT_TRUE(st["pendingApprovals"].empty());
  EXPECT_FALSE(st.contains("preview"));

  // project:a is in both tables, and the group table's folder "/g" wins, as it does when a payload
  // is resolved. The list is ordered by id, and "project-group:c" comes first because a hyphen
  // sorts before a colon.
  config.project_mappings = {{"project:a", "/a"}, {"project:b", "/b"}};
  config.project_group_mappings = {{"project:a", {"/g"}}, {"project-group:c", {"/x", "/y"}}};
  save_config(d.conn(), config);
  // The vault key is still removed here, so the mappings are reported even while the state is
  // locked. One folder is given as "path", several as "paths".
  EXPECT_EQ(public_state(d.state())["mappings"],
            (Json{{{"logicalId", "project-group:c"}, {"paths", {"/x", "/y"}}},
                  {{"logicalId", "project:a"}, {"path", "/g"}},
                  {{"logicalId", "project:b"}, {"path", "/b"}}}));
}

TEST_F(SyncPublicState, JournalRecoveryOnlyWhenNoRunHoldsTheLock) {
  testing::SyncDevice d(root_ / "d");
  StoredConfig config = d.configure();
  PendingBundle b = bundle_of({entity("application", "application", "Application preferences",
                                      Json{{"theme", "solar"}}, false, false, false, {})});
  // The bundle records the local state from before the apply, so a recovery can tell the user's
  // later edits from its own half-finished work.
  b.local_before = capture_with(d.state(), config, d.key()).manifest;
  store_pending(d.state(), d.key(), b);
  // Holding the lock stands for a sync run in progress. The call must return without waiting for
  // it and leave the journal in the "applying" state.
  sync_run_state(d.state()).lock->lock();
  public_state(d.state());
  EXPECT_TRUE(load_pending(d.state(), d.key())->applying());
  sync_run_state(d.state()).lock->unlock();
  // With the lock free, the same call finishes the apply first and reports afterwards, which is
  // why the status is already "upToDate".
  Json st = public_state(d.state());
  EXPECT_FALSE(load_pending(d.state(), d.key()));
  EXPECT_EQ(db::get_setting(d.conn(), db::kAppSettingsKey)->at("theme"), "solar");
  EXPECT_EQ(st["status"], "upToDate");

  // A recovery that fails lands in lastError and shows in the status; the bundle stays.
  save_config(d.conn(), config);
  // The instruction file is one byte over the limit, so capturing the local state fails during the
  // recovery.
  spit(root_ / "d" / "home" / ".kivo" / "agent" / "AGENTS.md", std::string(kInstructionFileLimit + 1, 'x'));
  store_pending(d.state(), d.key(), b);
  st = public_state(d.state());
  EXPECT_EQ(st["status"], "error");
  EXPECT_EQ(st["lastError"], "CONFIG_SYNC_LIMIT_EXCEEDED: instruction file is too large");
  // The journal still reads "applying" after the failure, so a later call can try again once the
  // file is small enough.
  EXPECT_TRUE(load_pending(d.state(), d.key())->applying());
}

TEST(SyncProgressNotifier, Throttle) {
  // The queue collects the lines that would be sent. The times are passed in as numbers, so the
  // test does not depend on a clock.
  auto queue = std::make_shared<outbox::LineQueue>();
  ProgressNotifier n{outbox::LineSender(queue)};
  auto sent = [&] { return queue->lines.size(); };
  n.report_at({SyncPhase::download, 0, 3, 0, 0}, 1000);
  EXPECT_EQ(sent(), 1u);
  // The full line is compared, including the newline that ends a message. Zero byte counts are
  // written out and not left off.
  EXPECT_EQ(queue->lines[0],
            "{\"jsonrpc\":\"2.0\",\"method\":\"configSync.progress\",\"params\":{\"bytesDone\":0,\"bytesTotal\":0,"
            "\"done\":0,\"phase\":\"download\",\"total\":3}}\n");
  // Only 150 after the last line and in the same phase, so this report is dropped.
  n.report_at({SyncPhase::download, 1, 3, 0, 0}, 1150);
  EXPECT_EQ(sent(), 1u);
  // A change of phase goes out at once, 160 after the last line sent, and the switch back to
  // download follows just 5 later.
  n.report_at({SyncPhase::upload, 0, 1, 0, 0}, 1160);
  EXPECT_EQ(sent(), 2u);
  n.report_at({SyncPhase::download, 2, 3, 0, 0}, 1165);
  EXPECT_EQ(sent(), 3u);
  // This one comes 200 after the last line in the same phase and is sent.
  n.report_at({SyncPhase::download, 3, 3, 0, 0}, 1365);
  EXPECT_EQ(sent(), 4u);
}

// A conflict new to this device drops its declines of that conflict's versions, under every id
// of the key, and no other.
TEST(SyncDeclines, AConflictMetAnewForgetsTheDeclinesOfItsVersions) {
  StoredConfig c;
  // The first three entries reduce to skills and "x" and carry a listed digest, so they go. The
  // rest differ in one respect each: "d4" is not listed, "y" is another id, providers is another
  // domain, and "x:local:remote" loses just its last suffix and becomes "x:local".
  c.dismissed = {{"skills:x:local", "d1"}, {"skills:x~2:remote", "d2"}, {"skills:x", "d3"},
                 {"skills:x:remote", "d4"}, {"skills:y", "d1"},     {"providers:x:remote", "d1"},
                 {"skills:x:local:remote", "d1"}};
  forget_declines(c, {{{"skills", "x"}, {"d1", "d2", "d3"}}});
  EXPECT_EQ(c.dismissed, (std::map<std::string, std::string>{{"skills:x:remote", "d4"},
                                                             {"skills:y", "d1"},
                                                             {"providers:x:remote", "d1"},
                                                             {"skills:x:local:remote", "d1"}}));
  EXPECT_FALSE(declined_version(c, "skills", "x", "d1"));
  // The lookup uses the plain id, yet the decline is stored under "skills:x:remote", so the
  // suffixed forms are considered as well. The "d1" kept for "x:local:remote" does not count for
  // "x".
  EXPECT_TRUE(declined_version(c, "skills", "x", "d4"));
}

}  // namespace
}  // namespace kivo::sync
