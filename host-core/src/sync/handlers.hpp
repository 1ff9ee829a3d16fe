#pragma once
// The configSync methods: one entry point that picks the handler by the exact method name.
// Handlers that change the sync state hold the sync run lock for their whole length and take
// the state lock only around local work; no WebDAV request and no key derivation runs under
// the state lock. Failures throw kivo::Error with a "CODE: message" text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outbox/line_queue.hpp"
#include "support/json.hpp"
#include "sync/settings.hpp"

namespace kivo {
class SharedState;
struct AppState;
}  // namespace kivo

namespace kivo::sync {

inline constexpr size_t kMinBackupPasswordBytes = 8;

// New backup passwords (configure, change password) with blanks around them are refused,
// never trimmed: unlock uses a password exactly as sent.
bool has_surrounding_white_space(std::string_view password);

Json handle(std::string_view method, const Json& params, SharedState& shared, const outbox::LineSender& sender);
// The whole names `handle` serves.
std::vector<std::string> method_names();

// The WebDAV app password for a connection: empty for an anonymous user, the given one, or
// the stored one while endpoint and user stay the same. Under the state lock.
std::string connection_password(AppState& state, const std::optional<StoredConfig>& existing,
                                std::string_view endpoint, std::string_view username, const Json& params);

// Takes over the vault header found on the server: unlocked with the password when one is
// given (its key must be `expected`, the key this device holds, when there is one), else only
// when it names the vault (and wraps the key) this device already holds.
void adopt_remote_vault(VaultKey& key, StoredConfig& config, const VaultHeader& remote, std::string_view password,
                        const std::optional<VaultKey>& expected = std::nullopt);

// A throwaway header of the right shape from random bytes; no key derivation runs.
VaultHeader throwaway_header(std::string vault_id);

}  // namespace kivo::sync
