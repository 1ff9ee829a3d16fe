#include "db/project_groups.hpp"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "db/kv.hpp"
#include "support/error.hpp"
#include "support/logging.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace kivo::db {
namespace {

constexpr std::string_view kLogTarget = "kivo_desktop_host_core::db::project_groups";
constexpr std::string_view kBlankPath = "project path must not be blank";
constexpr std::string_view kBlankRoot = "project group root path must not be blank";
constexpr std::string_view kNotFound = "project group not found";

// ---- Reading a stored record ----------------------------------------------------------------

// Reads members in declaration order; a wrong type fails at once, a missing required member
// fails once every present member has been checked, naming the first missing one.
class RecordReader {
 public:
  RecordReader(const Json& value, std::string_view type_name) : obj_(value) {
    if (!value.is_object()) {
      throw Error(fmt::format("invalid type: {}, expected struct {}", json::unexpected_text(value), type_name));
    }
  }

  const Json* take(std::string_view key, bool required = true) {
    const Json* v = json::member(obj_, key);
    if (!v && required && missing_.empty()) missing_ = key;
    return v;
  }

  std::string str(std::string_view key) {
    const Json* v = take(key);
    return v ? as_string(*v) : std::string();
  }

  int64_t i64(std::string_view key) {
    const Json* v = take(key);
    if (!v) return 0;
    if (auto n = json::as_i64(*v)) return *n;
    if (v->is_number_unsigned()) throw Error(fmt::format("invalid value: {}, expected i64", json::unexpected_text(*v)));
    throw Error(fmt::format("invalid type: {}, expected i64", json::unexpected_text(*v)));
  }

  bool boolean(std::string_view key, bool required = true) {
    const Json* v = take(key, required);
    if (!v) return false;
    if (!v->is_boolean()) throw Error(fmt::format("invalid type: {}, expected a boolean", json::unexpected_text(*v)));
    return v->get<bool>();
  }

  const Json* sequence(std::string_view key, bool required = true) {
    const Json* v = take(key, required);
    if (v && !v->is_array()) {
      throw Error(fmt::format("invalid type: {}, expected a sequence", json::unexpected_text(*v)));
    }
    return v;
  }

  void finish() const {
    if (!missing_.empty()) throw Error(fmt::format("missing field `{}`", missing_));
  }

  static std::string as_string(const Json& v) {
    if (!v.is_string()) throw Error(fmt::format("invalid type: {}, expected a string", json::unexpected_text(v)));
    return v.get<std::string>();
  }

 private:
  const Json& obj_;
  std::string_view missing_;
};

ProjectGroupRoot root_from_json(const Json& value) {
  RecordReader r(value, "ProjectGroupRoot");
  ProjectGroupRoot root;
  root.path = r.str("path");
  root.name = r.str("name");
  root.position = r.i64("position");
  r.finish();
  return root;
}

ProjectGroupRecord record_from_json(const Json& value) {
  RecordReader r(value, "ProjectGroupRecord");
  ProjectGroupRecord g;
  g.id = r.str("id");
  g.name = r.str("name");
  g.primary_path = r.str("primaryPath");
  if (const Json* roots = r.sequence("roots")) {
    for (const auto& item : *roots) g.roots.push_back(root_from_json(item));
  }
  g.created_at = r.i64("createdAt");
  g.updated_at = r.i64("updatedAt");
  g.pinned = r.boolean("pinned");
  g.last_opened_at = r.i64("lastOpenedAt");
  g.legacy = r.boolean("legacy", false);
  if (const Json* detached = r.sequence("detachedPaths", false)) {
    for (const auto& item : *detached) g.detached_paths.push_back(RecordReader::as_string(item));
  }
  r.finish();
  return g;
}

Json roots_json(const std::vector<ProjectGroupRoot>& roots) {
  Json list = Json::array();
  for (const auto& r : roots) list.push_back(r.to_json());
  return list;
}

bool is_blank(std::string_view s) { return unicode::trim_whitespace(s).empty(); }

// ---- Names and sorting ------------------------------------------------------------------------

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The trimmed name when it has 1 to 80 characters.
std::optional<std::string> valid_name(std::string_view name) {
  std::string_view trimmed = unicode::trim_whitespace(name);
  if (trimmed.empty() || char_count(trimmed) > kGroupNameMaxChars) return std::nullopt;
  return std::string(trimmed);
}

// The Unicode lower-case form, language-neutral so the order does not depend on the locale.
std::string lower_case(std::string_view name) {
  if (std::all_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x80; })) {
    std::string out(name);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

void sort_groups(std::vector<ProjectGroupRecord>& groups) {
  struct Key {
    bool pinned;
    int64_t last_opened_at;
    std::string lower;
    size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) {
    keys.push_back({groups[i].pinned, groups[i].last_opened_at, lower_case(groups[i].name), i});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.pinned != b.pinned) return a.pinned;
    if (a.last_opened_at != b.last_opened_at) return a.last_opened_at > b.last_opened_at;
    return a.lower < b.lower;  // char_traits<char> compares as unsigned bytes
  });
  std::vector<ProjectGroupRecord> sorted;
  sorted.reserve(groups.size());
  for (const auto& k : keys) sorted.push_back(std::move(groups[k.index]));
  groups = std::move(sorted);
}

