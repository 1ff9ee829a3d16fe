#include "sync/handlers.hpp"

#include <filesystem>
#include <mutex>

#include "db/kv.hpp"
#include "state.hpp"
#include "support/base64.hpp"
#include "support/error.hpp"
#include "support/logging.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "sync/append_only.hpp"
#include "sync/approval_methods.hpp"
#include "sync/coordinator.hpp"
#include "sync/crypto.hpp"
#include "sync/history_methods.hpp"
#include "sync/local_state.hpp"
#include "sync/object_cache.hpp"
#include "sync/password_change.hpp"
#include "sync/public_state.hpp"
#include "sync/remote_checks.hpp"
#include "sync/run_state.hpp"
#include "sync/vault.hpp"
#include "sync/webdav.hpp"

namespace kivo::sync {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNeedAppPassword = "CONFIG_SYNC_AUTH: enter the WebDAV app password for this server and account";
constexpr std::string_view kKeysDiffer = "CONFIG_SYNC_CONFLICT: local and remote vault keys do not match";

std::optional<std::string> str(const Json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  return json::string_member(params, key);
}

std::string trimmed(std::string_view s) { return std::string(unicode::trim_whitespace(s)); }

StoredConfig require_config(AppState& state) {
  auto config = load_config(state.db->conn());
  if (!config) throw Error("CONFIG_SYNC_INVALID: sync is not configured");
  return std::move(*config);
}

// Keeps the lock handle alive while held.
struct HeldRunLock {
  explicit HeldRunLock(SharedState& shared) {
    auto guard = shared.lock();
    run = sync_run_state(*guard);
  }
  SyncRunState run;
};

void store_key(AppState& state, const StoredConfig& config, const VaultKey& key) {
  state.secrets->set(vault_key_ref(config.vault_id), vault_key_to_b64(key));
}

// A new backup password: not blank-padded, at least 8 bytes.
std::string new_backup_password(const std::optional<std::string>& given) {
  if (!given || given->empty()) return {};
  if (has_surrounding_white_space(*given)) throw Error("CONFIG_SYNC_INVALID: backup password must not begin or end with white space");
  if (given->size() < kMinBackupPasswordBytes) throw Error("CONFIG_SYNC_INVALID: backup password must be at least 8 characters");
  return *given;
}

VaultHeader decode_header(std::string_view bytes, bool with_context) {
  auto header = read_vault_header(bytes);
  if (!header) {
    if (with_context) throw Error("decode remote vault header", {header.error()});
    throw Error(header.error());
  }
  return std::move(*header);
}

Json get_state(SharedState& shared) {
  auto guard = shared.lock();
  return public_state(*guard);
}

Json pause(SharedState& shared, const Json& params) {
  bool paused = true;
  if (params.is_object()) {
    if (auto it = params.find("paused"); it != params.end() && it->is_boolean()) paused = it->get<bool>();
  }
  HeldRunLock held(shared);
  std::lock_guard lock(*held.run.lock);
  auto guard = shared.lock();
  StoredConfig config = require_config(*guard);
  config.paused = paused;
  save_config(guard->db->conn(), config);
  return public_state(*guard);
}

Json disconnect(SharedState& shared) {
  HeldRunLock held(shared);
  std::lock_guard lock(*held.run.lock);
  auto guard = shared.lock();
  AppState& state = *guard;
  if (auto config = load_config(state.db->conn())) {
    // The mappings go with the settings; the ids they gave the folders stay as the folders' own,
    // so that a rejoin publishes them as the vault knows them. A damaged identity entry does not
    // keep the device in the vault.
    try {
      keep_mapped_identities(state.db->conn(), *config);
    } catch (const Error& e) {
      log::warn("config_sync", "config sync could not keep the mapped project ids", {{"error", e.message()}});
    }
    state.secrets->remove(kWebdavPasswordRef);
    state.secrets->remove(vault_key_ref(config->vault_id));
    db::kv_delete(state.db->conn(), kSettingsNamespace, kSettingsKey);
    for (std::string_view name : {kBaseFile, kPendingFile}) {
      const fs::path p = local_path(state.data_dir, name);
      std::error_code ec;
      if (fs::symlink_status(p, ec).type() == fs::file_type::not_found) continue;
      fs::remove(p);
    }
    // The cached vault objects, like the recovery points below, are sealed under the key just
    // discarded: nothing can open them now.
    const fs::path cache = ObjectCache::folder_of(state.data_dir);
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(cache, ec)) && cache.parent_path() == state.data_dir / kLocalDirName) {
      fs::remove_all(cache, ec);
    }
    // Recovery points are sealed under the key just discarded: nothing can open them now.
    for (const auto& name : config->recovery_points) {
      std::error_code ec;
      try {
        fs::remove(recovery_path(state, name), ec);
      } catch (const Error&) {  // an unsafe stored name points at nothing of ours
      }
    }
  }
  return public_state(state);
}

