// Sync domains, category selection, logical identities of projects and groups, and the preview.
#include <gtest/gtest.h>

#include "db/kv.hpp"
#include "db/project_groups.hpp"
#include "db/projects.hpp"
#include "projects_fixture.hpp"
#include "support/error.hpp"
#include "support/hash.hpp"
#include "support/uuid.hpp"
#include "sync/domains.hpp"

namespace kivo::sync {
namespace {

// The expected list fixes the order of the table as well as its content: entry i must carry
// names[i], and the lookup by that name must lead to an entry of the same name. The size is
// asserted first, so the loop cannot index past a shorter table.
TEST(SyncDomains, AdapterTableAndSelection) {
  const std::vector<std::string> names = {"application", "providers", "mcp",      "skills",     "subagents",
                                          "instructions", "projects", "plugins", "automation", "memory"};
  ASSERT_EQ(domain_adapters().size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(domain_adapters()[i].name, names[i]);
    // An ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(adapter_for(names[i]), nullptr);
    EXPECT_EQ(adapter_for(names[i])->name, names[i]);
  }
  EXPECT_EQ(adapter_for("application")->merge_unit, "field");
  // The lookup is exact. A capital letter, a trailing space, an empty name and a singular form
  // each give null; nothing is trimmed or folded as stable_id does with its value.
  for (const char* unknown : {"credentials", "Memory", "memory ", "", "plugin"}) EXPECT_EQ(adapter_for(unknown), nullptr);

  // A category the map does not name counts as selected. So a default selection takes memory, and
  // no_memory still takes skills; it takes an explicit false to leave a category out.
  CategorySelection all;
  EXPECT_TRUE(all.is_selected("memory"));
  CategorySelection no_memory;
  no_memory.categories = {{"memory", false}, {"providers", true}};
  EXPECT_FALSE(no_memory.is_selected("memory"));
  EXPECT_TRUE(no_memory.is_selected("providers"));
  EXPECT_TRUE(no_memory.is_selected("skills"));
}

// A stable id is the prefix, a colon, and the SHA-256 of prefix, zero byte and normalized value.
// Normalizing trims the ends and lower-cases, so two spellings of one path share an id.
TEST(SyncDomains, StableIds) {
  const std::string id = stable_id("project-path", "/Users/Me/Code");
  // The left side is a std::string so that '\0' is appended as a character; added to a bare
  // literal it would be pointer arithmetic. The zero byte marks where the prefix ends, so "a" with
  // "bc" and "ab" with "c" hash different bytes.
  EXPECT_EQ(id, "project-path:" + hash::sha256_hex(std::string("project-path") + '\0' + "/users/me/code"));
  // The leading U+3000 is a wide space outside ASCII, so trimming has to know Unicode white space.
  EXPECT_EQ(stable_id("project-path", " \u3000/users/ME/code\n"), id);
  EXPECT_NE(stable_id("project-root", "/Users/Me/Code"), stable_id("project-path", "/Users/Me/Code"));
  EXPECT_NE(stable_id("project-path", "/Users/Me/Cod"), id);
  // Full lower-casing: a capital sigma at the end of a word becomes the final small sigma.
  EXPECT_EQ(stable_id("p", "\xCE\x9F\xCE\xA3"), stable_id("p", "\xCE\xBF\xCF\x82"));
  EXPECT_EQ(stable_id("P", "x").substr(0, 2), "P:");  // the prefix is taken as it is
}

// Reads the raw key-value entry beside what project_scope returns, which lets a test tell an
// identity that was only computed from one that was written. An entry never written reads as
// nullopt.
class SyncIdentities : public testing::ProjectsDb {
 protected:
  std::optional<Json> stored(const char* key) { return db::kv_get(conn(), kIdentitiesNamespace, key); }
};

// A folder that is no registered project gets an id computed from its path, and nothing is
// written. A registered one gets "project:" and a UUID, made on first use and stored, because a
// random id could not be computed again later.
TEST_F(SyncIdentities, ProjectsGetStoredIdentitiesOnFirstUse) {
  const std::string loose = folder("loose");
  const ProjectScope unregistered = project_scope(conn(), loose, {});
  EXPECT_EQ(unregistered.project_logical_id, stable_id("project-path", loose));
  EXPECT_FALSE(unregistered.project_group_logical_id);
  EXPECT_FALSE(stored("projects"));

  const std::string path = folder("app");
  const int64_t project_id = db::ensure_project(conn(), path, false);
  const ProjectScope first = project_scope(conn(), path, {});
  ASSERT_TRUE(first.project_logical_id.starts_with("project:"));
  // The 8 skips the characters of "project:".
  EXPECT_TRUE(uuid::is_uuid(first.project_logical_id.substr(8)));
  // Row ids are stored as decimal text, since the keys of a JSON object are strings.
  EXPECT_EQ((*stored("projects"))[std::to_string(project_id)], first.project_logical_id);
  // A copy taken before the second call: an equal entry afterwards shows that the call read the
  // identity and made no new one.
  const Json before = *stored("projects");
  EXPECT_EQ(project_scope(conn(), path, {}).project_logical_id, first.project_logical_id);
  EXPECT_EQ(*stored("projects"), before);

  // An override wins, and a registered project still gets its stored identity.
  const std::string other = folder("other");
  const int64_t other_id = db::ensure_project(conn(), other, false);
  ProjectIdentityOverrides overrides;
  overrides.projects[other] = "project:from-another-device";
  EXPECT_EQ(project_scope(conn(), other, overrides).project_logical_id, "project:from-another-device");
  EXPECT_TRUE((*stored("projects")).contains(std::to_string(other_id)));
}

// A group's identity is stored under "groups" by group id, while its roots get derived ids: root 0
// is the "project-root" hash of the group's logical id followed by ":0". A root's id therefore
// depends on its position in the group.
TEST_F(SyncIdentities, GroupsAndTheirRoots) {
  const std::string a = folder("g/a");
  const std::string b = folder("g/b");
  db::ensure_project(conn(), a, false);
  db::ensure_project(conn(), b, false);
  // The order of the list sets the positions: a is the primary root at 0, b is at 1.
  const db::ProjectGroupRecord group = db::create_project_group(conn(), "Group", {a, b});
  ASSERT_FALSE(group.legacy);

  const ProjectScope primary = project_scope(conn(), a, {});
  ASSERT_TRUE(primary.project_group_logical_id);
  EXPECT_TRUE(primary.project_group_logical_id->starts_with("project-group:"));
  EXPECT_EQ((*stored("groups"))[group.id], *primary.project_group_logical_id);
  EXPECT_EQ(primary.project_root_position, 0u);
  EXPECT_EQ(primary.project_logical_id, stable_id("project-root", *primary.project_group_logical_id + ":0"));
  const ProjectScope second = project_scope(conn(), b, {});
  EXPECT_EQ(second.project_root_position, 1u);
  EXPECT_EQ(second.project_group_logical_id, primary.project_group_logical_id);
  EXPECT_EQ(project_group_logical_id(conn(), group), *primary.project_group_logical_id);

  // Overrides: one under the folder's own path wins over one under the primary path; a project
  // override stays the id even for a root.
  ProjectIdentityOverrides overrides;
  overrides.groups[a] = "project-group:primary";
  EXPECT_EQ(project_scope(conn(), b, overrides).project_group_logical_id, "project-group:primary");
  overrides.groups[b] = "project-group:own";
  EXPECT_EQ(project_scope(conn(), b, overrides).project_group_logical_id, "project-group:own");
  // The pin replaces the project id alone; b keeps its position 1 in the group.
  overrides.projects[b] = "project:pinned";
  const ProjectScope pinned = project_scope(conn(), b, overrides);
  EXPECT_EQ(pinned.project_logical_id, "project:pinned");
  EXPECT_EQ(pinned.project_root_position, 1u);

  // A legacy group (a single folder no group claims) gives no group, and its logical id is a
  // hash of its primary path that is stored nowhere.
  const std::string single = folder("single");
  db::ensure_project(conn(), single, false);
  EXPECT_FALSE(project_scope(conn(), single, {}).project_group_logical_id);
  const auto legacy = db::project_group_for_path(conn(), single);
  ASSERT_TRUE(legacy && legacy->legacy);
  // The entry exists by now because of the group above, so it can be dereferenced, and an identity
  // added for the legacy group would show as a difference.
  const Json groups_before = *stored("groups");
  EXPECT_EQ(project_group_logical_id(conn(), *legacy), stable_id("project-path", legacy->primary_path));
  EXPECT_EQ(*stored("groups"), groups_before);
}

TEST_F(SyncIdentities, OneCacheServesACaptureAndStoresWhatItMakes) {
  // Seeded before the cache exists. A cache that wrote back just the identities it made itself
  // would lose this entry.
  db::kv_set(conn(), kIdentitiesNamespace, "projects", Json{{"99", "project:kept"}});
  std::vector<std::string> paths;
  std::vector<int64_t> ids;
  for (const char* name : {"one", "two", "three"}) {
    paths.push_back(folder(name));
    ids.push_back(db::ensure_project(conn(), paths.back(), false));
  }
  const std::string a = folder("g/a");
  const std::string b = folder("g/b");
  db::ensure_project(conn(), a, false);
  db::ensure_project(conn(), b, false);
  const db::ProjectGroupRecord group = db::create_project_group(conn(), "Group", {a, b});

  IdentityCache cache(conn());
  std::vector<std::string> made;
  for (const auto& p : paths) made.push_back(project_scope(cache, p, {}).project_logical_id);
  const ProjectScope root = project_scope(cache, b, {});
  // The group's identity was made while resolving b one line up; asking for it by record must find
  // that one and not make a second.
  EXPECT_EQ(project_group_logical_id(cache, group), *root.project_group_logical_id);

  // Every new identity is stored as it is made, beside the entries already there; reads
  // without the cache agree.
  const Json stored_projects = *stored("projects");
  EXPECT_EQ(stored_projects["99"], "project:kept");
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(stored_projects[std::to_string(ids[i])], made[i]);
    EXPECT_EQ(project_scope(conn(), paths[i], {}).project_logical_id, made[i]);
  }
  EXPECT_EQ((*stored("groups"))[group.id], *root.project_group_logical_id);
  EXPECT_EQ(project_scope(conn(), b, {}).project_logical_id, root.project_logical_id);