// ---- Lookups within one operation -------------------------------------------------------------

void skip_record(std::string_view key, std::string_view error) {
  log::warn(kLogTarget, "skipping unreadable project group record", {{"group_id", key}, {"error", error}});
}

// The listing and the real paths it needed, built at most once for one operation. Nothing may
// write groups or projects between building it and the last use.
class GroupLookup {
 public:
  explicit GroupLookup(Connection& conn) : conn_(conn) {}

  CanonicalPaths& paths() { return paths_; }

  const std::vector<ProjectGroupRecord>& all() {
    if (!groups_) groups_ = build();
    return *groups_;
  }

  const ProjectGroupRecord* by_id(std::string_view id) {
    for (const auto& g : all()) {
      if (g.id == id) return &g;
    }
    return nullptr;
  }

  const ProjectGroupRecord* for_path(std::string_view path) {
    const auto& canonical = paths_.get(path);
    if (!canonical) return nullptr;
    for (const auto& g : all()) {
      for (const auto& root : g.roots) {
        if (root.path == *canonical) return &g;
      }
    }
    return nullptr;
  }

 private:
  std::vector<ProjectGroupRecord> build() {
    const auto projects = list_projects(conn_);
    std::vector<std::pair<std::string, std::string>> rows;
    {
      auto st = conn_.cached("SELECT key, value_json FROM kv WHERE ns = ?1 ORDER BY key");
      st->bind(1, kProjectGroupsNamespace);
      while (st->step()) rows.emplace_back(st->get_text(0), st->get_text(1));
    }
    std::vector<ProjectGroupRecord> out;
    std::unordered_set<std::string> claimed;
    for (const auto& [key, text] : rows) {
      ProjectGroupRecord g;
      try {
        g = group_from_value(text);
      } catch (const Error& e) {
        skip_record(key, e.message());
        continue;
      }
      std::vector<std::string> claims;
      bool readable = true;
      for (const auto& root : g.roots) {
        const auto& canonical = paths_.get(root.path);
        if (!canonical) {
          readable = false;
          break;
        }
        claims.push_back(*canonical);
      }
      if (!readable) {
        skip_record(key, kBlankRoot);
        continue;
      }
      for (const auto& detached : g.detached_paths) {
        if (const auto& canonical = paths_.get(detached)) claims.push_back(*canonical);
      }
      claimed.insert(claims.begin(), claims.end());
      out.push_back(std::move(g));
    }
    for (const auto& p : projects) {
      if (!claimed.contains(p.path)) out.push_back(legacy_group(p));
    }
    sort_groups(out);
    return out;
  }

  Connection& conn_;
  CanonicalPaths paths_;
  std::optional<std::vector<ProjectGroupRecord>> groups_;
};

ProjectGroupRecord require_group(GroupLookup& lookup, std::string_view id) {
  const ProjectGroupRecord* g = lookup.by_id(id);
  if (!g) throw Error(std::string(kNotFound));
  return *g;
}

