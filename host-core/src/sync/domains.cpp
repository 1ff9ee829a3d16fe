/*
 * Holds the fixed table of sync domains, turns local projects and groups into ids other devices
 * can match, and counts what a sync would carry. project_scope ties the identity part together: it
 * looks up the row id, takes or makes an identity through an IdentityCache, then lets the user's
 * mappings and the group's roots replace it. A cache reads each identity entry once and then
 * answers from memory, so it sees no later change made around it. The overloads that take a
 * connection build a cache for that single call.
 */
#include "sync/domains.hpp"

#include "db/kv.hpp"
#include "db/projects.hpp"
#include "sessions/search_match.hpp"
#include "support/error.hpp"
#include "support/hash.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace kivo::sync {
namespace {

// The entry as an object of texts; absent counts as empty. Anything else fails as the record
// readers word it.
Json read_identities(db::Connection& conn, std::string_view key) {
  auto stored = db::kv_get(conn, kIdentitiesNamespace, key);
  if (!stored) return Json::object();
  if (!stored->is_object()) throw Error(fmt::format("invalid type: {}, expected a map", json::unexpected_text(*stored)));
  // Checking each member here lets IdentityCache::identity read a member as text without a type
  // test of its own.
  for (const auto& [member, value] : stored->items()) {
    if (!value.is_string()) {
      throw Error(fmt::format("invalid type: {}, expected a string", json::unexpected_text(value)));
    }
  }
  // The move is explicit because returning the optional's content would otherwise copy the whole
  // object.
  return std::move(*stored);
}

}  // namespace

const std::vector<DomainAdapter>& domain_adapters() {
  // Built once on the first call and never destroyed before exit, so the references and row
  // pointers handed out stay valid.
  static const std::vector<DomainAdapter> table = {
      {"application",
       {"theme", "language", "fontFamily", "fontScale", "thinkingDisplayMode", "enterToSend", "keybindings",
        "display bindings", "provider/model bindings"},
       {},
       {"window geometry", "default command shell", "network proxy", "developer mode", "onboarding state",
        "permission mode"},
       "application",
       {"provider ids", "model ids"},
       "field",
       "immediate-safe-settings-only",
       "import journal"},
      {"providers",
       {"provider identity", "models", "aliases", "parameters", "ordering", "defaults"},
       {"portableApiKey"},
       {"OAuth sessions", "readiness flags", "catalog caches"},
       "user-owned provider id",
       {"model bindings"},
       "provider aggregate",
       "review when credential-bearing or destination changes",
       "database plus secret-store journal"},
      {"mcp",
       {"scope", "transport", "command", "args", "endpoint", "desired enabled state"},
       {"env", "headers"},
       {"device approval", "local path bindings"},
       "scope plus user-owned MCP id",
       {"project mapping"},
       "one definition",
       "approval required before discovery",
       "capability write journal"},
      {"skills",
       {"metadata", "instructions", "bounded package resources"},
       {},
       {"external symlink targets", "execution approval", "dependencies"},
       "scope plus skill id",
       {"project mapping", "package resources"},
       "one package",
       "approval required before discovery",
       "bounded package write journal"},
      {"subagents",
       {"definition", "prompt", "model references", "tool preferences"},
       {},
       {"global-only ownership", "privileges", "execution approval"},
       "global subagent id",
       {"provider/model ids"},
       "one definition",
       "approval required before discovery",
       "capability write journal"},
      {"instructions",
       {"fixed global file", "registered project-root file", "group text"},
       {"instruction content"},
       {"unregistered repository files", "symlink targets"},
       "scope plus project/group identity",
       {"project mapping"},
       "one file or group text",
       "approval required before write",
       "atomic file replacement journal"},
      {"projects",
       {"logical identity", "name", "group roots", "ordering", "pinned"},
       {},
       {"absolute folder bindings"},
       "host-assigned logical project/group id",
       {"root mappings"},
       "project or ordered group",
       "mapping and approval required",
       "database import journal"},
      {"plugins",
       {"installation intent", "id/version/source metadata"},
       {},
       {"binaries", "plugin database", "permission grants", "activation"},
       "plugin id",
       {"future validated SDK settings only"},
       "one installation intent",
       "explicit installation and activation",
       "overlay journal"},
      {"automation",
       {"task definition", "prompt", "schedule", "references"},
       {"credential references"},
       {"execution ownership", "enabled state on new device"},
       "automation id",
       {"project mapping", "provider/model ids"},
       "one task",
       "approval plus local execution ownership",
       "database import journal"},
      {"memory",
       {"opt-in app-managed project/group memory"},
       {"memory content"},
       {"category subscription"},
       "project/group identity",
       {"project mapping"},
       "one memory unit",
       "mapping and approval required",
       "database import journal"},
  };
  return table;
}

