/*
 * Keeps groups of project folders as JSON records in the kv table and answers which group an id or
 * a folder belongs to. A project that no stored group claims appears as a legacy group, built on
 * the fly from its project row, so callers see both kinds in one order. Lookups share a
 * per-operation cache of rows, parsed records and canonical paths; changes read through it first
 * and write afterwards. Creating and updating check their input before opening the transaction.
 * When a legacy group becomes a stored one, it gets a new id and takes over the memory of its
 * folders.
 */
#include "db/project_groups.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <unordered_set>

#include "db/kv.hpp"
#include "support/error.hpp"
#include "support/logging.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace kivo::db {
namespace {

constexpr std::string_view kGroupsLog = "kivo_desktop_host_core::db::project_groups";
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

  // Remembers only the first missing required key and leaves the error to finish(). A record
  // without "id" whose "pinned" is 3 therefore fails on the type of "pinned", not on the missing
  // id.
  const Json* take(std::string_view key, bool required = true) {
    const Json* v = json::member(obj_, key);
    if (!v && required && missing_.empty()) missing_ = key;
    return v;
  }

  std::string str(std::string_view key) {
    const Json* v = take(key);
    return v ? as_string(*v) : std::string();
  }

  // A missing member gives 0 as a placeholder until finish() throws. An unsigned number that does
  // not convert, such as 9223372036854775808 (one above the int64_t maximum), is reported as an
  // invalid value; anything else that does not convert is an invalid type.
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

  // Null means the member is absent, whether it was required or not, so callers skip their loop on
  // null and leave the complaint to finish().
  const Json* sequence(std::string_view key, bool required = true) {
    const Json* v = take(key, required);
    if (v && !v->is_array()) {
      throw Error(fmt::format("invalid type: {}, expected a sequence", json::unexpected_text(*v)));
    }
    return v;
  }

  // Must be called after the last read: without it, a record that lacks a required member would
  // pass with empty or zero values.
  void finish() const {
    if (!missing_.empty()) throw Error(fmt::format("missing field `{}`", missing_));
  }

  static std::string as_string(const Json& v) {
    if (!v.is_string()) throw Error(fmt::format("invalid type: {}, expected a string", json::unexpected_text(v)));
    return v.get<std::string>();
  }

 private:
  // Held by reference, so the JSON value has to outlive the reader.
  const Json& obj_;
  // A view of the key given to take(); the callers here pass literals, which live long enough.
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

// The order of the reads decides which error a broken record reports. Each root is finished on its
// own, so a root without "path" fails at once, before a member missing from the outer record is
// reported. "legacy" and "detachedPaths" may be absent and then read as false and empty.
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

// The trimmed name when it has 1 to 80 characters.
std::optional<std::string> valid_name(std::string_view name) {
  // The limit applies after trimming, so spaces around a name do not count towards it.
  std::string_view trimmed = unicode::trim_whitespace(name);
  if (trimmed.empty() || unicode::char_count(trimmed) > kGroupNameMaxChars) return std::nullopt;
  return std::string(trimmed);
}

// ---- Lookups within one operation -------------------------------------------------------------

void skip_record(std::string_view key, std::string_view error) {
  log::warn(kGroupsLog, "skipping unreadable project group record", {{"group_id", key}, {"error", error}});
}

// Where a group stands in the sorted listing: the sort keys, then its place before sorting
// (stored groups by id, legacy groups after them), which the stable sort keeps for ties.
struct Rank {
  bool pinned;
  int64_t last_opened_at;
  std::string lower;
  size_t place;

