#include "sync/history_methods.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "state.hpp"
#include "support/error.hpp"
#include "support/logging.hpp"
#include "support/uuid.hpp"
#include "sync/append_only.hpp"
#include "sync/apply.hpp"
#include "sync/capture.hpp"
#include "sync/history.hpp"
#include "sync/local_state.hpp"
#include "sync/manifest_maps.hpp"
#include "sync/merge.hpp"
#include "sync/public_state.hpp"
#include "sync/remote.hpp"
#include "sync/run_state.hpp"

namespace kivo::sync {
namespace {

constexpr std::string_view kTarget = "config_sync";
constexpr std::string_view kEmptyVault = "CONFIG_SYNC_REMOTE: cannot restore from an empty vault";

StoredConfig configured_history(AppState& state) {
  auto config = load_config(state.db->conn());
  if (!config) throw Error("CONFIG_SYNC_INVALID: sync is not configured");
  return std::move(*config);
}

VaultKey unlocked(AppState& state, const StoredConfig& config) {
  auto key = local_vault_key(*state.secrets, config);
  if (!key) throw Error("CONFIG_SYNC_LOCKED: backup vault is locked");
  return *key;
}

std::string restore_target(const Json& params) {
  const bool acknowledged = params.is_object() && params.contains("acknowledgePropagation") &&
                            params["acknowledgePropagation"].is_boolean() &&
                            params["acknowledgePropagation"].get<bool>();
  if (!acknowledged) throw Error("CONFIG_SYNC_INVALID: restore propagation warning must be acknowledged");
  const auto id = params.is_object() ? json::string_member(params, "revisionId") : std::nullopt;
  if (!id) throw Error("CONFIG_SYNC_INVALID: revisionId is required");
  validate_remote_id(*id, "revision");
  return *id;
}

// The tips the restored revision goes on top of, and the strict head's ETag.
struct Tips {
  std::vector<std::string> ids;
  std::optional<std::string> etag;
};

Tips current_tips(const WebDavTransport& transport, const StoredConfig& config, const VaultKey& key) {
  const RemoteVault vault = remote_vault(config);
  Tips tips;
  if (config.remote_mode == RemoteMode::append_only) {
    NoSyncProgress quiet;
    const auto remote = read_append_only_remote(transport, vault, key, quiet);
    if (!remote || remote->tips.empty()) throw Error(std::string(kEmptyVault));
    tips.ids = remote->tips;
    return tips;
  }
  const auto head = read_remote_head(transport, vault, key);
  if (!head) throw Error(std::string(kEmptyVault));
  tips.ids = {head->head.revision_id};
  tips.etag = head->etag;
  return tips;
}

}  // namespace

Json list_history_method(SharedState& shared) {
  StoredConfig config;
  VaultKey key{};
  std::string password;
  {
    auto guard = shared.lock();
    config = configured_history(*guard);
    key = unlocked(*guard, config);
    password = webdav_password(*guard->secrets, config);
  }
  const WebDavTransport transport = transport_with_password(config, std::move(password));
  return list_history(transport, config, key);
}

Json restore(SharedState& shared, const outbox::LineSender& sender, const Json& params) {
  const std::string target_id = restore_target(params);  // before waiting for a running sync
  SyncRunState run;
  {
    auto guard = shared.lock();
    run = sync_run_state(*guard);
  }
  std::lock_guard run_lock(*run.lock);

  StoredConfig config;
  VaultKey key{};
  std::optional<RevisionManifest> base;
  LocalSnapshot local;
  std::string password;
  {
    auto guard = shared.lock();
    AppState& state = *guard;
    config = configured_history(state);
    key = unlocked(state, config);
    base = load_base(state, key);
    local = capture(state, key, selection(config), config.include_secrets, config.plugin_intents,
                    identity_overrides(config));
    password = webdav_password(*state.secrets, config);
  }
  const WebDavTransport transport = transport_with_password(config, std::move(password));
  const RemoteVault vault = remote_vault(config);
  const Tips tips = current_tips(transport, config, key);
  NoSyncProgress quiet;
  const LocalSnapshot target = read_remote_revision(transport, vault, key, target_id, quiet);

  LocalSnapshot restored;
  restored.manifest.revision_id = uuid::new_v4();
  restored.manifest.parents = tips.ids;
  restored.manifest.created_at = sync_now_text();
  restored.manifest.entities = target.manifest.entities;
  // The vault then holds exactly the restored revision: what the current head holds and the
  // restored one lacks is deleted, with a marker, or every device would keep its copy.
  RevisionManifest undecided;  // the units the tips hold as an undecided conflict, one each
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& tip : tips.ids) {
    const RevisionManifest current = read_remote_manifest(transport, vault, key, tip);
    snapshot_with_tombstones(&current, restored.manifest, CategorySelection{});
    for (const auto& e : current.entities) {
      if (!is_conflict_copy(e)) continue;
      PortableEntity plain = plain_of_copy(e);
      if (seen.insert({plain.domain, plain.entity_id}).second) undecided.entities.push_back(std::move(plain));
    }
  }
  // So is what this device holds, whether it published it or not (the recovery point keeps it):
  // a unit made since its last run, or one it keeps while the vault holds it only as the sides
  // of a conflict, would otherwise stay here and go out again at the next run.
  snapshot_with_tombstones(&local.manifest, restored.manifest, CategorySelection{});
  // The restore settles such a conflict: the sides go, and a unit the restored revision lacks
  // is deleted under its own id, so that no device keeps the side it held.
  snapshot_with_tombstones(&undecided, restored.manifest, CategorySelection{});
  for (const auto& [id, bytes] : target.resources) restored.manifest.resource_ids.push_back(id);
  restored.resources = target.resources;
  upload_snapshot(transport, vault, key, restored, quiet);

