/*
 * Stores one memory per project folder in the key-value store, keyed by the folder's canonical
 * path so that different spellings of a path reach the same row. Memory is either plain content or
 * a list of entries; a list is saved beside the text rendered from it, so a reader of content
 * alone still sees everything. Both setters check their input before they register the folder as a
 * project and write the row, so refused input changes nothing. Reads turn a missing row into an
 * empty record, and ProjectMemoryTable answers them from texts loaded once.
 */
#include "db/project_memory.hpp"

#include "db/kv.hpp"
#include "support/error.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"

namespace kivo::db {
namespace {

constexpr std::string_view kMemoryBlankPath = "project path must not be blank";

// Throws when the path has no canonical form, so no row is looked up or written under such a key.
std::string canonical_key(std::string_view path, CanonicalPaths& paths) {
  const auto& canonical = paths.get(path);
  if (!canonical) throw Error(std::string(kMemoryBlankPath));
  return *canonical;
}

// The folder becomes a project if it is not one yet; its last-opened time stays.
void register_project(Connection& conn, std::string_view path, CanonicalPaths& paths) {
  if (!upsert_project_row(conn, path, false, &paths)) throw Error(std::string(kMemoryBlankPath));
}

// A missing member and a blank one both come back as an empty string, so callers need one test for
// either.
std::string trimmed_string(const Json& element, std::string_view key) {
  if (auto s = json::string_member(element, key)) return std::string(unicode::trim_whitespace(*s));
  return {};
}

}  // namespace

Json ProjectMemoryEntryRecord::to_json() const { return Json{{"id", id}, {"title", title}, {"content", content}}; }

Json ProjectMemoryRecord::to_json() const {
  Json out{{"content", content}, {"updatedAt", updated_at}};
  // An empty list is still written as an empty array; the member is left out only when the record
  // has no entries at all.
  if (entries) {
    Json list = Json::array();
    for (const auto& e : *entries) list.push_back(e.to_json());
    out["entries"] = std::move(list);
  }
  return out;
}

std::vector<ProjectMemoryEntryRecord> normalize_project_memory_entries(const Json& value) {
  if (!value.is_array()) throw Error("project memory entries must be an array");
  std::vector<ProjectMemoryEntryRecord> out;
  for (const auto& element : value) {
    std::string id = trimmed_string(element, "id");
    if (id.empty()) throw Error("project memory entry id required");
    std::string content = trimmed_string(element, "content");
    // Dropped only after the id check, so an entry with blank content and no id still throws.
    // Repeated ids are kept.
    if (content.empty()) continue;
    out.push_back({std::move(id), trimmed_string(element, "title"), std::move(content)});
  }
  return out;
}

// Entries titled "A" with content "x" and untitled with content "y" give "## A", "x" and "y", each
// separated by a blank line.
std::string render_project_memory_entries(const std::vector<ProjectMemoryEntryRecord>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += "\n\n";
    const auto& e = entries[i];
    if (!e.title.empty()) {
      out += "## ";
      out += e.title;
      out += "\n\n";
    }
    out += e.content;
  }
  return out;
}

// All or nothing: one entry lacking a string member discards the whole list, while empty strings
// are accepted and nothing is trimmed.
std::optional<std::vector<ProjectMemoryEntryRecord>> parse_project_memory_entries(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<ProjectMemoryEntryRecord> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto id = json::string_member(element, "id");
    auto title = json::string_member(element, "title");
    auto content = json::string_member(element, "content");
    if (!id || !title || !content) return std::nullopt;
    out.push_back({std::move(*id), std::move(*title), std::move(*content)});
  }
  return out;
}

ProjectMemoryRecord memory_record_from_value(const Json& value) {
  ProjectMemoryRecord r;
  r.content = json::string_member(value, "content").value_or("");
  r.updated_at = json::i64_member(value, "updatedAt").value_or(0);
  // If the list cannot be parsed, entries stays unset and the content read above still serves.
  if (const Json* entries = json::member(value, "entries")) r.entries = parse_project_memory_entries(*entries);
  return r;
}

Json memory_entries_value(const std::string& content, const std::vector<ProjectMemoryEntryRecord>& entries,
                          int64_t updated_at) {
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(e.to_json());
  return Json{{"content", content}, {"entries", std::move(list)}, {"format", "entries-v1"}, {"updatedAt", updated_at}};
}

ProjectMemoryRecord get_project_memory(Connection& conn, std::string_view path, CanonicalPaths* paths) {
  CanonicalPaths local;
  const std::string key = canonical_key(path, paths ? *paths : local);
  auto stored = kv_get(conn, kProjectMemoryNamespace, key);
  if (!stored) return {};
  return memory_record_from_value(*stored);
}

ProjectMemoryTable::ProjectMemoryTable(Connection& conn) : texts_(kv_texts(conn, kProjectMemoryNamespace)) {}

ProjectMemoryRecord ProjectMemoryTable::get(std::string_view path, CanonicalPaths& paths) const {
  const std::string* text = stored_text(path, paths);
  if (!text) return {};
  return memory_record_from_value(kv_value_of(*text));
}

// The pointer refers into this table's own texts, so it must not outlive the table.
const std::string* ProjectMemoryTable::stored_text(std::string_view path, CanonicalPaths& paths) const {
  const auto it = texts_.find(canonical_key(path, paths));
  return it == texts_.end() ? nullptr : &it->second;
}

ProjectMemoryRecord set_project_memory(Connection& conn, std::string_view path, std::string_view content,
                                       std::optional<int64_t> updated_at) {
  CanonicalPaths paths;
  const std::string key = canonical_key(path, paths);
  if (content.size() > kProjectMemoryLimit) throw Error(std::string(kMemoryTooLarge));
  register_project(conn, path, paths);
  ProjectMemoryRecord r;
  r.content = std::string(content);
  r.updated_at = updated_at.value_or(time::now_ms());
  // Replaces the whole row without an entries member, so entries saved earlier are gone.
  kv_set(conn, kProjectMemoryNamespace, key, Json{{"content", r.content}, {"updatedAt", r.updated_at}});
  return r;
}

ProjectMemoryRecord set_project_memory_entries(Connection& conn, std::string_view path, const Json& entries,
                                               std::optional<int64_t> updated_at) {
  CanonicalPaths paths;
  const std::string key = canonical_key(path, paths);
  auto normalized = normalize_project_memory_entries(entries);
  std::string content = render_project_memory_entries(normalized);
  // The limit counts bytes of the rendered text, headings included: title "A" with content "x"
  // takes 7.
  if (content.size() > kProjectMemoryLimit) throw Error(std::string(kMemoryTooLarge));
  register_project(conn, path, paths);
  const int64_t now = updated_at.value_or(time::now_ms());
  kv_set(conn, kProjectMemoryNamespace, key, memory_entries_value(content, normalized, now));
  // The moves must come after the write above, which still reads both values.
  return ProjectMemoryRecord{std::move(content), std::move(normalized), now};
}

void delete_project_memory(Connection& conn, std::string_view path) {
  CanonicalPaths paths;
  kv_delete(conn, kProjectMemoryNamespace, canonical_key(path, paths));
}

}  // namespace kivo::db