std::string instructions_of(Connection& conn, const ProjectGroupRecord& g) {
  if (g.legacy) return {};
  auto stored = kv_get(conn, kProjectGroupInstructionsNamespace, g.id);
  if (!stored) return {};
  return json::string_member(*stored, "content").value_or("");
}

ProjectMemoryRecord memory_of(Connection& conn, const ProjectGroupRecord& g, CanonicalPaths& paths) {
  if (g.legacy) return get_project_memory(conn, g.primary_path, &paths);
  auto stored = kv_get(conn, kProjectGroupMemoryNamespace, g.id);
  if (!stored) return {};
  return memory_record_from_value(*stored);
}

// The canonical folders of a create or update, in order, without repeats. A folder that
// another stored group owns is refused; `own_id` names the group being updated.
std::vector<std::string> accept_folders(GroupLookup& lookup, const std::vector<std::string>& folders,
                                        std::optional<std::string_view> own_id) {
  std::vector<std::string> accepted;
  for (const auto& folder : folders) {
    const std::optional<std::string> canonical = lookup.paths().get(folder);
    if (!canonical) throw Error(std::string(kBlankRoot));
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::path(*canonical), ec)) {
      throw Error("project group root is not a directory: " + *canonical);
    }
    if (std::find(accepted.begin(), accepted.end(), *canonical) != accepted.end()) continue;
    if (const ProjectGroupRecord* owner = lookup.for_path(*canonical)) {
      if (!owner->legacy && (!own_id || owner->id != *own_id)) {
        throw Error("folder already belongs to a project group: " + *canonical);
      }
    }
    accepted.push_back(*canonical);
  }
  return accepted;
}

std::vector<ProjectGroupRoot> make_roots(const std::vector<std::string>& paths) {
  std::vector<ProjectGroupRoot> roots;
  roots.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    roots.push_back({paths[i], project_display_name(paths[i]), static_cast<int64_t>(i)});
  }
  return roots;
}

void register_projects(Connection& conn, const std::vector<std::string>& paths, CanonicalPaths& cache) {
  for (const auto& p : paths) {
    if (!upsert_project_row(conn, p, false, &cache)) throw Error(std::string(kBlankPath));
  }
}

void rename_project_row(Connection& conn, std::string_view name, std::string_view path) {
  auto st = conn.cached("UPDATE projects SET name = ?1 WHERE path = ?2");
  st->bind_all(name, path).exec();
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// ---- Records ----------------------------------------------------------------------------------

Json ProjectGroupRoot::to_json() const { return Json{{"path", path}, {"name", name}, {"position", position}}; }

Json ProjectGroupRecord::to_json() const {
  return Json{{"id", id},
              {"name", name},
              {"primaryPath", primary_path},
              {"roots", roots_json(roots)},
              {"createdAt", created_at},
              {"updatedAt", updated_at},
              {"pinned", pinned},
              {"lastOpenedAt", last_opened_at},
              {"legacy", legacy},
              {"detachedPaths", detached_paths}};
}

Json ProjectGroupContextRecord::to_json() const {
  return Json{{"groupId", group_id},
              {"roots", roots_json(roots)},
              {"instructions", instructions},
              {"memory", memory.to_json()}};
}

ProjectGroupRecord group_from_value(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) throw Error(parsed.error().message);
  ProjectGroupRecord g = record_from_json(*parsed);
  if (is_blank(g.id) || is_blank(g.name)) throw Error("project group record is missing an id or name");
  if (g.roots.empty() || is_blank(g.primary_path)) throw Error("project group record must contain a primary root");
  if (g.roots.front().path != g.primary_path) throw Error("project group primary root must be first");
  return g;
}

ProjectGroupRecord legacy_group(const ProjectRecord& project) {
  ProjectGroupRecord g;
  g.id = std::string(kLegacyGroupPrefix) + project.path;
  g.name = project.name;
  g.primary_path = project.path;
  g.roots.push_back({project.path, project.name, 0});
  g.created_at = project.created_at;
  g.updated_at = project.last_opened_at;
  g.pinned = project.pinned;
  g.last_opened_at = project.last_opened_at;
  g.legacy = true;
  return g;
}