Json unlock(SharedState& shared, const Json& params) {
  HeldRunLock held(shared);
  std::lock_guard lock(*held.run.lock);
  const auto password = str(params, "backupPassword");
  if (!password) throw Error("CONFIG_SYNC_INVALID: backup password is required");
  StoredConfig config;
  {
    auto guard = shared.lock();
    config = require_config(*guard);
  }
  // Argon2 without the state lock. A password the stored header refuses may open the server's:
  // another device changed it while this one was locked, and no run could take the new header.
  std::optional<VaultHeader> taken;
  VaultKey key{};
  try {
    key = unlock_vault(config.vault_header, *password);
  } catch (const Error& refused) {
    // A server out of reach leaves the answer the stored header gave.
    std::optional<RemoteObject> remote;
    try {
      std::string webdav;
      {
        auto guard = shared.lock();
        webdav = webdav_password(*guard->secrets, config);
      }
      remote = transport_with_password(config, std::move(webdav)).get(kHeaderObject);
    } catch (const Error&) {
      throw refused;
    }
    if (!remote) throw refused;
    auto found = read_vault_header(remote->bytes);
    if (!found || found->vault_id != config.vault_id || *found == config.vault_header) throw refused;
    key = unlock_vault(*found, *password);
    taken = std::move(*found);
  }
  auto guard = shared.lock();
  StoredConfig current = require_config(*guard);
  // The stored header may be one a sync took from the server without a proof that a holder of
  // the vault key wrote it: its password never puts another key in place of the vault's.
  if (const auto held_key = local_vault_key(*guard->secrets, current); held_key && *held_key != key) {
    throw Error(std::string(kKeysDiffer));
  }
  if (taken) {
    // Without a key held, the server's header must wrap the key this device's own state is sealed
    // under, when it has any.
    if (!local_vault_key(*guard->secrets, current) && fs::exists(base_path(*guard))) {
      try {
        load_base(*guard, key);
      } catch (const Error&) {
        throw Error(std::string(kKeysDiffer));
      }
    }
    current.vault_header = std::move(*taken);
    save_config(guard->db->conn(), current);
  }
  store_key(*guard, current, key);
  return public_state(*guard);
}

Json test(SharedState& shared, const Json& params) {
  StoredConfig probe_config;
  std::string password;
  {
    auto guard = shared.lock();
    const auto existing = load_config(guard->db->conn());
    auto pick = [&](std::string_view key, const std::string StoredConfig::*field) {
      if (auto s = str(params, key)) return trimmed(*s);
      return existing ? trimmed((*existing).*field) : std::string();
    };
    probe_config.endpoint = pick("endpoint", &StoredConfig::endpoint);
    probe_config.username = pick("username", &StoredConfig::username);
    probe_config.directory = pick("directory", &StoredConfig::directory);
    if (auto mode = str(params, "remoteMode")) {
      probe_config.remote_mode = parse_remote_mode(*mode);
    } else if (existing) {
      probe_config.remote_mode = existing->remote_mode;
    }
    password = connection_password(*guard, existing, probe_config.endpoint, probe_config.username, params);
  }
  probe_config.device_label = "test";
  probe_config.device_id = new_device_id();
  probe_config.categories = default_categories();
  probe_config.vault_id = uuid::new_v4();
  probe_config.vault_header = throwaway_header(probe_config.vault_id);
  const WebDavTransport transport = transport_with_password(probe_config, std::move(password));
  const ProbeReport report = transport.probe();
  return Json{{"ok", true}, {"conditionalWrites", report.conditional_writes}, {"appendOnly", report.listing}};
}