  // A damaged entry fails through the cache as it does without it.
  db::kv_set(conn(), kIdentitiesNamespace, "projects", Json::array());
  // A new cache, built after the entry was overwritten, so the array is what it meets and not
  // identities held from before.
  IdentityCache fresh(conn());
  EXPECT_THROW(project_scope(fresh, paths[0], {}), Error);
}

TEST_F(SyncIdentities, DamagedIdentityEntriesAreErrors) {
  const std::string path = folder("p");
  db::ensure_project(conn(), path, false);
  db::kv_set(conn(), kIdentitiesNamespace, "projects", Json::array());
  try {
    project_scope(conn(), path, {});
    // Reached when nothing was thrown; without it such a call would pass unnoticed.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "invalid type: sequence, expected a map");
  }
  // The outer shape is right this time, but the value is a number where a text belongs.
  db::kv_set(conn(), kIdentitiesNamespace, "projects", Json{{"1", 5}});
  EXPECT_THROW(project_scope(conn(), path, {}), Error);
}

TEST(SyncDomains, Preview) {
  // With no entities the counts are zero and the list of categories is empty: a category gets no
  // row of zeros.
  EXPECT_EQ(preview({}, {}).to_json(), Json::parse(R"({"categories":[],"conflicts":0,"excluded":0,"mappingRequired":0,
                                                      "pendingActivation":0,"secretBearing":0,"supported":0})"));
  // One entity has all three flags set and the other none, so each expected total comes from the
  // memory entity alone.
  PortableEntity flagged = entity("memory", "memory:a", "M", Json::object(), true, true, true, {});
  PortableEntity plain = entity("application", "application", "A", Json::object(), false, false, false, {});
  PortableEntity gone = plain;
  gone.entity_id = "application-2";
  gone.deleted = true;
  CategorySelection no_memory;
  no_memory.categories = {{"memory", false}};
  // Entities are counted as they come, not by distinct id: flagged is passed twice and counts
  // twice. The deleted one still counts as supported (plain and gone make 2), and the excluded
  // ones still count for secrets, mapping and activation.
  const PreviewCounts p = preview({flagged, plain, gone, flagged}, no_memory);
  EXPECT_EQ(p.supported, 2u);
  EXPECT_EQ(p.excluded, 2u);
  EXPECT_EQ(p.secret_bearing, 2u);
  EXPECT_EQ(p.mapping_required, 2u);
  EXPECT_EQ(p.pending_activation, 2u);
  EXPECT_EQ(p.conflicts, 0u);
  ASSERT_EQ(p.categories.size(), 2u);
  // The application row comes first although a memory entity leads the input, so the rows do not
  // follow the input's order.
  EXPECT_EQ(p.categories[0], (CategoryPreview{"application", 2, 0, 0, 0}));
  EXPECT_EQ(p.categories[1], (CategoryPreview{"memory", 0, 2, 2, 2}));
}

}  // namespace
}  // namespace kivo::sync