// ---- Lookups ------------------------------------------------------------------------------------

std::vector<ProjectGroupRecord> list_project_groups(Connection& conn) {
  GroupLookup lookup(conn);
  return lookup.all();
}

std::optional<ProjectGroupRecord> group_by_id(Connection& conn, std::string_view id) {
  GroupLookup lookup(conn);
  if (const auto* g = lookup.by_id(id)) return *g;
  return std::nullopt;
}

std::optional<ProjectGroupRecord> project_group_for_path(Connection& conn, std::string_view path) {
  GroupLookup lookup(conn);
  if (const auto* g = lookup.for_path(path)) return *g;
  return std::nullopt;
}

std::optional<ProjectGroupRecord> stored_project_group_for_path(Connection& conn, std::string_view path) {
  auto g = project_group_for_path(conn, path);
  if (g && g->legacy) return std::nullopt;
  return g;
}

std::optional<ProjectGroupContextRecord> project_group_context_for_path(Connection& conn, std::string_view path) {
  GroupLookup lookup(conn);
  const ProjectGroupRecord* g = lookup.for_path(path);
  if (!g || g->legacy) return std::nullopt;
  ProjectGroupContextRecord ctx;
  ctx.group_id = g->id;
  ctx.roots = g->roots;
  ctx.instructions = instructions_of(conn, *g);
  ctx.memory = memory_of(conn, *g, lookup.paths());
  return ctx;
}

// ---- Changes ------------------------------------------------------------------------------------

ProjectGroupRecord create_project_group(Connection& conn, std::string_view name,
                                        const std::vector<std::string>& folders) {
  std::string_view trimmed = unicode::trim_whitespace(name);
  if (trimmed.empty()) throw Error("project group name must not be blank");
  if (char_count(trimmed) > kGroupNameMaxChars) throw Error("project group name exceeds 80 characters");
  if (folders.empty()) throw Error("project group requires at least one folder");

  GroupLookup lookup(conn);
  const auto accepted = accept_folders(lookup, folders, std::nullopt);
  const int64_t now = time::now_ms();

  ProjectGroupRecord g;
  g.name = std::string(trimmed);
  g.primary_path = accepted.front();
  g.roots = make_roots(accepted);
  g.created_at = g.updated_at = g.last_opened_at = now;
  return in_transaction(conn, [&] {
    register_projects(conn, accepted, lookup.paths());
    g.id = uuid::new_v4();
    kv_set(conn, kProjectGroupsNamespace, g.id, g.to_json());
    return g;
  });
}

ProjectGroupRecord rename_project_group(Connection& conn, std::string_view id, std::string_view name) {
  auto trimmed = valid_name(name);
  if (!trimmed) throw Error("project group name is invalid");
  GroupLookup lookup(conn);
  ProjectGroupRecord g = require_group(lookup, unicode::trim_whitespace(id));
  g.name = *trimmed;
  if (g.legacy) {
    rename_project_row(conn, g.name, g.primary_path);
    return g;
  }
  g.updated_at = time::now_ms();
  kv_set(conn, kProjectGroupsNamespace, g.id, g.to_json());
  return g;
}