Json configure(SharedState& shared, const Json& params) {
  HeldRunLock held(shared);
  std::lock_guard lock(*held.run.lock);
  const std::string backup = new_backup_password(str(params, "backupPassword"));

  std::optional<StoredConfig> existing;
  std::optional<VaultKey> held_key;
  {
    auto guard = shared.lock();
    existing = load_config(guard->db->conn());
    if (existing) held_key = local_vault_key(*guard->secrets, *existing);
    if (backup.empty()) {
      if (!existing) throw Error("CONFIG_SYNC_LOCKED: enter the vault password to set up sync");
      if (!held_key) throw Error("CONFIG_SYNC_LOCKED: backup vault is locked");
    }
  }
  // Key derivation runs with only the sync run lock held.
  VaultHeader header;
  VaultKey key{};
  // The key the vault's header on the server must wrap: the one this device holds, else the
  // one its stored header opens to.
  std::optional<VaultKey> expected = held_key;
  // A password that does not open the stored header may open the server's: another device
  // changed it since this one last synced. Without a header of this vault there, its error.
  std::optional<Error> stored_refused;
  if (existing && backup.empty()) {
    header = existing->vault_header;
    key = *held_key;
  } else if (existing) {
    header = existing->vault_header;
    try {
      key = unlock_vault(header, backup);
      if (!expected) expected = key;
    } catch (const Error& e) {
      stored_refused = e;
    }
  } else {
    CreatedVault created = create_vault(backup, uuid::new_v4());
    header = std::move(created.header);
    key = created.key;
  }
  StoredConfig config;
  std::string password;
  {
    auto guard = shared.lock();
    config = config_from_input(existing, params, header);
    password = connection_password(*guard, existing, config.endpoint, config.username, params);
  }
  const auto app_password = str(params, "appPassword");

  WebDavTransport transport = transport_with_password(config, password);
  const ProbeReport report = transport.probe();
  if (config.remote_mode == RemoteMode::append_only && !report.listing) {
    throw Error("CONFIG_SYNC_UNSUPPORTED: WebDAV server did not prove append-only directory listing");
  }
  if (config.remote_mode == RemoteMode::strict && !report.conditional_writes) {
    throw Error("CONFIG_SYNC_UNSUPPORTED: WebDAV server did not prove reliable conditional writes");
  }
  config.missing_object_status = report.missing_object_status;
  transport = transport.with_missing_object_status(report.missing_object_status);
  transport.ensure_collection("vault");

  auto read_back = [&] {
    auto again = transport.get(kHeaderObject);
    if (!again) throw Error("CONFIG_SYNC_REMOTE: vault header disappeared during initialization");
    adopt_remote_vault(key, config, decode_header(again->bytes, false), backup, expected);
  };
  auto remote = transport.get(kHeaderObject);
  if (stored_refused) {
    std::optional<VaultHeader> found;
    if (remote) {
      if (auto read = read_vault_header(remote->bytes)) found = std::move(*read);
    }
    if (!found || found->vault_id != config.vault_id) throw *stored_refused;
  }
  if (remote) {
    const VaultHeader found = decode_header(remote->bytes, true);
    if (existing && found.vault_id != config.vault_id) {
      throw Error("CONFIG_SYNC_CONFLICT: selected WebDAV directory belongs to another vault");
    }
    adopt_remote_vault(key, config, found, backup, expected);
  } else if (config.remote_mode == RemoteMode::strict) {
    if (!transport.put_if_none(kHeaderObject, write_vault_header(config.vault_header))) read_back();
  } else {
    if (existing) {
      throw Error(
          "CONFIG_SYNC_CONFLICT: remote vault header is missing; compatibility mode will not reinitialize an existing "
          "vault");
    }
    transport.put_unconditional(kHeaderObject, write_vault_header(config.vault_header));
    read_back();
  }
  ensure_remote_collections(transport, remote_vault(config));
  // A strict device never reads the heads a device in compatibility mode writes: the two would
  // each sync alone. Joining a strict vault in compatibility mode reads its head as well.
  if (config.remote_mode == RemoteMode::strict && has_compatibility_heads(transport, remote_vault(config))) {
    throw Error(std::string(kCompatibilityHeadsFound));
  }

  auto guard = shared.lock();
  AppState& state = *guard;
  if (config.username.empty()) {
    state.secrets->remove(kWebdavPasswordRef);
  } else if (app_password) {
    state.secrets->set(kWebdavPasswordRef, *app_password);
  }
  store_key(state, config, key);
  save_config(state.db->conn(), config);
  return public_state(state);
}

}  // namespace

