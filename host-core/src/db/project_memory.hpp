#pragma once
// Project memory: notes kept per folder, a free text or a list of titled entries from which the
// text is rendered. Stored as one key-value document, namespace "projectMemory", under the
// canonical project path. Group memory (project_groups) has the same shape and rules.
//
// Limits: the text, given or rendered, is at most 32768 bytes; the number and length of
// entries are not limited beyond that. The caller holds the state lock.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/projects.hpp"
#include "db/sqlite.hpp"
#include "support/json.hpp"

namespace kivo::db {

inline constexpr std::string_view kProjectMemoryNamespace = "projectMemory";
inline constexpr size_t kProjectMemoryLimit = 32768;
inline constexpr std::string_view kMemoryTooLarge = "project memory exceeds 32768 bytes";

struct ProjectMemoryEntryRecord {
  std::string id;
  std::string title;
  std::string content;
  Json to_json() const;
};

struct ProjectMemoryRecord {
  std::string content;
  // Absent for a plain-text memory and for stored entries that do not read back.
  std::optional<std::vector<ProjectMemoryEntryRecord>> entries;
  int64_t updated_at = 0;
  // {"content", "entries" (left out when absent), "updatedAt"}.
  Json to_json() const;
};

// The stored memory, or the empty record (no row is created). Fails on a blank path.
ProjectMemoryRecord get_project_memory(Connection& conn, std::string_view path, CanonicalPaths* paths = nullptr);

// The memory of many folders, as get_project_memory reads each: every row fetched in one query,
// each read when asked for. Only for the length of one hold of the state lock.
class ProjectMemoryTable {
 public:
  explicit ProjectMemoryTable(Connection& conn);
  ProjectMemoryRecord get(std::string_view path, CanonicalPaths& paths) const;
  // The row's text as stored, none without a row; get reads it.
  const std::string* stored_text(std::string_view path, CanonicalPaths& paths) const;

 private:
  std::map<std::string, std::string, std::less<>> texts_;
};

// Replaces the memory with a plain text (entries are dropped) and makes sure the folder is a
// project. Returns the stored record, without entries. `updated_at` defaults to now; config
// sync passes the time of the version it applies, so the memory reads back as that version.
ProjectMemoryRecord set_project_memory(Connection& conn, std::string_view path, std::string_view content,
                                       std::optional<int64_t> updated_at = std::nullopt);

// Replaces the memory with normalised entries and their rendered text, and makes sure the
// folder is a project.
ProjectMemoryRecord set_project_memory_entries(Connection& conn, std::string_view path, const Json& entries,
                                               std::optional<int64_t> updated_at = std::nullopt);

// Removes the row; no row is not an error.
void delete_project_memory(Connection& conn, std::string_view path);

// Entries as the interface sends them: an array of objects, each with a non-blank string
// "id"; id, title and content trimmed; entries whose content is blank dropped; order kept.
// Fails with "project memory entries must be an array" or "project memory entry id required".
std::vector<ProjectMemoryEntryRecord> normalize_project_memory_entries(const Json& value);

// "## " + title, two line feeds and the content for a titled entry, the content alone
// otherwise; blocks joined with two line feeds.
std::string render_project_memory_entries(const std::vector<ProjectMemoryEntryRecord>& entries);

// Stored entries read back: every element an object with string "id", "title" and "content";
// any other shape gives none.
std::optional<std::vector<ProjectMemoryEntryRecord>> parse_project_memory_entries(const Json& value);

// A stored memory document as a record: string "content" (else empty), integer "updatedAt"
// (else 0), entries when they read back.
ProjectMemoryRecord memory_record_from_value(const Json& value);

// The stored form of entries: {"content", "entries", "format": "entries-v1", "updatedAt"}.
Json memory_entries_value(const std::string& content, const std::vector<ProjectMemoryEntryRecord>& entries,
                          int64_t updated_at);

}  // namespace kivo::db
