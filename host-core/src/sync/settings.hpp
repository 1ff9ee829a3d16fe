#pragma once
// The sync settings record: the one stored value of config sync ("configSync"/"config" in the
// key-value store) that holds the user's choices (server, vault, device, categories, switches)
// and the running status (last run, last error, retries, project mappings, declined changes,
// plugin intents, recovery points).
//
// Every operation reads the record whole and writes it back whole; the caller holds the state
// lock. Also here: how a failed run is recorded on the record (mark_error, clear_error).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "support/json.hpp"
#include "sync/domains.hpp"
#include "sync/remote.hpp"
#include "sync/vault.hpp"

namespace kivo::sync {

inline constexpr std::string_view kSettingsNamespace = "configSync";
inline constexpr std::string_view kSettingsKey = "config";
inline constexpr std::string_view kSettingsFormat = "kivo-desktop-config-sync";
inline constexpr uint32_t kSettingsVersion = 1;
inline constexpr std::string_view kLocalDirName = "config-sync";
inline constexpr std::string_view kDefaultDeviceLabel = "This device";
inline constexpr size_t kLastErrorChars = 500;

struct StoredConfig {
  std::string format{kSettingsFormat};
  uint32_t version = kSettingsVersion;
  std::string endpoint;
  std::string username;
  std::string directory;
  std::string device_label;
  RemoteMode remote_mode = RemoteMode::strict;
  std::string device_id;
  std::optional<uint16_t> missing_object_status;
  std::map<std::string, bool> categories;
  bool include_secrets = false;
  bool include_memory = false;
  bool automatic_sync = false;
  bool enabled = false;
  bool paused = false;
  std::string vault_id;
  VaultHeader vault_header;
  std::optional<std::string> last_run_at;
  std::optional<std::string> last_success_at;
  std::optional<std::string> last_revision_id;
  std::optional<std::string> last_error;
  std::optional<std::string> last_error_code;
  std::optional<std::string> last_local_digest;
  std::optional<std::string> local_change_seen_at;
  uint32_t retry_count = 0;
  std::optional<std::string> next_retry_at;
  std::map<std::string, std::string> project_mappings;
  std::map<std::string, std::vector<std::string>> project_group_mappings;
  std::map<std::string, std::string> dismissed;
  std::map<std::string, Json> plugin_intents;
  std::vector<std::string> recovery_points;

  bool operator==(const StoredConfig&) const = default;
};

// The record as stored: all 31 keys, empty optionals as null.
Json config_to_json(const StoredConfig& config);
// The decoder alone: a wrong type, a missing required key or an unknown mode throws
// "decode config sync settings" (cause: the decoder's text); another format or version throws
// "CONFIG_SYNC_UNSUPPORTED: unsupported local sync settings".
StoredConfig config_from_json(const Json& value);

std::optional<StoredConfig> load_config(db::Connection& conn);
void save_config(db::Connection& conn, const StoredConfig& config);

// The record configSync.configure stores, built from its parameters over the existing record;
// stores nothing. Throws "CONFIG_SYNC_INVALID: endpoint and device label are required" and
// "CONFIG_SYNC_INVALID: unsupported WebDAV sync mode".
StoredConfig config_from_input(const std::optional<StoredConfig>& existing, const Json& input, VaultHeader header);
RemoteMode parse_remote_mode(std::string_view text);

// The eleven categories: the nine domains other than memory on, memory and credentials off.
std::map<std::string, bool> default_categories();
CategorySelection selection(const StoredConfig& config);
ProjectIdentityOverrides identity_overrides(const StoredConfig& config);
RemoteVault remote_vault(const StoredConfig& config);
std::string new_device_id();
std::filesystem::path local_path(const std::filesystem::path& data_dir, std::string_view file_name);

// The code of a failed run's message ("UNSUPPORTED_SERVER", "CONFLICT", "AUTH_REQUIRED",
// "OFFLINE", "LOCKED", "ERROR").
std::string error_code_for(std::string_view message);
// lastErrorCode from the outermost message, lastError its first 500 characters.
void mark_error(StoredConfig& config, std::string_view message);
// lastError, lastErrorCode, nextRetryAt cleared and retryCount 0.
void clear_error(StoredConfig& config);

// The current UTC time as RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string sync_now_text();

}  // namespace kivo::sync
