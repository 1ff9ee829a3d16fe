#pragma once
// Project groups: named sets of folders worked on as one project, primary folder first.
//
// A stored group lives in the key-value store: its record under "projectGroups", its memory
// under "projectGroupMemory" and its instructions under "projectGroupInstructions", all keyed
// by its UUID. Every project whose folder no stored group claims (as a root or as a folder
// taken out of it, a "detached" path) is shown as a legacy group of its own: id "legacy:" +
// the project path, never stored, its memory the folder's project memory, no instructions.
//
// Every lookup lists all groups. One operation canonicalises each stored folder once (real
// paths are remembered for that operation only). A stored record that cannot be read is left
// out of the listing with a warning, so one damaged row does not take the others down. The
// caller holds the state lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/project_memory.hpp"
#include "db/projects.hpp"
#include "db/sqlite.hpp"
#include "support/json.hpp"

namespace kivo::db {

inline constexpr std::string_view kProjectGroupsNamespace = "projectGroups";
inline constexpr std::string_view kProjectGroupMemoryNamespace = "projectGroupMemory";
inline constexpr std::string_view kProjectGroupInstructionsNamespace = "projectGroupInstructions";
inline constexpr std::string_view kLegacyGroupPrefix = "legacy:";
inline constexpr size_t kGroupNameMaxChars = 80;
inline constexpr size_t kGroupInstructionsLimit = 32768;

struct ProjectGroupRoot {
  std::string path;  // canonical when stored
  std::string name;
  int64_t position = 0;
  Json to_json() const;
};

struct ProjectGroupRecord {
  std::string id;
  std::string name;
  std::string primary_path;  // equal to roots[0].path
  std::vector<ProjectGroupRoot> roots;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool pinned = false;
  int64_t last_opened_at = 0;
  bool legacy = false;
  std::vector<std::string> detached_paths;  // never holds a current root

  Json to_json() const;
};

struct ProjectGroupContextRecord {
  std::string group_id;
  std::vector<ProjectGroupRoot> roots;
  std::string instructions;
  ProjectMemoryRecord memory;
  Json to_json() const;
};

// Reads and checks the JSON text of a "projectGroups" row. "legacy" and "detachedPaths" may be
// missing; other members are required; repeated members are refused; unknown ones ignored.
ProjectGroupRecord group_from_value(std::string_view text);

// The group shown for a project that no stored group claims.
ProjectGroupRecord legacy_group(const ProjectRecord& project);

// Stored groups (by id) then legacy ones (in project order), sorted stably: pinned first, then
// most recently opened, then by lower-cased name, byte by byte.
std::vector<ProjectGroupRecord> list_project_groups(Connection& conn);
// The stored groups of list_project_groups, in its order, without the legacy ones.
std::vector<ProjectGroupRecord> list_stored_project_groups(Connection& conn);
std::optional<ProjectGroupRecord> group_by_id(Connection& conn, std::string_view id);
// The first listed group, stored or legacy, that has the folder as a root.
std::optional<ProjectGroupRecord> project_group_for_path(Connection& conn, std::string_view path);
// As project_group_for_path, but none for a legacy group.
std::optional<ProjectGroupRecord> stored_project_group_for_path(Connection& conn, std::string_view path);

// project_group_for_path for many folders while nothing changes the groups or projects (the
// caller holds the state lock throughout): the stored groups are read once and each folder is
// canonicalised once.
class ProjectGroupFinder {
 public:
  explicit ProjectGroupFinder(Connection& conn);
  ~ProjectGroupFinder();
  ProjectGroupFinder(const ProjectGroupFinder&) = delete;
  ProjectGroupFinder& operator=(const ProjectGroupFinder&) = delete;
  std::optional<ProjectGroupRecord> for_path(std::string_view path);
  // for_path when it gives a stored group, none for a legacy one (which is not built).
  std::optional<ProjectGroupRecord> stored_for_path(std::string_view path);
  // The canonical forms this finder has resolved, for other lookups of the same folders.
  CanonicalPaths& paths();
  // The project rows as the caller has just listed them (nothing writes projects while the
  // finder is in use), so that for_path finds a folder's row without a query.
  void know_projects(const std::vector<ProjectRecord>& projects);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `id`, when given, is the id the new group takes (a UUID no group has); else a fresh one.
ProjectGroupRecord create_project_group(Connection& conn, std::string_view name,
                                        const std::vector<std::string>& folders,
                                        std::optional<std::string> id = std::nullopt);
ProjectGroupRecord rename_project_group(Connection& conn, std::string_view id, std::string_view name);
// `roots` is the complete new folder list. Updating a legacy group with a second folder makes
// it a stored group with a new id and carries the folders' memory over into group memory.
ProjectGroupRecord update_project_group(Connection& conn, std::string_view id, std::string_view name,
                                        const std::vector<std::string>& roots);
// Removes the record, memory and instructions of a stored group, together.
void delete_project_group_record(Connection& conn, std::string_view id);

ProjectMemoryRecord get_project_group_memory(Connection& conn, std::string_view id);
ProjectMemoryRecord set_project_group_memory(Connection& conn, std::string_view id, const Json& entries,
                                             std::optional<int64_t> updated_at = std::nullopt);
// Removes a stored group's memory: the group then has none, not an empty list of entries.
void delete_project_group_memory(Connection& conn, std::string_view id);
std::string get_project_group_instructions(Connection& conn, std::string_view id);
std::string set_project_group_instructions(Connection& conn, std::string_view id, std::string_view content);

// The stored group that has the folder as a root, with its instructions and memory; none for
// a legacy group, a detached folder or a folder of no group.
std::optional<ProjectGroupContextRecord> project_group_context_for_path(Connection& conn, std::string_view path);

}  // namespace kivo::db
