/*
 * Carries out the user's decision on a waiting sync item, and ties logical ids to local folders.
 * Approving and rejecting both load settings, vault key and pending bundle together, change them
 * in memory through approve_item or reject_item, and then store them. The run lock is taken before
 * the state lock, and approving gives up the state lock before apply_bundle takes over. Mapping
 * checks its folders on disk first and touches the stored settings only once they have all
 * resolved. The last two functions carry mapped ids into the stored identities and back into
 * mappings.
 */
#include "sync/approval_methods.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include "capabilities/levels.hpp"
#include "db/project_groups.hpp"
#include "db/projects.hpp"
#include "state.hpp"
#include "support/error.hpp"
#include "support/unicode.hpp"
#include "sync/apply.hpp"
#include "sync/capture.hpp"
#include "sync/domains.hpp"
#include "sync/manifest_maps.hpp"
#include "sync/public_state.hpp"
#include "sync/run_state.hpp"

namespace kivo::sync {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoPaths = "CONFIG_SYNC_INVALID: one to thirty-two mapping paths are required";

// The state lock is held only while the shared pointer is copied, so a caller that then waits for
// a long sync run does not block the state meanwhile. The caller's copy keeps the mutex alive
// while it is held.
std::shared_ptr<SyncRunLock> run_lock_of(SharedState& shared) {
  auto guard = shared.lock();
  return sync_run_state(*guard).lock;
}

StoredConfig configured(AppState& state) {
  auto config = load_config(state.db->conn());
  if (!config) throw Error("CONFIG_SYNC_INVALID: sync is not configured");
  return std::move(*config);
}

// approvalId and digest, both required strings used exactly as sent.
std::pair<std::string, std::string> approval_params(const Json& params) {
  const auto id = params.is_object() ? json::string_member(params, "approvalId") : std::nullopt;
  if (!id) throw Error("CONFIG_SYNC_INVALID: approvalId is required");
  const auto digest = params.is_object() ? json::string_member(params, "digest") : std::nullopt;
  if (!digest) throw Error("CONFIG_SYNC_INVALID: approval digest is required");
  return {*id, *digest};
}

// What approve and reject work on: the settings, the key and the bundle of this moment.
struct Pending {
  StoredConfig config;
  VaultKey key{};
  PendingBundle bundle;
};

// Runs under the caller's state lock. Settings come first because the key is looked up from them,
// and the bundle can only be loaded with that key. A missing configuration, a locked vault and an
// absent bundle each throw their own error.
Pending load_open_bundle(AppState& state) {
  Pending out;
  out.config = configured(state);
  auto key = local_vault_key(*state.secrets, out.config);
  if (!key) throw Error("CONFIG_SYNC_LOCKED: backup vault is locked");
  out.key = *key;
  auto bundle = load_pending(state, out.key);
  if (bundle && bundle->applying()) {
    // An apply the host did not finish is finished first: a decision is applied on its own.
    recover_import_journal(state, out.config, out.key, *bundle);
    // Recovery works on the stored bundle, so the copy read before it is out of date. Nothing may
    // be left afterwards, which the next check reports as no longer pending.
    bundle = load_pending(state, out.key);
  }
  if (!bundle) throw Error("CONFIG_SYNC_INVALID: approval is no longer pending");
  out.bundle = std::move(*bundle);
  return out;
}

std::string dismissed_key(const PortableEntity& e) { return e.domain + ":" + e.entity_id; }

// The iterator points into bundle.approvals and is good only until that vector is changed.
std::vector<PendingApproval>::iterator find_item(PendingBundle& bundle, const std::string& id) {
  auto it = std::find_if(bundle.approvals.begin(), bundle.approvals.end(),
                         [&](const PendingApproval& a) { return a.approval_id == id; });
  if (it == bundle.approvals.end()) throw Error("CONFIG_SYNC_INVALID: approval is not pending");
  return it;
}

// The id alone is not enough: the digest shows that the decision was made about the content the
// item holds now.
void check_digest(const PendingApproval& item, const std::string& digest) {
  if (item.entity.digest != digest) throw Error("CONFIG_SYNC_CONFLICT: approval digest is stale");
}

// lstat of the path itself: a trailing separator would make the system follow a final link.
bool is_symlink_itself(const std::string& path) {
  std::string own = path;
  while (own.size() > 1 && own.back() == '/') own.pop_back();
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(own, ec);
  // An error, such as a missing path, counts as no link here; resolve_mapping_path then reports it
  // when it asks for the canonical path.
  return !ec && st.type() == fs::file_type::symlink;
}

}  // namespace