  static Rank of(const ProjectGroupRecord& g, size_t place) {
    return Rank{g.pinned, g.last_opened_at, unicode::to_lower(g.name), place};
  }
  // Pinned groups come first, then the most recently opened, then the lower-cased name, then
  // place. A pinned group last opened at 5 precedes an unpinned one opened at 9; among unpinned
  // groups, 9 precedes 5.
  bool before(const Rank& o) const {
    if (pinned != o.pinned) return pinned;
    if (last_opened_at != o.last_opened_at) return last_opened_at > o.last_opened_at;
    if (lower != o.lower) return lower < o.lower;  // char_traits<char> compares as unsigned bytes
    return place < o.place;
  }
};

// Answers what the sorted listing of all groups would answer, for one operation, while doing
// as little as it can: a lookup by folder or id reads only the stored records that can name
// that text, resolves the stored folders written exactly like the folder first, and resolves
// all of them only when those do not settle whether the folder is claimed. Records and real
// paths are kept until the lookup goes away; nothing may write groups or projects meanwhile.
class GroupLookup {
 public:
  explicit GroupLookup(Connection& conn) : conn_(conn) {}

  // Shared with the functions that write, so a folder resolved during a check can be looked up
  // again in the same cache.
  CanonicalPaths& paths() { return paths_; }

  // Every project row, as the caller has just listed them, so that a lookup of many folders
  // finds each row without a query.
  void know_projects(const std::vector<ProjectRecord>& projects) {
    // Starts from an empty map each time. From now on a folder missing from this list counts as
    // having no project, because the database is no longer asked.
    known_.emplace();
    for (const auto& p : projects) known_->emplace(p.path, p);
  }

  // Every group, sorted.
  const std::vector<ProjectGroupRecord>& all() {
    if (listing_) return *listing_;
    std::vector<ProjectGroupRecord> out = stored_unsorted();
    const auto& claimed = claimed_set();
    for (const auto& p : list_projects(conn_)) {
      // Compares the project path as stored with canonical forms, so it depends on project rows
      // being keyed by their canonical path.
      if (!claimed.contains(p.path)) out.push_back(legacy_group(p));
    }
    listing_ = sorted(std::move(out));
    return *listing_;
  }

  // The stored groups in the order all() gives them (legacy groups only ever come between them,
  // never change their order), without listing the projects for the legacy ones.
  std::vector<ProjectGroupRecord> stored() { return sorted(stored_unsorted()); }

  // Matches the id inside the record, not the kv key of its row. If several records carry the same
  // id, the one that sorts first wins. For an id with the legacy prefix, the rest of the text is
  // taken as the project path.
  std::optional<ProjectGroupRecord> by_id(std::string_view id) {
    Best best;
    auto& all_rows = rows();
    for (size_t i = 0; i < all_rows.size(); ++i) {
      if (!may_name(all_rows[i], id)) continue;
      const auto* g = parsed(all_rows[i]);
      if (g && g->id == id) best.offer(*g, i);
    }
    if (id.starts_with(kLegacyGroupPrefix)) offer_legacy(best, id.substr(kLegacyGroupPrefix.size()));
    return best.take();
  }

  // The first group in listing order with a root stored exactly as the folder's canonical path.
  std::optional<ProjectGroupRecord> for_path(std::string_view path) { return for_path(path, false); }

  // for_path when it gives a stored group, none otherwise.
  std::optional<ProjectGroupRecord> stored_for_path(std::string_view path) {
    // With no stored rows the answer is already known, so the folder is not even resolved.
    if (rows().empty()) return std::nullopt;
    return for_path(path, true);
  }

 private:
  // `stored_only`: a folder that no stored group has as a root gives none without building its
  // legacy group (which is all it could give otherwise).
  std::optional<ProjectGroupRecord> for_path(std::string_view path, bool stored_only) {
    // Held by value, since the steps below ask the same cache for further paths.
    const std::optional<std::string> canonical = paths_.get(path);
    if (!canonical) return std::nullopt;
    Best best;
    auto& all_rows = rows();
    for (size_t i = 0; i < all_rows.size(); ++i) {
      if (!may_name(all_rows[i], *canonical)) continue;
      const auto* g = parsed(all_rows[i]);
      if (!g) continue;
      for (const auto& root : g->roots) {
        if (root.path == *canonical) {
          best.offer(*g, i);
          // One matching root is enough; offering the same group again would change nothing.
          break;
        }
      }
    }
    // Only a legacy group could still be found here, and this caller does not want one, so the
    // project query is skipped.
    if (stored_only && !best.group) return std::nullopt;
    offer_legacy(best, *canonical);
    auto found = best.take();
    // Applies to a stored record too, if its own JSON says "legacy": true.
    if (stored_only && found && found->legacy) return std::nullopt;
    return found;
  }