  if (config.remote_mode == RemoteMode::append_only) {
    publish_append_only_head(transport, vault, key, config.device_id, restored.manifest.revision_id);
  } else {
    RemoteHead head;
    head.revision_id = restored.manifest.revision_id;
    if (!publish_head(transport, vault, key, head, tips.etag)) {
      throw Error("CONFIG_SYNC_CONFLICT: remote head changed while restoring");
    }
  }

  // The restore is this device's own choice of that set: a version of it declined here earlier
  // is asked for again, and applied once approved.
  std::map<std::pair<std::string, std::string>, std::set<std::string>> restored_versions;
  for (const auto& e : target.manifest.entities) {
    restored_versions[logical_entity_key(e)].insert(e.digest);
  }
  forget_declines(config, restored_versions);

  MergeResult merged{restored.manifest.entities, {}, {}};
  PendingBundle bundle = build_pending(config, base ? &*base : nullptr, local.manifest, &restored.manifest, merged,
                                       restored.manifest.revision_id, target.resources);
  bundle.manifest = restored.manifest;
  bundle.local_before = local.manifest;
  add_restore_approvals(config, local, target, bundle);
  const bool approvals_wait = !bundle.approvals.empty();
  bundle.journal_state = std::string(approvals_wait ? kJournalStaged : kJournalApplying);
  {
    auto guard = shared.lock();
    AppState& state = *guard;
    create_recovery_point(state, config, key, base, local);
    store_pending(state, key, bundle);
    if (approvals_wait) {
      config.last_success_at = sync_now_text();
      config.last_revision_id = restored.manifest.revision_id;
      clear_error(config);
    }
    // Saved now in both cases, so a failing apply cannot lose the new recovery point's name.
    save_config(state.db->conn(), config);
  }
  if (!approvals_wait) apply_bundle(shared, config, key, local.manifest, bundle, base);

  if (config.remote_mode == RemoteMode::strict) {
    try {
      cleanup_history(shared, transport, config, key);
    } catch (const Error& e) {
      log::warn(kTarget, "config sync history cleanup failed after restore", {{"error", e.message()}});
    }
  }
  auto guard = shared.lock();
  send_state_notification(sender, *guard);
  return public_state(*guard);
}

}  // namespace kivo::sync