// Changes only the two objects passed in. Both checks come before the first change, so a wrong id
// or a stale digest leaves them as they were; the caller does the storing.
PortableEntity approve_item(PendingBundle& bundle, StoredConfig& config, const std::string& approval_id,
                            const std::string& digest) {
  auto it = find_item(bundle, approval_id);
  check_digest(*it, digest);
  it->approved = true;
  // A copy, because the loop below moves the items out and replaces the vector, after which the
  // iterator is no longer valid.
  const PendingApproval chosen = *it;
  if (is_conflict_copy(chosen.entity)) {
    // The user picked one side of the conflict: the other side is declined.
    const EntityKey logical = logical_entity_key(chosen.entity);
    std::vector<PendingApproval> kept;
    for (auto& item : bundle.approvals) {
      const bool other_side = item.approval_id != chosen.approval_id && is_conflict_copy(item.entity) &&
                              logical_entity_key(item.entity) == logical;
      if (other_side) {
        // Recorded by domain and entity id with the digest as value, so the record stands for this
        // exact content of the entity.
        config.dismissed[dismissed_key(item.entity)] = item.entity.digest;
      } else {
        kept.push_back(std::move(item));
      }
    }
    bundle.approvals = std::move(kept);
  }
  // Set for every approval, conflict or not. Once stored, this state makes load_open_bundle finish
  // the apply first if the host stops halfway.
  bundle.journal_state = std::string(kJournalApplying);
  return chosen.entity;
}

void reject_item(PendingBundle& bundle, StoredConfig& config, const std::string& approval_id,
                 const std::string& digest) {
  auto it = find_item(bundle, approval_id);
  check_digest(*it, digest);
  // Must come before the erase, which destroys the item the iterator refers to.
  config.dismissed[dismissed_key(it->entity)] = it->entity.digest;
  bundle.approvals.erase(it);
  // A decision the vault does not hold yet: the next run goes on to the server.
  config.last_local_digest = std::string(kUnpublishedDecisionDigest);
}

Json approve(SharedState& shared, const outbox::LineSender& sender, const Json& params) {
  const auto lock = run_lock_of(shared);
  std::lock_guard held(*lock);
  const auto [id, digest] = approval_params(params);
  Pending p;
  {
    auto guard = shared.lock();
    p = load_open_bundle(*guard);
  }
  // Works on the loaded copies without the state lock; the run lock still held keeps another
  // approve, reject or mapping out. If it throws, nothing has been stored yet.
  const PortableEntity chosen = approve_item(p.bundle, p.config, id, digest);
  {
    // The approval and the journal are on disk before anything local changes.
    auto guard = shared.lock();
    store_pending(*guard, p.key, p.bundle);
    save_config(guard->db->conn(), p.config);
  }
  // Stays empty when there is no stored base; the comparison then gets a null pointer in its
  // place.
  std::optional<RevisionManifest> base;
  {
    auto guard = shared.lock();
    base = load_base(*guard, p.key);
  }
  // The approved item lands over what this device holds of it now; everything else is weighed
  // against the local state the bundle was made from, so what changed here since stays.
  const RevisionManifest comparison = journal_comparison(p.bundle, base ? &*base : nullptr);
  const Deferred deferred = apply_bundle(shared, p.config, p.key, comparison, p.bundle, base);
  // Taken only after apply_bundle has returned, since that call is given the shared state itself
  // and not a guard. It is then kept to the end, so the notification and the answer describe the
  // same state.
  auto guard = shared.lock();
  send_state_notification(sender, *guard);
  // The item waits again for what it needs; the answer says what that is.
  if (const auto it = deferred.find({chosen.domain, chosen.entity_id});
      it != deferred.end() && it->second.starts_with(kDependencyCode)) {
    // Only a missing dependency of the chosen item becomes an error. Other deferrals, and those of
    // other items, do not fail the call. The state notification has already been sent by then.
    throw Error(it->second + "; approve that provider first");
  }
  return public_state(*guard);
}

