#include "sync/password_change.hpp"

#include <mutex>
#include <optional>

#include "state.hpp"
#include "support/error.hpp"
#include "sync/handlers.hpp"
#include "sync/header_proof.hpp"
#include "sync/local_state.hpp"
#include "sync/public_state.hpp"
#include "sync/remote_checks.hpp"
#include "sync/run_state.hpp"
#include "sync/vault.hpp"
#include "sync/webdav.hpp"

namespace kivo::sync {
namespace {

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

std::optional<VaultKey> opens(const VaultHeader& header, std::string_view password) {
  try {
    return unlock_vault(header, password);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The header another device wrote meanwhile, kept in the settings when its proof shows that a
// holder of the vault key wrote it (as a sync run keeps it); then the change is refused.
[[noreturn]] void lost_to(SharedState& shared, const WebDavTransport& transport, const RemoteVault& vault,
                          const VaultKey& key, const StoredConfig& config, std::string_view standing) {
  auto header = read_vault_header(standing);
  if (header && header->vault_id == config.vault_id && find_header_proof(transport, vault, key, standing)) {
    auto guard = shared.lock();
    if (auto latest = load_config(guard->db->conn())) {
      latest->vault_header = std::move(*header);
      save_config(guard->db->conn(), *latest);
    }
  }
  throw Error(std::string(kHeaderChangedText));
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
  std::optional<VaultKey> held;
  {
    auto guard = shared.lock();
    auto stored = load_config(guard->db->conn());
    if (!stored) throw Error("CONFIG_SYNC_INVALID: sync is not configured");
    config = std::move(*stored);
    password = webdav_password(*guard->secrets, config);
    held = local_vault_key(*guard->secrets, config);
  }
  const WebDavTransport transport = transport_with_password(config, std::move(password)).with_cancel(cancel);
  const RemoteVault vault = remote_vault(config);
  const auto remote = transport.get(kHeaderObject);
  if (!remote) throw Error("CONFIG_SYNC_REMOTE: remote vault header is missing");
  const VaultHeader found = decode(remote->bytes, "decode remote vault header");
  if (found.vault_id != config.vault_id) {
    throw Error("CONFIG_SYNC_CONFLICT: selected WebDAV directory belongs to another vault");
  }
  const bool same_as_held = remote->bytes == write_vault_header(config.vault_header) || found == config.vault_header;

  // The header on the server is the one the new password will replace. Key derivations run with
  // only the sync run lock held.
  VaultKey key{};
  try {
    key = unlock_vault(found, *current);
  } catch (const Error&) {
    // The password opens this device's copy but not the server's: another device changed it
    // since this one last looked. The password was right; the answer says what happened.
    if (!same_as_held) {
      if (const auto stored_key = opens(config.vault_header, *current)) {
        lost_to(shared, transport, vault, held.value_or(*stored_key), config, remote->bytes);
      }
    }
    throw;
  }
  // It must wrap the key this device holds (or, locked, the one its copy opens to).
  std::optional<VaultKey> expected = held;
  if (!expected) expected = same_as_held ? std::optional(key) : opens(config.vault_header, *current);
  if (expected && *expected != key) throw Error("CONFIG_SYNC_CONFLICT: local and remote vault keys do not match");
  if (config.remote_mode == RemoteMode::strict && !remote->etag) {
    throw Error("CONFIG_SYNC_UNSUPPORTED: remote vault header does not expose a strong ETag");
  }

  const VaultHeader rewrapped = rewrap_vault(found, key, *next);
  const std::string bytes = write_vault_header(rewrapped);
  // The proof goes first: no header a device of this vault wrote is ever without one.
  HeaderProof proof;
  proof.device_id = config.device_id;
  proof.header = bytes;
  proof.replaces = remote->bytes;
  put_header_proof(transport, vault, key, proof);

  // The derivation took a while: another device's change may have landed meanwhile.
  const auto before = transport.get(kHeaderObject);
  if (!before) throw Error("CONFIG_SYNC_REMOTE: remote vault header is missing");
  if (before->bytes != remote->bytes) lost_to(shared, transport, vault, key, config, before->bytes);

  if (config.remote_mode == RemoteMode::append_only) {
    transport.put_unconditional(kHeaderObject, bytes);
  } else if (!transport.put_if_match(kHeaderObject, bytes, *remote->etag)) {
    throw Error(std::string(kHeaderChangedText));
  }

  // A server that overwrites (append-only mode, or one that let two conditional writes through)
  // may hold another device's header now: the read-back tells which one stands.
  const auto written = transport.get(kHeaderObject);
  if (!written) throw Error("CONFIG_SYNC_REMOTE: remote vault header disappeared after password change");
  if (written->bytes != bytes) {
    const VaultHeader standing = decode(written->bytes, nullptr);
    if (standing.vault_id != config.vault_id) {
      throw Error("CONFIG_SYNC_CONFLICT: remote vault changed while changing password");
    }
    lost_to(shared, transport, vault, key, config, written->bytes);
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