  struct Row {
    std::string key;
    std::string text;
    // Set once parsing has been tried, whatever the outcome; it tells a row not yet looked at from
    // one found unreadable, as both have no group.
    bool read = false;
    std::optional<ProjectGroupRecord> group;  // none once read: the record is unreadable
  };

  // Keeps the front-most of the groups offered, which gives the first match of the sorted listing
  // without sorting. If A was opened at 5 and B at 9, both unpinned, B replaces A; a later C that
  // ranks equal but for a higher place does not replace B.
  struct Best {
    std::optional<ProjectGroupRecord> group;
    std::optional<Rank> rank;
    void offer(const ProjectGroupRecord& g, size_t place) {
      Rank r = Rank::of(g, place);
      if (!rank || r.before(*rank)) {
        group = g;
        rank = std::move(r);
      }
    }
    // Moves the group out but leaves the rank set, so a Best is finished after one call.
    std::optional<ProjectGroupRecord> take() { return std::move(group); }
  };

  std::vector<ProjectGroupRecord> stored_unsorted() {
    std::vector<ProjectGroupRecord> out;
    for (auto& row : rows()) {
      if (const auto* g = parsed(row)) out.push_back(*g);
    }
    return out;
  }

  static std::vector<ProjectGroupRecord> sorted(std::vector<ProjectGroupRecord> out) {
    // Sorts small keys instead of whole records, and lower-cases each name once instead of at
    // every comparison. Each place occurs exactly once, so every record is moved out once.
    std::vector<Rank> ranks;
    ranks.reserve(out.size());
    for (size_t i = 0; i < out.size(); ++i) ranks.push_back(Rank::of(out[i], i));
    std::stable_sort(ranks.begin(), ranks.end(), [](const Rank& a, const Rank& b) { return a.before(b); });
    std::vector<ProjectGroupRecord> in_order;
    in_order.reserve(out.size());
    for (const auto& r : ranks) in_order.push_back(std::move(out[r.place]));
    return in_order;
  }

  // The stored rows by id, not yet read.
  std::vector<Row>& rows() {
    if (rows_) return *rows_;
    rows_.emplace();
    // The key order matters: the index of a row in this list is the place that settles ties.
    auto st = conn_.cached("SELECT key, value_json FROM kv WHERE ns = ?1 ORDER BY key");
    st->bind(1, kProjectGroupsNamespace);
    while (st->step()) rows_->push_back(Row{st->get_text(0), st->get_text(1), false, std::nullopt});
    return *rows_;
  }

  // False only when the row cannot hold the string `text`: without a backslash in it, every
  // string of the row stands verbatim between quotes.
  static bool may_name(const Row& row, std::string_view text) {
    // For a row already read, true says only that it is readable, not that it holds the text.
    // Callers therefore compare the parsed fields themselves.
    if (row.read) return row.group.has_value();
    // A backslash may begin an escape that hides the text, so such a row has to be parsed. Without
    // one, looking for /a/b with its quotes finds "/a/b" but not "/a/bc".
    if (row.text.find('\\') != std::string::npos) return true;
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    quoted += text;
    quoted += '"';
    return row.text.find(quoted) != std::string::npos;
  }

