#include "sync/password_change.hpp"

#include <mutex>
#include <optional>

#include "state.hpp"
#include "support/error.hpp"
#include "sync/handlers.hpp"
#include "sync/local_state.hpp"
#include "sync/public_state.hpp"
#include "sync/run_state.hpp"
#include "sync/vault.hpp"
#include "sync/webdav.hpp"

namespace kivo::sync {
namespace {

constexpr std::string_view kPasswordHeaderObject = "header";

std::optional<std::string> string_param(const Json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  return json::string_member(params, key);
}

VaultHeader decode(std::string_view bytes, const char* context) {
  auto header = read_vault_header(bytes);
  if (!header) {
    if (context) throw Error(context, {header.error()});
    throw Error(header.error());
  }
  return std::move(*header);
}

}  // namespace

Json change_password(SharedState& shared, const Json& params) {
  SyncRunState run;
  std::stop_token cancel;
  {
    auto guard = shared.lock();
    run = sync_run_state(*guard);
    cancel = guard->shutdown_signal.token().stop_token();
  }
  std::lock_guard run_lock(*run.lock);

  const auto current = string_param(params, "currentPassword");
  if (!current) throw Error("CONFIG_SYNC_INVALID: current backup password is required");
  const auto next = string_param(params, "newPassword");
  if (!next) throw Error("CONFIG_SYNC_INVALID: new backup password is required");
  // The same rule as a password chosen at configuration: a padded one would unlock only
  // when typed with its blanks.
  if (has_surrounding_white_space(*next)) {
    throw Error("CONFIG_SYNC_INVALID: new backup password must not begin or end with white space");
  }
  if (next->size() < kMinBackupPasswordBytes) {
    throw Error("CONFIG_SYNC_INVALID: new backup password must be at least 8 characters");
  }

  StoredConfig config;
  std::string password;
  {
    auto guard = shared.lock();
    auto stored = load_config(guard->db->conn());
    if (!stored) throw Error("CONFIG_SYNC_INVALID: sync is not configured");
    config = std::move(*stored);
    password = webdav_password(*guard->secrets, config);
  }
  // Key derivations run with only the sync run lock held.
  const VaultKey key = unlock_vault(config.vault_header, *current);

  const WebDavTransport transport = transport_with_password(config, std::move(password)).with_cancel(cancel);
  const auto remote = transport.get(kPasswordHeaderObject);
  if (!remote) throw Error("CONFIG_SYNC_REMOTE: remote vault header is missing");
  const VaultHeader found = decode(remote->bytes, "decode remote vault header");
  if (found.vault_id != config.vault_id) {
    throw Error("CONFIG_SYNC_CONFLICT: selected WebDAV directory belongs to another vault");
  }
  if (unlock_vault(found, *current) != key) {
    throw Error("CONFIG_SYNC_CONFLICT: local and remote vault keys do not match");
  }
  const VaultHeader rewrapped = rewrap_vault(found, key, *next);
  const std::string bytes = write_vault_header(rewrapped);

  if (config.remote_mode == RemoteMode::append_only) {
    transport.put_unconditional(kPasswordHeaderObject, bytes);
  } else {
    if (!remote->etag) {
      throw Error("CONFIG_SYNC_UNSUPPORTED: remote vault header does not expose a strong ETag");
    }
    if (!transport.put_if_match(kPasswordHeaderObject, bytes, *remote->etag)) {
      throw Error("CONFIG_SYNC_CONFLICT: remote vault header changed while changing password");
    }
  }

  const auto written = transport.get(kPasswordHeaderObject);
  if (!written) throw Error("CONFIG_SYNC_REMOTE: remote vault header disappeared after password change");
  const VaultHeader proof = decode(written->bytes, nullptr);
  if (proof.vault_id != config.vault_id) {
    throw Error("CONFIG_SYNC_CONFLICT: remote vault changed while changing password");
  }
  if (unlock_vault(proof, *next) != key) {
    throw Error("CONFIG_SYNC_CONFLICT: remote vault key changed while changing password");
  }

  auto guard = shared.lock();
  // Read again: the background schedule may have saved its change time meanwhile.
  auto latest = load_config(guard->db->conn());
  if (!latest) throw Error("CONFIG_SYNC_INVALID: sync is not configured");
  latest->vault_header = rewrapped;
  save_config(guard->db->conn(), *latest);
  return public_state(*guard);
}

}  // namespace kivo::sync