bool has_surrounding_white_space(std::string_view password) {
  return unicode::trim_whitespace(password).size() != password.size();
}

std::string connection_password(AppState& state, const std::optional<StoredConfig>& existing,
                                std::string_view endpoint, std::string_view username, const Json& params) {
  if (username.empty()) return {};
  if (auto given = str(params, "appPassword")) {
    if (given->empty()) throw Error(std::string(kNeedAppPassword));
    return *given;
  }
  if (existing && existing->endpoint == endpoint && existing->username == username) {
    if (auto stored = state.secrets->get(kWebdavPasswordRef); stored && !stored->empty()) return *stored;
  }
  throw Error(std::string(kNeedAppPassword));
}

void adopt_remote_vault(VaultKey& key, StoredConfig& config, const VaultHeader& remote, std::string_view password,
                        const std::optional<VaultKey>& expected) {
  if (!password.empty()) {
    const VaultKey opened = unlock_vault(remote, password);
    if (expected && *expected != opened) throw Error(std::string(kKeysDiffer));
    key = opened;
    config.vault_id = remote.vault_id;
    config.vault_header = remote;
    return;
  }
  if (config.vault_id != remote.vault_id) throw Error("CONFIG_SYNC_LOCKED: enter the vault password to open this backup");
  // Without a password nothing proves that another header wraps the key this device holds.
  const VaultHeader& stored = config.vault_header;
  if (stored.kdf == remote.kdf && stored.wrap_nonce == remote.wrap_nonce && stored.wrapped_key == remote.wrapped_key) {
    config.vault_header = remote;
  }
}

VaultHeader throwaway_header(std::string vault_id) {
  VaultHeader h;
  h.format = std::string(kVaultFormat);
  h.version = kVaultVersion;
  h.vault_id = std::move(vault_id);
  h.cipher = std::string(kVaultCipher);
  h.kdf = default_kdf();
  h.wrap_nonce = base64::encode(random_bytes(12));
  h.wrapped_key = base64::encode(random_bytes(48));
  return h;
}

namespace {

using Route = Json (*)(SharedState&, const outbox::LineSender&, const Json&);

struct Method {
  std::string_view name;
  Route route;
};

constexpr Method kMethods[] = {
    {"configSync.approve",
     [](SharedState& s, const outbox::LineSender& out, const Json& p) { return approve(s, out, p); }},
    {"configSync.reject", [](SharedState& s, const outbox::LineSender& out, const Json& p) { return reject(s, out, p); }},
    {"configSync.mapProject", [](SharedState& s, const outbox::LineSender&, const Json& p) { return map_project(s, p); }},
    {"configSync.getState", [](SharedState& s, const outbox::LineSender&, const Json&) { return get_state(s); }},
    {"configSync.test", [](SharedState& s, const outbox::LineSender&, const Json& p) { return test(s, p); }},
    {"configSync.configure", [](SharedState& s, const outbox::LineSender&, const Json& p) { return configure(s, p); }},
    {"configSync.unlock", [](SharedState& s, const outbox::LineSender&, const Json& p) { return unlock(s, p); }},
    {"configSync.syncNow", [](SharedState& s, const outbox::LineSender& out, const Json&) { return sync_now(s, out); }},
    {"configSync.pause", [](SharedState& s, const outbox::LineSender&, const Json& p) { return pause(s, p); }},
    {"configSync.disconnect", [](SharedState& s, const outbox::LineSender&, const Json&) { return disconnect(s); }},
    {"configSync.listHistory",
     [](SharedState& s, const outbox::LineSender&, const Json&) { return list_history_method(s); }},
    {"configSync.restore",
     [](SharedState& s, const outbox::LineSender& out, const Json& p) { return restore(s, out, p); }},
    {"configSync.changePassword",
     [](SharedState& s, const outbox::LineSender&, const Json& p) { return change_password(s, p); }},
};

}  // namespace

Json handle(std::string_view method, const Json& params, SharedState& shared, const outbox::LineSender& sender) {
  for (const auto& m : kMethods) {
    if (m.name == method) return m.route(shared, sender, params);
  }
  throw Error("CONFIG_SYNC_INVALID: unknown config sync method");
}

std::vector<std::string> method_names() {
  std::vector<std::string> out;
  for (const auto& m : kMethods) out.emplace_back(m.name);
  return out;
}

}  // namespace kivo::sync