  // The record of a row, read and checked once; none (with a warning) when it is unreadable.
  const ProjectGroupRecord* parsed(Row& row) {
    if (row.read) return row.group ? &*row.group : nullptr;
    // Set before the attempt, so a broken record is parsed and warned about only once per lookup.
    row.read = true;
    ProjectGroupRecord g;
    try {
      g = group_from_value(row.text);
    } catch (const Error& e) {
      skip_record(row.key, e.message());
      return nullptr;
    }
    // Only a blank text can fail to canonicalise, so only blank roots are resolved here.
    for (const auto& root : g.roots) {
      if (is_blank(root.path) && !paths_.get(root.path)) {
        skip_record(row.key, kBlankRoot);
        return nullptr;
      }
    }
    row.group = std::move(g);
    // Points into the row list, which does not grow after loading, so the pointer stays valid as
    // long as the lookup does.
    return &*row.group;
  }

  // The legacy group of the project stored under exactly `project_path`, when no stored group
  // claims that folder. Legacy groups come after every stored group before sorting.
  void offer_legacy(Best& best, std::string_view project_path) {
    std::optional<ProjectRecord> project;
    if (known_) {
      if (auto it = known_->find(project_path); it != known_->end()) project = it->second;
    } else {
      project = project_by_canonical_path(conn_, project_path);
    }
    if (!project || claimed(project->path)) return;
    // The largest possible place puts the legacy group behind any stored group with equal sort
    // keys, as appending it does in all().
    best.offer(legacy_group(*project), std::numeric_limits<size_t>::max());
  }

  // Whether a stored group has a root or detached folder whose canonical form is `canonical`.
  bool claimed(const std::string& canonical) {
    // Tries the cheap way first: only records that hold the canonical text literally are parsed,
    // and one hit answers the question. Once the full set exists, it is used directly.
    if (claimed_) return claimed_->contains(canonical);
    for (auto& row : rows()) {
      if (!may_name(row, canonical)) continue;
      const auto* g = parsed(row);
      if (!g) continue;
      for (const auto& root : g->roots) {
        // Equal text is not enough: the stored path must also still resolve to itself.
        if (root.path == canonical && paths_.get(root.path) == canonical) return true;
      }
      for (const auto& d : g->detached_paths) {
        if (d == canonical && paths_.get(d) == canonical) return true;
      }
    }
    // A miss above proves nothing, because a root may be written differently: one stored as
    // /link/app that resolves to /data/app claims /data/app. Only the set of resolved paths can
    // answer no.
    return claimed_set().contains(canonical);
  }

  const std::unordered_set<std::string>& claimed_set() {
    if (claimed_) return *claimed_;
    claimed_.emplace();
    for (auto& row : rows()) {
      const auto* g = parsed(row);
      // An unreadable record claims nothing, so projects in its folders show up as legacy groups.
      if (!g) continue;
      for (const auto& root : g->roots) {
        if (const auto& c = paths_.get(root.path)) claimed_->insert(*c);
      }
      // Detached folders count as claimed, which keeps a folder taken out of a group from coming
      // back as a legacy group.
      for (const auto& d : g->detached_paths) {
        if (const auto& c = paths_.get(d)) claimed_->insert(*c);
      }
    }
    return *claimed_;
  }

