#pragma once
// Projects: one row of `projects` for every folder the host knows, keyed by its canonical path.
//
// The canonical path is the key of everything kept per folder (project rows, project memory,
// group roots and detached paths, scheduled tasks): "/" separators, no surrounding white
// space, no trailing "/" (except "/" itself and a drive root such as "C:/") and no "//?/"
// prefix before a drive letter. A folder that exists is resolved through its links first; one
// that does not is only normalised. The caller holds the state lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/sqlite.hpp"
#include "support/json.hpp"

namespace kivo::db {

// Key in the namespace "app" of the current workspace's project id (a JSON integer).
inline constexpr std::string_view kCurrentProjectKey = "currentProjectId";

struct ProjectRecord {
  int64_t id = 0;
  std::string path;  // canonical; unique
  std::string name;  // fixed when the row is inserted
  bool pinned = false;
  int64_t created_at = 0;
  int64_t last_opened_at = 0;

  // {"createdAt", "id", "lastOpenedAt", "name", "path", "pinned"}; times in milliseconds.
  Json to_json() const;
};

// Trimmed of Unicode white space, "\" turned into "/", an extended-length prefix before a drive
// letter dropped ("//?/C:/x" -> "C:/x") and trailing "/" removed (not after ":" and not from a
// lone "/"). None for blank text.
std::optional<std::string> normalize_project_path(std::string_view text);

// The real path of `text` (untrimmed; links, "." and ".." resolved; invalid UTF-8 replaced by
// U+FFFD), or `text` itself when it cannot be resolved, then normalised. None for blank text.
std::optional<std::string> canonical_project_path(std::string_view text);

// The last component of the path ("workspace" for the root, an empty path, a path ending in
// "..", or a component that is not UTF-8). Trailing "/" and a final "." do not count.
std::string project_display_name(std::string_view path);

// canonical_project_path remembered for the length of one operation, so a lookup that visits
// the same folders several times asks the file system once. Never keep one across requests:
// folders and links change between them.
class CanonicalPaths {
 public:
  const std::optional<std::string>& get(std::string_view text);

 private:
  std::optional<std::string> real(std::string_view text);
  std::unordered_map<std::string, std::optional<std::string>> memo_;
  std::unordered_map<std::string, std::optional<std::string>> parents_;  // their real paths
};

// Inserts the row of the folder, or on a conflict renews `last_opened_at` when `touch` (and
// leaves it otherwise); returns the row id, none for a blank path. Name, pinned and creation
// time of an existing row never change here. `paths` may serve the canonicalisation.
std::optional<int64_t> upsert_project_row(Connection& conn, std::string_view path, bool touch,
                                          CanonicalPaths* paths = nullptr);

// upsert_project_row; a blank path fails with "project path must not be blank".
int64_t ensure_project(Connection& conn, std::string_view path, bool touch);

std::optional<ProjectRecord> get_project(Connection& conn, int64_t id);
// The row whose stored path is exactly `canonical_path` (no canonicalisation here).
std::optional<ProjectRecord> project_by_canonical_path(Connection& conn, std::string_view canonical_path);
std::optional<std::string> project_path(Connection& conn, int64_t id);

// Pinned first, then most recently opened, then by name (ASCII letters without case).
std::vector<ProjectRecord> list_projects(Connection& conn);

// Deletes the row of the canonical path; true when one was deleted. Sessions and scheduled
// tasks that pointed at it lose their project (the foreign keys set it to NULL). Checks
// nothing else: the caller decides whether the project may go.
bool delete_project(Connection& conn, std::string_view path);

// Ids of the sessions of the folder's project, sessions marked deleted included.
std::vector<std::string> project_session_ids(Connection& conn, std::string_view path);

// Whether any session (deleted ones included) belongs to the project of a canonical path.
bool project_has_sessions(Connection& conn, std::string_view canonical_path);

}  // namespace kivo::db
