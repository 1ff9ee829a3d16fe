#pragma once
// The encrypted local state of config sync in "<data>/config-sync": the base manifest
// ("base.bin"), the pending bundle with its apply journal ("pending.bin") and the recovery
// points ("recovery-<uuid>.bin"), each one encrypted object under the vault key with a label
// of its own and the vault id of the stored settings, so a file of one vault never opens under
// another. Also the accessors of the vault key and the WebDAV app password in the secret store.
//
// No lock of its own: every caller holds the state lock. Failures throw kivo::Error.
#include <sys/types.h>

#include <exception>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secrets.hpp"
#include "sync/crypto.hpp"
#include "sync/merge.hpp"
#include "sync/portable.hpp"
#include "sync/settings.hpp"
#include "sync/webdav.hpp"

namespace kivo {
struct AppState;
}

namespace kivo::sync {

inline constexpr std::string_view kBaseFile = "base.bin";
inline constexpr std::string_view kPendingFile = "pending.bin";
inline constexpr std::string_view kBaseLabel = "local-base";
inline constexpr std::string_view kPendingLabel = "local-pending";
inline constexpr std::string_view kRecoveryLabel = "local-recovery";
inline constexpr std::string_view kRecoveryFormat = "kivo-desktop-config-recovery";
inline constexpr std::string_view kJournalStaged = "staged";
inline constexpr std::string_view kJournalApplying = "applying";
inline constexpr size_t kMaxLocalStateBytes = 67108864;
inline constexpr size_t kMaxRecoveryPoints = 30;

struct PendingApproval {
  std::string approval_id;
  PortableEntity entity;
  std::string reason;
  bool approved = false;
  bool operator==(const PendingApproval&) const = default;
};

struct PendingBundle {
  RevisionManifest manifest;
  std::optional<RevisionManifest> local_before;
  std::map<std::string, std::string> resources;  // resource id to bytes
  std::vector<PendingApproval> approvals;
  std::vector<MergeConflict> conflicts;
  std::string journal_state{kJournalStaged};
  std::string remote_revision_id;
  bool operator==(const PendingBundle&) const = default;

  bool applying() const { return journal_state == kJournalApplying; }
};

struct RecoveryPoint {
  std::string format{kRecoveryFormat};
  uint32_t version = 1;
  std::string created_at;
  std::optional<RevisionManifest> base;
  LocalSnapshot snapshot;
};

// Compact JSON in declared key order, and the strict readers ("missing field", "duplicate
// field" and the other record reader texts).
std::string pending_bundle_json(const PendingBundle& bundle);
std::string recovery_point_json(const RecoveryPoint& point);
std::expected<PendingBundle, std::string> read_pending_bundle(std::string_view text);
std::expected<RecoveryPoint, std::string> read_recovery_point(std::string_view text);

std::string_view default_journal_state();

// The vault id of the persisted settings; "CONFIG_SYNC_LOCKED: sync is not configured" without.
std::string keyed_vault_id(AppState& state);

void store_base(AppState& state, const VaultKey& key, const RevisionManifest& manifest);
std::optional<RevisionManifest> load_base(AppState& state, const VaultKey& key);
void store_pending(AppState& state, const VaultKey& key, const PendingBundle& bundle);
std::optional<PendingBundle> load_pending(AppState& state, const VaultKey& key);
void clear_pending(AppState& state);

// store_pending of a bundle already written as JSON (pending_bundle_json), sealed and written on
// a thread of its own while the caller goes on under the state lock; the vault id is read when
// it starts. wait() returns once the file is in place and rethrows the store's error. Nothing
// else may touch the folder before wait() has returned; dropping it waits too.
class PendingStore {
 public:
  PendingStore(AppState& state, const VaultKey& key, std::string bundle_json);
  PendingStore(const PendingStore&) = delete;
  PendingStore& operator=(const PendingStore&) = delete;
  ~PendingStore();
  void wait();

 private:
  std::future<void> done_;
  std::exception_ptr failure_;
};
std::optional<RecoveryPoint> load_recovery_point(AppState& state, const VaultKey& key,
                                                 const std::filesystem::path& path);

// "recovery-" ... ".bin" without "/", "\" or ".."; else
// "CONFIG_SYNC_INVALID: local recovery filename is unsafe".
std::filesystem::path recovery_path(const AppState& state, std::string_view name);
// Writes a new point, appends its name to the settings' list and removes the oldest beyond
// 30; the caller saves the settings.
void create_recovery_point(AppState& state, StoredConfig& config, const VaultKey& key,
                           std::optional<RevisionManifest> base, LocalSnapshot snapshot);

// A hidden temporary sibling (fresh name), fsync, rename, fsync of the folder; a failed write
// removes its temporary file. Creates the folder first.
void atomic_write(const std::filesystem::path& path, std::string_view bytes);
// atomic_write in two halves: the bytes in the flushed temporary file, which commit() renames
// over the target (then flushing the folder). Dropped uncommitted, the temporary file goes.
class PreparedWrite {
 public:
  PreparedWrite(std::filesystem::path tmp, std::filesystem::path target);
  PreparedWrite(PreparedWrite&& other) noexcept;
  PreparedWrite& operator=(PreparedWrite&& other) noexcept;
  ~PreparedWrite();
  void commit();

 private:
  std::filesystem::path tmp_;
  std::filesystem::path target_;
};
PreparedWrite prepare_write(const std::filesystem::path& path, std::string_view bytes);

// base.bin's path, and store_base in halves: the sealed file prepared (on any thread; the vault
// id comes from keyed_vault_id, read by the caller) for the caller to commit.
std::filesystem::path base_path(const AppState& state);
PreparedWrite prepare_base(const std::filesystem::path& path, const VaultKey& key, std::string_view vault_id,
                           const RevisionManifest& manifest);
// Creates `tmp` exclusively (0600 by default), writes and fsyncs it; a failure removes it and throws
// "write <tmp>".
void write_synced_new_file(const std::filesystem::path& tmp, std::string_view bytes, mode_t mode = 0600);

std::string vault_key_ref(std::string_view vault_id);
inline constexpr std::string_view kWebdavPasswordRef = "secret:config-sync:webdav-password";
std::optional<VaultKey> local_vault_key(const SecretStore& secrets, const StoredConfig& config);
std::string webdav_password(const SecretStore& secrets, const StoredConfig& config);
WebDavTransport transport_with_password(const StoredConfig& config, std::string password);

}  // namespace kivo::sync