Json reject(SharedState& shared, const outbox::LineSender& sender, const Json& params) {
  const auto lock = run_lock_of(shared);
  std::lock_guard held(*lock);
  const auto [id, digest] = approval_params(params);
  // Held to the end, unlike in approve: rejecting does not call apply_bundle, so loading, changing
  // and storing happen under one hold.
  auto guard = shared.lock();
  AppState& state = *guard;
  Pending p = load_open_bundle(state);
  reject_item(p.bundle, p.config, id, digest);
  // An empty bundle is removed and not stored, so a later decision finds none and is told that the
  // approval is no longer pending.
  if (p.bundle.approvals.empty()) {
    clear_pending(state);
  } else {
    store_pending(state, p.key, p.bundle);
  }
  save_config(state.db->conn(), p.config);
  send_state_notification(sender, state);
  return public_state(state);
}

// Members that are not strings or are blank are skipped without an error. The limit counts both
// sources together and before duplicates are removed: thirty-two entries in the list plus the
// single path make thirty-three and are refused, even if they name the same folder.
std::vector<std::string> requested_mapping_paths(const Json& params) {
  std::vector<std::string> out;
  if (!params.is_object()) throw Error(std::string(kNoPaths));
  if (auto it = params.find("paths"); it != params.end() && it->is_array()) {
    for (const auto& member : *it) {
      if (!member.is_string()) continue;
      std::string p(unicode::trim_whitespace(member.get<std::string>()));
      if (!p.empty()) out.push_back(std::move(p));
    }
  }
  if (auto path = json::string_member(params, "path")) {
    std::string p(unicode::trim_whitespace(*path));
    if (!p.empty()) out.push_back(std::move(p));
  }
  if (out.empty() || out.size() > kMaxMappingPaths) throw Error(std::string(kNoPaths));
  return out;
}