const DomainAdapter* adapter_for(std::string_view domain) {
  for (const auto& a : domain_adapters()) {
    if (a.name == domain) return &a;
  }
  return nullptr;
}

bool CategorySelection::is_selected(std::string_view category) const {
  const auto it = categories.find(std::string(category));
  return it == categories.end() || it->second;
}

std::string stable_id(std::string_view prefix, std::string_view name) {
  const std::string valid = unicode::to_valid_utf8(unicode::trim_whitespace(name));
  // Lower-casing makes the id blind to case: " /Work/App " and "/work/app" hash alike. Any change
  // to these steps gives new ids to everything already published under the old ones.
  const std::string lowered = session_search::to_lower(valid);
  hash::Sha256 h;
  h.update(prefix);
  // The zero byte marks where the prefix ends, so "ab" with "c" and "a" with "bc" feed different
  // bytes to the hash. The length is given because a view built from the literal alone would stop
  // at the zero and be empty.
  h.update(std::string_view("\0", 1));
  h.update(lowered);
  return std::string(prefix) + ":" + h.finish_hex();
}

std::string IdentityCache::identity(std::string_view key, const std::string& member, std::string_view prefix) {
  auto entry = entries_.find(key);
  // A damaged entry throws before anything is cached, so the next call reads it again.
  if (entry == entries_.end()) entry = entries_.emplace(std::string(key), read_identities(conn_, key)).first;
  if (auto it = entry->second.find(member); it != entry->second.end()) return it->get<std::string>();
  std::string id = std::string(prefix) + uuid::new_v4();
  // The new id goes into the cached entry before any write, so a second request for the same
  // member returns the same id even while writes are deferred.
  entry->second[member] = id;
  if (deferred_) {
    // Only the entry's key is noted. 400 new members of "projects" leave one key here and cost one
    // write later.
    unwritten_.insert(std::string(key));
  } else {
    db::kv_set(conn_, kIdentitiesNamespace, key, entry->second);
  }
  return id;
}

// Nothing switches this back: ids made after a write_new wait for another one. The cache writes
// nothing on destruction, so ids not yet written are lost with it.
void IdentityCache::defer_writes() { deferred_ = true; }

void IdentityCache::write_new() {
  // The lookup cannot miss, since identity notes a key only after loading its entry and entries
  // are not erased. The set is cleared after the loop, so a write that throws leaves every key
  // noted.
  for (const auto& key : unwritten_) db::kv_set(conn_, kIdentitiesNamespace, key, entries_.find(key)->second);
  unwritten_.clear();
}

void IdentityCache::know_projects(const std::vector<db::ProjectRecord>& projects) {
  // Starts an empty map, dropping an earlier list. Even an empty project list switches
  // project_id_at from querying to answering from this map.
  project_ids_.emplace();
  for (const auto& p : projects) project_ids_->emplace(p.path, p.id);
  groups().know_projects(projects);
}

std::optional<int64_t> IdentityCache::project_id_at(std::string_view path) {
  // Once know_projects has run, a path missing from its list counts as unregistered without asking
  // the database.
  if (!project_ids_) {
    const auto project = db::project_by_canonical_path(conn_, path);
    return project ? std::optional(project->id) : std::nullopt;
  }
  const auto it = project_ids_->find(path);
  return it == project_ids_->end() ? std::nullopt : std::optional(it->second);
}

db::ProjectGroupFinder& IdentityCache::groups() {
  if (!groups_) groups_ = std::make_unique<db::ProjectGroupFinder>(conn_);
  return *groups_;
}

void store_identity(db::Connection& conn, std::string_view key, const std::string& member, const std::string& id) {
  Json entry = read_identities(conn, key);
  // An unchanged identity costs no write. The entry comes straight from the store, so an
  // IdentityCache that has already loaded it keeps its older copy.
  if (const auto it = entry.find(member); it != entry.end() && *it == id) return;
  entry[member] = id;
  db::kv_set(conn, kIdentitiesNamespace, key, entry);
}

std::string project_group_logical_id(db::Connection& conn, const db::ProjectGroupRecord& group) {
  IdentityCache ids(conn);
  return project_group_logical_id(ids, group);
}