  Connection& conn_;
  CanonicalPaths paths_;
  std::optional<std::vector<Row>> rows_;
  std::optional<std::unordered_set<std::string>> claimed_;
  std::optional<std::vector<ProjectGroupRecord>> listing_;
  // The transparent comparison lets find() take a string_view without building a string.
  std::optional<std::map<std::string, ProjectRecord, std::less<>>> known_;
};

ProjectGroupRecord require_group(GroupLookup& lookup, std::string_view id) {
  auto g = lookup.by_id(id);
  if (!g) throw Error(std::string(kNotFound));
  return std::move(*g);
}

std::string instructions_of(Connection& conn, const ProjectGroupRecord& g) {
  if (g.legacy) return {};
  auto stored = kv_get(conn, kProjectGroupInstructionsNamespace, g.id);
  if (!stored) return {};
  return json::string_member(*stored, "content").value_or("");
}

ProjectMemoryRecord memory_of(Connection& conn, const ProjectGroupRecord& g, CanonicalPaths& paths) {
  // A legacy group has no memory of its own and shows that of its folder. A stored group reads
  // only the entry under its id; the memories of its folders are not consulted.
  if (g.legacy) return get_project_memory(conn, g.primary_path, &paths);
  auto stored = kv_get(conn, kProjectGroupMemoryNamespace, g.id);
  if (!stored) return {};
  return memory_record_from_value(*stored);
}

// The canonical folders of a create or update, in order, without repeats. A folder that
// another stored group owns is refused; `own_id` names the group being updated.
std::vector<std::string> accept_folders(GroupLookup& lookup, const std::vector<std::string>& folders,
                                        std::optional<std::string_view> own_id) {
  // Repeats are judged on the canonical form, so two spellings of one folder give a single entry,
  // and the first position counts.
  std::vector<std::string> accepted;
  for (const auto& folder : folders) {
    const std::optional<std::string> canonical = lookup.paths().get(folder);
    if (!canonical) throw Error(std::string(kBlankRoot));
    std::error_code ec;
    // This overload reports trouble through ec instead of throwing, so a path that cannot be
    // examined is refused as not a directory.
    if (!std::filesystem::is_directory(std::filesystem::path(*canonical), ec)) {
      throw Error("project group root is not a directory: " + *canonical);
    }
    if (std::find(accepted.begin(), accepted.end(), *canonical) != accepted.end()) continue;
    if (const auto owner = lookup.for_path(*canonical)) {
      // A legacy owner is no obstacle, as it merely stands for the project row of that folder. A
      // group being updated may keep its own folders.
      if (!owner->legacy && (!own_id || owner->id != *own_id)) {
        throw Error("folder already belongs to a project group: " + *canonical);
      }
    }
    accepted.push_back(*canonical);
  }
  return accepted;
}

// Position 0 goes to the first path, and group_from_value demands that the first root be the
// primary one, so callers must put the primary folder first.
std::vector<ProjectGroupRoot> make_roots(const std::vector<std::string>& paths) {
  std::vector<ProjectGroupRoot> roots;
  roots.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    roots.push_back({paths[i], project_display_name(paths[i]), static_cast<int64_t>(i)});
  }
  return roots;
}

void register_projects(Connection& conn, const std::vector<std::string>& paths, CanonicalPaths& cache) {
  // Runs inside the caller's transaction, so a failure on a later path also undoes the rows
  // written for earlier ones.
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

// The member names must match those record_from_json reads; if a required one were renamed here,
// the saved group would be skipped as unreadable at the next lookup.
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
  // The test for empty roots has to come before front() is used below.
  if (g.roots.empty() || is_blank(g.primary_path)) throw Error("project group record must contain a primary root");
  if (g.roots.front().path != g.primary_path) throw Error("project group primary root must be first");
  return g;
}

// Nothing is stored for such a group. Its id contains the project path, which is how by_id finds
// the project again.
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

std::vector<ProjectGroupRecord> list_stored_project_groups(Connection& conn) {
  GroupLookup lookup(conn);
  return lookup.stored();
}

std::optional<ProjectGroupRecord> group_by_id(Connection& conn, std::string_view id) {
  GroupLookup lookup(conn);
  return lookup.by_id(id);
}

std::optional<ProjectGroupRecord> project_group_for_path(Connection& conn, std::string_view path) {
  GroupLookup lookup(conn);
  return lookup.for_path(path);
}

struct ProjectGroupFinder::Impl {
  GroupLookup lookup;
};