ProjectGroupRecord update_project_group(Connection& conn, std::string_view id, std::string_view name,
                                        const std::vector<std::string>& roots) {
  auto trimmed = valid_name(name);
  if (!trimmed) throw Error("project group name is invalid");
  GroupLookup lookup(conn);
  const ProjectGroupRecord group = require_group(lookup, unicode::trim_whitespace(id));
  const std::optional<std::string> primary = lookup.paths().get(group.primary_path);
  if (!primary) throw Error("project group primary path is invalid");

  const auto accepted = accept_folders(lookup, roots, group.id);
  if (!contains(accepted, *primary)) throw Error("the primary folder cannot be removed");
  std::vector<std::string> paths{*primary};
  for (const auto& p : accepted) {
    if (p != *primary) paths.push_back(p);
  }
  std::vector<std::string> removed;
  for (const auto& root : group.roots) {
    if (!contains(paths, root.path)) removed.push_back(root.path);
  }
  for (const auto& p : removed) {
    if (project_has_sessions(conn, p)) throw Error("cannot remove a folder that still has chats: " + p);
  }

  // The conversion of a legacy group writes its memory and its record: both or neither.
  return in_transaction(conn, [&] {
    register_projects(conn, paths, lookup.paths());
    if (group.legacy && paths.size() == 1) {
      rename_project_row(conn, *trimmed, *primary);
      ProjectGroupRecord renamed = group;
      renamed.name = *trimmed;
      return renamed;
    }

    ProjectGroupRecord next;
    next.detached_paths = group.detached_paths;
    for (const auto& p : removed) {
      if (!contains(next.detached_paths, p)) next.detached_paths.push_back(p);
    }
    std::erase_if(next.detached_paths, [&](const std::string& p) { return contains(paths, p); });
    next.id = group.legacy ? uuid::new_v4() : group.id;
    next.name = *trimmed;
    next.primary_path = *primary;
    next.roots = make_roots(paths);
    next.created_at = group.created_at;
    next.last_opened_at = group.last_opened_at;
    next.pinned = group.pinned;
    next.updated_at = time::now_ms();
    next.legacy = false;

    if (group.legacy) {
      std::vector<ProjectMemoryEntryRecord> carried;
      for (size_t i = 0; i < paths.size(); ++i) {
        ProjectMemoryRecord memory = get_project_memory(conn, paths[i], &lookup.paths());
        if (memory.entries) {
          for (auto& e : *memory.entries) {
            carried.push_back({fmt::format("root-{}-{}", i, e.id), std::move(e.title), std::move(e.content)});
          }
        } else if (!memory.content.empty()) {
          carried.push_back({fmt::format("root-{}-legacy", i), project_display_name(paths[i]), memory.content});
        }
      }
      if (!carried.empty()) {
        kv_set(conn, kProjectGroupMemoryNamespace, next.id,
               memory_entries_value(render_project_memory_entries(carried), carried, time::now_ms()));
      }
    }
    kv_set(conn, kProjectGroupsNamespace, next.id, next.to_json());
    return next;
  });
}

void delete_project_group_record(Connection& conn, std::string_view id) {
  in_transaction(conn, [&] {
    kv_delete(conn, kProjectGroupsNamespace, id);
    kv_delete(conn, kProjectGroupMemoryNamespace, id);
    kv_delete(conn, kProjectGroupInstructionsNamespace, id);
  });
}

// ---- Memory and instructions --------------------------------------------------------------------

ProjectMemoryRecord get_project_group_memory(Connection& conn, std::string_view id) {
  GroupLookup lookup(conn);
  const ProjectGroupRecord g = require_group(lookup, id);
  return memory_of(conn, g, lookup.paths());
}

ProjectMemoryRecord set_project_group_memory(Connection& conn, std::string_view id, const Json& entries) {
  GroupLookup lookup(conn);
  const ProjectGroupRecord g = require_group(lookup, id);
  if (g.legacy) return set_project_memory_entries(conn, g.primary_path, entries);
  auto normalized = normalize_project_memory_entries(entries);
  std::string content = render_project_memory_entries(normalized);
  if (content.size() > kProjectMemoryLimit) throw Error(std::string(kMemoryTooLarge));
  const int64_t now = time::now_ms();
  kv_set(conn, kProjectGroupMemoryNamespace, g.id, memory_entries_value(content, normalized, now));
  return ProjectMemoryRecord{std::move(content), std::move(normalized), now};
}

std::string get_project_group_instructions(Connection& conn, std::string_view id) {
  GroupLookup lookup(conn);
  return instructions_of(conn, require_group(lookup, id));
}

std::string set_project_group_instructions(Connection& conn, std::string_view id, std::string_view content) {
  GroupLookup lookup(conn);
  const ProjectGroupRecord g = require_group(lookup, id);
  if (g.legacy) throw Error("legacy project groups use folder instructions");
  if (content.size() > kGroupInstructionsLimit) throw Error("project instructions exceed 32768 bytes");
  kv_set(conn, kProjectGroupInstructionsNamespace, g.id, Json{{"content", content}, {"updatedAt", time::now_ms()}});
  return std::string(content);
}

}  // namespace kivo::db