std::string resolve_mapping_path(const std::string& requested) {
  // Has to come before the canonical path is taken, which follows links and would hide that the
  // request was one. Only the last part of the path is tested; links higher up are simply
  // resolved.
  if (is_symlink_itself(requested)) {
    throw Error("CONFIG_SYNC_MAPPING_REQUIRED: symbolic links are not valid project mappings");
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(requested, ec);
  if (ec) throw Error("CONFIG_SYNC_MAPPING_REQUIRED: mapped project folder is unavailable", {ec.message()});
  if (!fs::is_directory(canonical, ec)) throw Error("CONFIG_SYNC_MAPPING_REQUIRED: mapped path is not a folder");
  return capabilities::normalize_project_path(unicode::to_valid_utf8(canonical.native()));
}

// The list must not be empty for a plain id, because its first element is taken. A group id keeps
// a group mapping even with one folder, and a plain id with two folders gets one too. Erasing from
// the other map keeps an id from having two mappings at once.
void set_project_mapping(StoredConfig& config, const std::string& logical_id, std::vector<std::string> paths) {
  if (logical_id.starts_with("project-group:") || paths.size() > 1) {
    config.project_mappings.erase(logical_id);
    config.project_group_mappings[logical_id] = std::move(paths);
  } else {
    config.project_group_mappings.erase(logical_id);
    config.project_mappings[logical_id] = std::move(paths.front());
  }
}

Json map_project(SharedState& shared, const Json& params) {
  const auto lock = run_lock_of(shared);
  std::lock_guard held(*lock);
  const auto raw = params.is_object() ? json::string_member(params, "logicalId") : std::nullopt;
  const std::string logical_id = raw ? std::string(unicode::trim_whitespace(*raw)) : std::string();
  // Measured after trimming and in bytes, so text outside ASCII reaches the limit with fewer
  // characters.
  if (logical_id.empty() || logical_id.size() > kMaxLogicalIdBytes) {
    throw Error("CONFIG_SYNC_INVALID: mapping logicalId is required");
  }
  if (logical_id.find_first_of("/\\") != std::string::npos) {
    throw Error("CONFIG_SYNC_INVALID: mapping logicalId is unsafe");
  }
  std::vector<std::string> resolved;
  for (const auto& requested : requested_mapping_paths(params)) {
    std::string path = resolve_mapping_path(requested);
    // Compared after resolving, so two spellings of a folder count once: /a/b and /a/x/../b leave
    // one entry, and a plain id then gets a single project mapping. The order of the request is
    // kept.
    if (std::find(resolved.begin(), resolved.end(), path) == resolved.end()) resolved.push_back(std::move(path));
  }
  auto guard = shared.lock();
  // Loaded only now, after the slow folder checks, so the mapping is added to the current settings
  // and does not overwrite a change made in the meantime.
  StoredConfig config = configured(*guard);
  set_project_mapping(config, logical_id, std::move(resolved));
  save_config(guard->db->conn(), config);
  return public_state(*guard);
}

void keep_mapped_identities(db::Connection& conn, const StoredConfig& config) {
  const ProjectIdentityOverrides overrides = identity_overrides(config);
  // The capture's lookups: a project by its own folder, a group by its primary one.
  for (const auto& project : db::list_projects(conn)) {
    if (const auto it = overrides.projects.find(project.path); it != overrides.projects.end()) {
      store_identity(conn, "projects", std::to_string(project.id), it->second);
    }
  }
  for (const auto& group : db::list_stored_project_groups(conn)) {
    if (const auto it = overrides.groups.find(group.primary_path); it != overrides.groups.end()) {
      store_identity(conn, "groups", group.id, it->second);
    }
  }
}

bool map_folders_the_vault_knows(db::Connection& conn, StoredConfig& config, const RevisionManifest& remote) {
  // Logical ids of live vault projects that neither mapping table names. Each is taken out when a
  // local folder claims it.
  std::set<std::string> unmapped;
  for (const auto& e : remote.entities) {
    if (e.domain != "projects" || e.deleted || is_conflict_copy(e)) continue;
    const auto logical = json::string_member(e.payload, "logicalId");
    if (!logical || config.project_mappings.contains(*logical) || config.project_group_mappings.contains(*logical)) {
      continue;
    }
    unmapped.insert(*logical);
  }
  if (unmapped.empty()) return false;
  // Built once, before any mapping is added, so the ids worked out below do not depend on the
  // order in which folders are matched.
  const ProjectIdentityOverrides overrides = identity_overrides(config);
  IdentityCache ids(conn);
  bool added = false;
  // The erase is both test and claim: an id that is not wanted, or was already claimed, gives zero
  // and is ignored. The first folder to match therefore keeps the id.
  auto map = [&](const std::string& logical, std::vector<std::string> paths) {
    if (!unmapped.erase(logical)) return;
    set_project_mapping(config, logical, std::move(paths));
    added = true;
  };
  // The folders as capture names them: a project outside any group by its own id, a group by
  // the id of its primary folder's scope.
  for (const auto& project : db::list_projects(conn)) {
    const ProjectScope scope = project_scope(ids, project.path, overrides);
    if (!scope.project_group_logical_id) map(scope.project_logical_id, {project.path});
  }
  for (const auto& group : db::list_stored_project_groups(conn)) {
    const ProjectScope scope = project_scope(ids, group.primary_path, overrides);
    std::vector<std::string> roots;
    for (const auto& r : group.roots) roots.push_back(r.path);
    map(scope.project_group_logical_id ? *scope.project_group_logical_id : project_group_logical_id(ids, group),
        std::move(roots));
  }
  return added;
}

}  // namespace kivo::sync