// One lookup serves all calls on the finder, so answers reflect the data as first read; after a
// write to groups or projects a new finder is needed.
ProjectGroupFinder::ProjectGroupFinder(Connection& conn) : impl_(std::make_unique<Impl>(Impl{GroupLookup(conn)})) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
ProjectGroupFinder::~ProjectGroupFinder() = default;
std::optional<ProjectGroupRecord> ProjectGroupFinder::for_path(std::string_view path) {
  return impl_->lookup.for_path(path);
}
CanonicalPaths& ProjectGroupFinder::paths() { return impl_->lookup.paths(); }
std::optional<ProjectGroupRecord> ProjectGroupFinder::stored_for_path(std::string_view path) {
  return impl_->lookup.stored_for_path(path);
}
void ProjectGroupFinder::know_projects(const std::vector<ProjectRecord>& projects) {
  impl_->lookup.know_projects(projects);
}

std::optional<ProjectGroupRecord> stored_project_group_for_path(Connection& conn, std::string_view path) {
  auto g = project_group_for_path(conn, path);
  if (g && g->legacy) return std::nullopt;
  return g;
}

std::optional<ProjectGroupContextRecord> project_group_context_for_path(Connection& conn, std::string_view path) {
  GroupLookup lookup(conn);
  const auto g = lookup.for_path(path);
  // A legacy group has no context of its own, so its folder gives none, just like a folder without
  // any group.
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
                                        const std::vector<std::string>& folders, std::optional<std::string> id) {
  std::string_view trimmed = unicode::trim_whitespace(name);
  if (trimmed.empty()) throw Error("project group name must not be blank");
  if (unicode::char_count(trimmed) > kGroupNameMaxChars) throw Error("project group name exceeds 80 characters");
  if (folders.empty()) throw Error("project group requires at least one folder");

  GroupLookup lookup(conn);
  const auto accepted = accept_folders(lookup, folders, std::nullopt);
  const int64_t now = time::now_ms();

  ProjectGroupRecord g;
  g.name = std::string(trimmed);
  // There is an entry here: folders is not empty, and its first folder was either accepted or
  // caused a throw.
  g.primary_path = accepted.front();
  g.roots = make_roots(accepted);
  g.created_at = g.updated_at = g.last_opened_at = now;
  return in_transaction(conn, [&] {
    register_projects(conn, accepted, lookup.paths());
    // A wished id that is malformed or already taken is replaced by a new one without an error, so
    // callers must use the id of the returned record.
    const bool usable = id && uuid::is_uuid(*id) && !kv_get(conn, kProjectGroupsNamespace, *id);
    g.id = usable ? std::move(*id) : uuid::new_v4();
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
    // The name of a legacy group is that of its project row, so only that row changes and no group
    // record is created.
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
  // Resolved again because the accepted folders are canonical and the two are compared as text.
  const std::optional<std::string> primary = lookup.paths().get(group.primary_path);
  if (!primary) throw Error("project group primary path is invalid");

  const auto accepted = accept_folders(lookup, roots, group.id);
  if (!contains(accepted, *primary)) throw Error("the primary folder cannot be removed");
  // Moves the primary folder to the front and keeps the order of the others: with primary /a, the
  // folders /b, /a, /c become /a, /b, /c.
  std::vector<std::string> paths{*primary};
  for (const auto& p : accepted) {
    if (p != *primary) paths.push_back(p);
  }
  std::vector<std::string> removed;
  for (const auto& root : group.roots) {
    if (!contains(paths, root.path)) removed.push_back(root.path);
  }
  // Checked before anything is written, so one folder with chats blocks the whole update.
  for (const auto& p : removed) {
    if (project_has_sessions(conn, p)) throw Error("cannot remove a folder that still has chats: " + p);
  }

  // The conversion of a legacy group writes its memory and its record: both or neither.
  return in_transaction(conn, [&] {
    register_projects(conn, paths, lookup.paths());
    // With a single folder there is nothing to group, so the group stays legacy and is only
    // renamed. The registration above has already made sure that the project row exists.
    if (group.legacy && paths.size() == 1) {
      rename_project_row(conn, *trimmed, *primary);
      ProjectGroupRecord renamed = group;
      renamed.name = *trimmed;
      return renamed;
    }

    ProjectGroupRecord next;
    // With roots /a and /b and /c detached, a change to /a and /c removes /b: the list grows to
    // /c, /b and then loses /c, which is a root again.
    next.detached_paths = group.detached_paths;
    for (const auto& p : removed) {
      if (!contains(next.detached_paths, p)) next.detached_paths.push_back(p);
    }
    std::erase_if(next.detached_paths, [&](const std::string& p) { return contains(paths, p); });
    // Conversion changes the id, so a caller that holds the legacy id has to switch to the one
    // returned.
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
      // After the conversion memory is read by group id alone, so whatever the folders hold is
      // copied now or would no longer be shown.
      std::vector<ProjectMemoryEntryRecord> carried;
      for (size_t i = 0; i < paths.size(); ++i) {
        ProjectMemoryRecord memory = get_project_memory(conn, paths[i], &lookup.paths());
        if (memory.entries) {
          for (auto& e : *memory.entries) {
            // The folder's index keeps ids apart: an entry "x" in the first two folders becomes
            // "root-0-x" and "root-1-x".
            carried.push_back({fmt::format("root-{}-{}", i, e.id), std::move(e.title), std::move(e.content)});
          }
        } else if (!memory.content.empty()) {
          // Memory kept as plain text, without entries, becomes one entry titled with the folder's
          // name.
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
  // Removes the record with its memory and instructions together. Project rows stay, so a folder
  // that has one and is claimed by no other group is listed as a legacy group again. The id is
  // used as given, without checking that the group exists.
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

ProjectMemoryRecord set_project_group_memory(Connection& conn, std::string_view id, const Json& entries,
                                             std::optional<int64_t> updated_at) {
  GroupLookup lookup(conn);
  const ProjectGroupRecord g = require_group(lookup, id);
  if (g.legacy) return set_project_memory_entries(conn, g.primary_path, entries, updated_at);
  auto normalized = normalize_project_memory_entries(entries);
  std::string content = render_project_memory_entries(normalized);
  // The limit applies to the rendered text in bytes and is tested before the write, so memory that
  // is too large leaves the old entry in place.
  if (content.size() > kProjectMemoryLimit) throw Error(std::string(kMemoryTooLarge));
  const int64_t now = updated_at.value_or(time::now_ms());
  kv_set(conn, kProjectGroupMemoryNamespace, g.id, memory_entries_value(content, normalized, now));
  return ProjectMemoryRecord{std::move(content), std::move(normalized), now};
}

void delete_project_group_memory(Connection& conn, std::string_view id) {
  GroupLookup lookup(conn);
  const ProjectGroupRecord g = require_group(lookup, id);
  // For a legacy group this deletes the memory of the folder itself, the same one that memory_of
  // shows.
  if (g.legacy) {
    delete_project_memory(conn, g.primary_path);
    return;
  }
  kv_delete(conn, kProjectGroupMemoryNamespace, g.id);
}

std::string get_project_group_instructions(Connection& conn, std::string_view id) {
  GroupLookup lookup(conn);
  return instructions_of(conn, require_group(lookup, id));
}

std::string set_project_group_instructions(Connection& conn, std::string_view id, std::string_view content) {
  GroupLookup lookup(conn);
  const ProjectGroupRecord g = require_group(lookup, id);
  // Refused rather than stored, because instructions_of returns empty text for a legacy group and
  // the content would never be read back.
  if (g.legacy) throw Error("legacy project groups use folder instructions");
  // Counts bytes, not characters: 20000 two-byte characters make 40000 bytes and are refused.
  if (content.size() > kGroupInstructionsLimit) throw Error("project instructions exceed 32768 bytes");
  kv_set(conn, kProjectGroupInstructionsNamespace, g.id, Json{{"content", content}, {"updatedAt", time::now_ms()}});
  return std::string(content);
}

}  // namespace kivo::db