std::string project_group_logical_id(IdentityCache& ids, const db::ProjectGroupRecord& group) {
  // A legacy group stores no identity. Its id equals the one project_scope derives for an
  // unregistered folder at the same primary path.
  if (group.legacy) return stable_id("project-path", group.primary_path);
  return ids.identity("groups", group.id, "project-group:");
}

ProjectScope project_scope(db::Connection& conn, std::string_view path, const ProjectIdentityOverrides& overrides) {
  IdentityCache ids(conn);
  return project_scope(ids, path, overrides);
}

ProjectScope project_scope(IdentityCache& ids, std::string_view path, const ProjectIdentityOverrides& overrides) {
  const std::string key(path);
  const auto project_override = overrides.projects.find(key);

  std::string candidate;
  // The row stored under exactly this path (one indexed lookup, not a scan of every project).
  const std::optional<int64_t> project = ids.project_id_at(path);
  if (!project) {
    candidate = stable_id("project-path", path);
  } else {
    // A registered project gets its stored identity on first use, override or not.
    candidate = ids.identity("projects", std::to_string(*project), "project:");
  }

  ProjectScope scope;
  scope.project_logical_id = project_override != overrides.projects.end() ? project_override->second : candidate;

  const auto group = ids.groups().stored_for_path(path);
  // Outside a stored group, the group id and root position stay absent.
  if (!group) return scope;

  std::string group_id;
  // A mapping for this very folder wins over one for the group's primary path, and both win over
  // the group's own identity.
  if (auto it = overrides.groups.find(key); it != overrides.groups.end()) {
    group_id = it->second;
  } else if (auto jt = overrides.groups.find(group->primary_path); jt != overrides.groups.end()) {
    group_id = jt->second;
  } else {
    group_id = project_group_logical_id(ids, *group);
  }

  std::optional<uint64_t> position;
  // The position counts from zero. A path that is not itself one of the roots gets none and keeps
  // its project id.
  for (size_t i = 0; i < group->roots.size(); ++i) {
    if (group->roots[i].path == path) {
      position = i;
      break;
    }
  }
  // A root is named by its place in the group unless the user mapped the project. For the second
  // root of group "project-group:x" the hashed name is "project-group:x:1", so reordering the
  // roots changes their ids.
  if (project_override == overrides.projects.end() && position) {
    scope.project_logical_id = stable_id("project-root", group_id + ":" + std::to_string(*position));
  }
  // Must follow the hash above, because the move empties group_id.
  scope.project_group_logical_id = std::move(group_id);
  scope.project_root_position = position;
  return scope;
}

PreviewCounts preview(const std::vector<PortableEntity>& entities, const CategorySelection& selection) {
  PreviewCounts totals;
  // The ordered map yields the categories ascending by name.
  std::map<std::string, CategoryPreview> per;
  for (const auto& e : entities) {
    auto [it, inserted] = per.try_emplace(e.domain);
    CategoryPreview& c = it->second;
    if (inserted) c.category = e.domain;
    // Each entity is either supported or excluded, so the two add up to the number of entities.
    // The counters below ignore the selection: two secret-bearing "mcp" entities with "mcp"
    // switched off give excluded 2 and secret_bearing 2.
    if (selection.is_selected(e.domain)) {
      ++totals.supported;
      ++c.supported;
    } else {
      ++totals.excluded;
      ++c.excluded;
    }
    if (e.secret_bearing) {
      ++totals.secret_bearing;
      ++c.secret_bearing;
    }
    if (e.mapping_required) {
      ++totals.mapping_required;
      ++c.mapping_required;
    }
    // Approval is counted in the totals only; a category row has no such field.
    if (e.requires_approval) ++totals.pending_activation;
  }
  for (auto& [name, c] : per) totals.categories.push_back(std::move(c));
  return totals;
}

Json PreviewCounts::to_json() const {
  Json list = Json::array();
  for (const auto& c : categories) {
    list.push_back({{"category", c.category},
                    {"supported", c.supported},
                    {"excluded", c.excluded},
                    {"secretBearing", c.secret_bearing},
                    {"mappingRequired", c.mapping_required}});
  }
  return Json{{"supported", supported},
              {"excluded", excluded},
              {"secretBearing", secret_bearing},
              {"mappingRequired", mapping_required},
              {"pendingActivation", pending_activation},
              {"conflicts", conflicts},
              {"categories", std::move(list)}};
}

}  // namespace kivo::sync
