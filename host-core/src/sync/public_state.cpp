/*
 * Builds the JSON state of config sync and pushes it, along with run progress, as JSON-RPC lines.
 * public_state loads the stored settings, finishes an interrupted apply when no run is in the way,
 * and only then reads the pending bundle and derives preview, status, approvals and mappings. That
 * order matters, since recovery can change both the settings and the bundle. Without the vault key
 * the state shrinks to what the settings alone can tell. Progress takes a separate path, with a
 * throttle that keeps its last phase and send time in atomics.
 */
#include "sync/public_state.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "network_policy.hpp"
#include "state.hpp"
#include "support/error.hpp"
#include "support/logging.hpp"
#include "sync/apply.hpp"
#include "sync/capture.hpp"
#include "sync/local_state.hpp"
#include "sync/manifest_maps.hpp"
#include "sync/run_state.hpp"
#include "sync/settings.hpp"

namespace kivo::sync {
namespace {

constexpr std::string_view kPublicStateLog = "config_sync";

// An unset value leaves its key out of the object, so a reader sees no key rather than null.
void set_optional(Json& out, const char* key, const std::optional<std::string>& v) {
  if (v) out[key] = *v;
}

// The ids and labels of the conflict copies as this device shows them, by (domain, stored id).
// The copies carry the sides of the device that made them; shown here, ":local" and " (local)"
// name the version this device held when the bundle was made, and every other version is
// remote: ":remote" and " (remote)", then "~2:remote" and " (remote 2)" and so on in the order
// of the stored ids, so that each item has an id of its own and a label that tells it apart.
std::map<EntityKey, std::pair<std::string, std::string>> shown_identities(const PendingBundle& bundle) {
  std::map<EntityKey, std::string> held;  // this device's version of each key, by digest
  if (bundle.local_before) {
    for (const auto& l : bundle.local_before->entities) held[{l.domain, l.entity_id}] = l.digest;
  }
  std::map<EntityKey, std::vector<const PortableEntity*>> copies;  // by logical key, ascending id
  for (const auto& e : bundle.manifest.entities) {
    if (is_conflict_copy(e)) copies[logical_entity_key(e)].push_back(&e);
  }
  std::map<EntityKey, std::pair<std::string, std::string>> out;
  for (auto& [logical, list] : copies) {
    // The remote numbers follow this order, so sorting by stored id gives a copy the same shown id
    // on each call for the same bundle.
    std::sort(list.begin(), list.end(),
              [](const PortableEntity* x, const PortableEntity* y) { return x->entity_id < y->entity_id; });
    const auto mine = held.find(logical);
    bool local_shown = false;
    int remote = 0;
    for (const PortableEntity* e : list) {
      const std::string label(without_side_label(e->label));
      std::pair<std::string, std::string> shown;
      // Only the first copy with the held digest becomes local; another with that digest is
      // numbered as remote, which keeps the ids distinct. Example: for key "x", copies with
      // digests A, B, C in id order and B held here are shown as "x:remote", "x:local" and
      // "x~2:remote".
      if (!local_shown && mine != held.end() && mine->second == e->digest) {
        local_shown = true;
        shown = {logical.second + std::string(kLocalSide), label + std::string(kLocalLabel)};
      } else if (++remote == 1) {
        shown = {logical.second + std::string(kRemoteSide), label + std::string(kRemoteLabel)};
      } else {
        shown = {fmt::format("{}~{}{}", logical.second, remote, kRemoteSide),
                 fmt::format("{} (remote {})", label, remote)};
      }
      // Filed under the stored id, not the shown one, because public_pending looks copies up by
      // the id in the approval.
      out.emplace(EntityKey{e->domain, e->entity_id}, std::move(shown));
    }
  }
  return out;
}

Json public_pending(const PendingBundle& bundle) {
  Json list = Json::array();
  // Read once, so all items of one list carry the same time.
  const std::string now = sync_now_text();
  const auto shown = shown_identities(bundle);
  for (const auto& a : bundle.approvals) {
    if (a.approved) continue;
    const auto it = shown.find({a.entity.domain, a.entity.entity_id});
    // An entity that is no conflict copy keeps its stored id and label. Both names bind to a copy
    // of the pair, so the moves below leave the map intact.
    auto [entity_id, label] =
        it != shown.end() ? it->second : std::pair<std::string, std::string>{a.entity.entity_id, a.entity.label};
    Json item{{"id", a.approval_id},     {"domain", a.entity.domain}, {"entityId", std::move(entity_id)},
              {"label", std::move(label)}, {"reason", a.reason},      {"digest", a.entity.digest},
              {"createdAt", now}};
    if (a.entity.payload.is_object()) {
      // The first of these keys present in the payload decides, even when its value is not a
      // string: {"projectLogicalId": 7, "logicalId": "a"} yields no mappingKey, since the loop
      // stops at the 7.
      for (auto key : {"projectGroupLogicalId", "projectLogicalId", "workspaceProjectLogicalId", "logicalId"}) {
        auto it = a.entity.payload.find(key);
        if (it == a.entity.payload.end()) continue;
        if (it->is_string()) item["mappingKey"] = *it;
        break;
      }
    }
    list.push_back(std::move(item));
  }
  return list;
}

// Lists come out in ascending id order from the map. Groups are entered after projects, so a group
// replaces a project that has the same id.
Json public_mappings(const StoredConfig& config) {
  std::map<std::string, Json> out;
  for (const auto& [id, path] : config.project_mappings) out[id] = Json{{"logicalId", id}, {"path", path}};
  for (const auto& [id, paths] : config.project_group_mappings) {
    Json m{{"logicalId", id}};
    // One path goes out as "path", several as the array "paths", and a group with none carries its
    // logicalId alone.
    if (paths.size() == 1) {
      m["path"] = paths.front();
    } else if (paths.size() > 1) {
      m["paths"] = paths;
    }
    out[id] = std::move(m);
  }
  Json list = Json::array();
  for (auto& [_, m] : out) list.push_back(std::move(m));
  return list;
}

// Runs the journal recovery of a bundle left "applying" when no sync run holds or awaits the
// run lock and none is under way; a run about to apply the bundle finishes it itself. True when
// it ran (and so may have changed the configuration).
bool recover_if_idle(AppState& state, StoredConfig& config, const VaultKey& key) {
  const SyncRunState run_state = sync_run_state(state);
  auto& lock = run_state.lock;
  // try_lock does not wait: the caller holds the state lock, and waiting here would keep it held
  // for as long as the run lasts.
  if (run_state.running->load() || !lock->try_lock()) return false;
  // Adopts the lock already taken above, so that every return and exception below releases it.
  std::unique_lock run(*lock, std::adopt_lock);
  // Loaded only once the run lock is held, so the applying test is not made on a bundle that a run
  // is still working on.
  auto pending = load_pending(state, key);
  if (!pending || !pending->applying()) return false;
  try {
    recover_import_journal(state, config, key, *pending);
  } catch (const Error& e) {
    // The settings may have changed in the failed apply's memory only; start from the stored ones.
    if (auto stored = load_config(state.db->conn())) config = std::move(*stored);
    // The error is saved on the freshly loaded settings, so public_state can show it as lastError.
    // Returning true makes the caller drop its capture here too.
    mark_error(config, e.message());
    save_config(state.db->conn(), config);
    return true;
  }
  // The caller goes on with this object, so it is refreshed from what the database holds after the
  // recovery.
  if (auto stored = load_config(state.db->conn())) config = std::move(*stored);
  return true;
}

// The first match wins, so the order is the priority: a paused device without a key reads
// "paused", and a stored error hides local changes. Specific error codes are tested before the
// general "error".
std::string status_of(const StoredConfig& c, bool locked, bool running, const std::optional<PendingBundle>& pending,
                      bool local_change) {
  if (c.paused) return "paused";
  if (locked) return "locked";
  if (running) return "syncing";
  if (pending && !pending->approvals.empty()) return pending->conflicts.empty() ? "awaitingActivation" : "conflict";
  if (c.last_error_code == "OFFLINE") return "offline";
  if (c.last_error_code == "UNSUPPORTED_SERVER") return "unsupportedServer";
  if (c.last_error_code == "CONFLICT") return "conflict";
  if (c.last_error) return "error";
  if (local_change) return "localChangesPending";
  if (c.last_success_at) return "upToDate";
  // No success is recorded yet, so nothing has been synced that could count as up to date.
  return "localChangesPending";
}

}  // namespace

Json public_state(AppState& state, std::optional<LocalSnapshot>* capture) {
  const bool relaxed = network_policy::relaxed();
  auto loaded = load_config(state.db->conn());
  if (!loaded) {
    // Without stored settings the answer is built from fixed defaults, and neither the secret
    // store nor the run state is consulted.
    Json out{{"configured", false},     {"enabled", false},         {"paused", false},
             {"locked", false},         {"status", "notConfigured"}, {"allowInsecureHttp", relaxed},
             {"remoteMode", "strict"},  {"includeSecrets", false},  {"includeMemory", false},
             {"automaticSync", false},  {"pendingApprovals", Json::array()}, {"mappings", Json::array()}};
    out["categories"] = default_categories();
    return out;
  }
  StoredConfig config = std::move(*loaded);
  const auto key = local_vault_key(*state.secrets, config);
  // One reading serves both the status and the local change test below, so the two agree even if a
  // run starts or ends meanwhile.
  const bool running = sync_run_state(state).running->load();
  std::optional<PendingBundle> pending;
  std::optional<Json> preview_json;
  bool local_change = false;
  if (key) {
    std::optional<LocalSnapshot> own;
    // Refers to the caller's slot when there is one, so a capture made here outlives the call;
    // otherwise to a local that ends with this block.
    std::optional<LocalSnapshot>& captured = capture ? *capture : own;
    // A capture taken before the recovery may describe the old configuration, so it is dropped and
    // made again when needed.
    if (recover_if_idle(state, config, *key)) captured.reset();
    pending = load_pending(state, *key);
    const CategorySelection sel = selection(config);
    if (pending) {
      // A waiting bundle is previewed from its own manifest, which spares a capture; otherwise the
      // preview describes this device's configuration.
      preview_json = preview(pending->manifest.entities, sel).to_json();
    } else {
      if (!captured) captured = capture_with(state, config, *key);
      preview_json = preview(captured->manifest.entities, sel).to_json();
    }
    // Local changes are measured against the digest stored in the settings, so without one, or
    // without a recorded success, there is nothing to compare. With a pending bundle the slot may
    // still be empty, hence the second capture test.
    if (!running && config.last_local_digest && config.last_success_at) {
      if (!captured) captured = capture_with(state, config, *key);
      local_change = snapshot_digest(*captured) != *config.last_local_digest;
    }
  }
  Json out{{"configured", true},
           {"enabled", config.enabled},
           {"paused", config.paused},
           {"locked", !key},
           {"status", status_of(config, !key, running, pending, local_change)},
           {"endpoint", config.endpoint},
           {"username", config.username},
           {"directory", config.directory},
           {"deviceLabel", config.device_label},
           {"allowInsecureHttp", relaxed},
           {"remoteMode", std::string(remote_mode_name(config.remote_mode))},
           {"includeSecrets", config.include_secrets},
           {"includeMemory", config.include_memory},
           {"automaticSync", config.automatic_sync}};
  out["categories"] = config.categories;
  set_optional(out, "lastRunAt", config.last_run_at);
  set_optional(out, "lastSuccessAt", config.last_success_at);
  set_optional(out, "lastError", config.last_error);
  set_optional(out, "lastRevisionId", config.last_revision_id);
  out["pendingApprovals"] = key && pending ? public_pending(*pending) : Json::array();
  out["mappings"] = public_mappings(config);
  // Left out while locked, because no preview is built without the key.
  if (preview_json) out["preview"] = std::move(*preview_json);
  return out;
}

void finish_interrupted_apply(AppState& state) {
  try {
    auto config = load_config(state.db->conn());
    if (!config) return;
    const auto key = local_vault_key(*state.secrets, *config);
    // Without the key the bundle stays as it is; a later public_state call that has the key tries
    // the recovery again.
    if (!key) return;
    recover_if_idle(state, *config, *key);
  } catch (const Error& e) {
    log::warn(kPublicStateLog, "config sync could not finish an interrupted apply", {{"error", e.message()}});
  }
}

std::optional<Json> send_state_notification(const outbox::LineSender& sender, AppState& state,
                                            std::optional<LocalSnapshot>* capture) {
  try {
    Json params = public_state(state, capture);
    // The envelope has no "id", which in JSON-RPC marks a notification that expects no reply. The
    // newline added below ends the message.
    std::string line = R"({"jsonrpc":"2.0","method":"configSync.changed","params":)";
    line += json::dump(params);
    line += "}\n";
    sender.push(std::move(line));
    return params;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

uint64_t ProgressNotifier::now_ms() {
  // Initialised before the second clock reading, so the difference cannot be negative and the
  // first call gives about 0.
  static const auto origin = std::chrono::steady_clock::now();
  const auto d = std::chrono::steady_clock::now() - origin;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void ProgressNotifier::report(const SyncProgress& progress) { report_at(progress, now_ms()); }

void ProgressNotifier::report_at(const SyncProgress& p, uint64_t now) {
  // The initial 0xFF matches no phase, so the first report counts as a change and skips the
  // throttle.
  const uint8_t previous = last_phase_.exchange(static_cast<uint8_t>(p.phase));
  const uint64_t last = last_sent_.load(std::memory_order_relaxed);
  if (previous == static_cast<uint8_t>(p.phase) && last != UINT64_MAX) {
    // A reading older than the last send counts as 0 elapsed instead of wrapping to a huge value.
    // With a line sent at 1000, a report of the same phase at 1150 is dropped and one at 1200 goes
    // out.
    const uint64_t elapsed = now >= last ? now - last : 0;
    if (elapsed < kProgressIntervalMs) return;
  }
  // Only sent lines move the time, so a stream of dropped reports cannot put off the next line.
  // Dropped reports are not kept for later.
  last_sent_.store(now, std::memory_order_relaxed);
  Json params{{"phase", std::string(phase_name(p.phase))},
              {"done", p.done},
              {"total", p.total},
              {"bytesDone", p.bytes_done},
              {"bytesTotal", p.bytes_total}};
  std::string line = R"({"jsonrpc":"2.0","method":"configSync.progress","params":)";
  line += json::dump(params);
  line += "}\n";
  sender_.push(std::move(line));
}

}  // namespace kivo::sync
