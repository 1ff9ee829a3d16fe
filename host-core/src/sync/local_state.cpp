/*
 * Turns sync state into JSON, encrypts it under the vault key and puts it on disk through a
 * temporary file and a rename; loading takes the same path backwards. Stores go through
 * prepare_write and PreparedWrite::commit. Loads go through load_record, which gives none when
 * there is no file and throws when the text does not decode. Both directions need the same label
 * and the same vault id. PendingStore and prepare_base split a store in two, so the slow sealing
 * can run apart from the rest. The last functions fetch the vault key and the WebDAV password and
 * build the transport.
 */
#include "sync/local_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "network_policy.hpp"
#include "state.hpp"
#include "support/base64.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/uuid.hpp"
#include "sync/canonical_json.hpp"
#include "sync/vault.hpp"

namespace kivo::sync {
namespace fs = std::filesystem;
namespace {

// Built on the first call, because it needs entity_record(): a global object would depend on the
// order in which source files are initialized.
const record::Record<PendingApproval>& approval_record() {
  static const record::Record<PendingApproval> shape(
      "PendingApproval", {
                             record::text<&PendingApproval::approval_id>("approvalId"),
                             record::nested<&PendingApproval::entity>("entity", entity_record()),
                             record::text<&PendingApproval::reason>("reason"),
                             record::flag<&PendingApproval::approved>("approved").defaulted(),
                         });
  return shape;
}

// Key names and their order follow pending_bundle_json, which writes the same object by hand. A
// field added here must be added there too, or its value is lost between a store and the next
// load.
const record::Record<PendingBundle>& bundle_record() {
  static const record::Record<PendingBundle> shape(
      "PendingBundle",
      {
          record::nested<&PendingBundle::manifest>("manifest", manifest_record()),
          record::optional_nested<&PendingBundle::local_before>("localBefore", manifest_record()),
          record::byte_map<&PendingBundle::resources>("resources").defaulted(),
          record::list<&PendingBundle::approvals>("approvals", approval_record()),
          record::list<&PendingBundle::conflicts>("conflicts", merge_conflict_record()).defaulted(),
          record::text<&PendingBundle::journal_state>("journalState").defaulted(),
          record::text<&PendingBundle::remote_revision_id>("remoteRevisionId"),
      });
  return shape;
}

const record::Record<RecoveryPoint>& recovery_record() {
  static const record::Record<RecoveryPoint> shape(
      "RecoveryPoint", {
                           record::text<&RecoveryPoint::format>("format"),
                           record::uint32<&RecoveryPoint::version>("version"),
                           record::text<&RecoveryPoint::created_at>("createdAt"),
                           record::optional_nested<&RecoveryPoint::base>("base", manifest_record()),
                           record::nested<&RecoveryPoint::snapshot>("snapshot", snapshot_record()),
                       });
  return shape;
}

fs::path local_dir(const AppState& state) { return state.data_dir / kLocalDirName; }

// The plaintext of an encrypted state file, or none when the file cannot be examined.
std::optional<std::string> read_encrypted(AppState& state, const VaultKey& key, std::string_view label,
                                          const fs::path& path) {
  // A missing file sets ec as well, so it comes back as none like a path that cannot be examined.
  // A file that is there but fails to read throws below.
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return std::nullopt;
  std::string bytes;
  try {
    bytes = files::read_file(path);
  } catch (const Error& e) {
    throw Error("read " + path.string(), {e.chain_text()});
  }
  // Measured on the encrypted bytes, before any decryption: exactly 67108864 bytes (64 MiB) still
  // pass, one byte more throws.
  if (bytes.size() > kMaxLocalStateBytes) throw Error("CONFIG_SYNC_LIMIT_EXCEEDED: local sync state is too large");
  // Asked for only once a file was read, so a load with no file gives none even when sync is not
  // configured.
  const std::string vault_id = keyed_vault_id(state);
  return decrypt_with_key(key, label, vault_id, bytes);
}

// None from read_encrypted stays none, while text the reader rejects throws: a caller can tell
// undecodable state from state that was never stored.
template <class T>
std::optional<T> load_record(AppState& state, const VaultKey& key, std::string_view label, const fs::path& path,
                             std::expected<T, std::string> (*reader)(std::string_view)) {
  auto plain = read_encrypted(state, key, label, path);
  if (!plain) return std::nullopt;
  auto record = reader(*plain);
  if (!record) throw Error("decode local sync state", {record.error()});
  return std::move(*record);
}

fs::path pending_path(const AppState& state) { return local_dir(state) / std::string(kPendingFile); }

void store_encrypted(AppState& state, const VaultKey& key, std::string_view label, const fs::path& path,
                     std::string_view plaintext) {
  // Fetched before anything is sealed or written: without stored settings this throws and the old
  // file stays as it was.
  const std::string vault_id = keyed_vault_id(state);
  atomic_write(path, encrypt_with_key(key, label, vault_id, plaintext));
}

}  // namespace

fs::path base_path(const AppState& state) { return local_dir(state) / std::string(kBaseFile); }

std::string pending_bundle_json(const PendingBundle& b) {
  std::string out;
  ObjectWriter w(out);
  write_manifest(w.member("manifest"), b.manifest);
  write_optional_manifest(w.member("localBefore"), b.local_before ? &*b.local_before : nullptr);
  write_byte_map(w.member("resources"), b.resources);
  // Both arrays are written by hand into the string that member() hands back. The comma goes
  // before every item but the first, so an empty list gives [] and three items get two commas.
  std::string& approvals = w.member("approvals");
  approvals += '[';
  for (size_t i = 0; i < b.approvals.size(); ++i) {
    if (i) approvals += ',';
    const auto& a = b.approvals[i];
    ObjectWriter item(approvals);
    item.text("approvalId", a.approval_id);
    write_entity(item.member("entity"), a.entity);
    item.text("reason", a.reason).flag("approved", a.approved).close();
  }
  approvals += ']';
  std::string& conflicts = w.member("conflicts");
  conflicts += '[';
  for (size_t i = 0; i < b.conflicts.size(); ++i) {
    if (i) conflicts += ',';
    write_merge_conflict(conflicts, b.conflicts[i]);
  }
  conflicts += ']';
  w.text("journalState", b.journal_state).text("remoteRevisionId", b.remote_revision_id).close();
  return out;
}

std::string recovery_point_json(const RecoveryPoint& p) {
  std::string out;
  ObjectWriter w(out);
  w.text("format", p.format).number("version", p.version).text("createdAt", p.created_at);
  write_optional_manifest(w.member("base"), p.base ? &*p.base : nullptr);
  write_snapshot(w.member("snapshot"), p.snapshot);
  w.close();
  return out;
}

std::expected<PendingBundle, std::string> read_pending_bundle(std::string_view text) {
  return bundle_record().from_text(text, portable_read_options());
}

std::expected<RecoveryPoint, std::string> read_recovery_point(std::string_view text) {
  return recovery_record().from_text(text, portable_read_options());
}

// The same state a new PendingBundle starts in.
std::string_view default_journal_state() { return kJournalStaged; }

// Reads the settings from the database at every call, so the id is the stored one, not that of a
// StoredConfig a caller has changed in memory and not saved.
std::string keyed_vault_id(AppState& state) {
  auto config = load_config(state.db->conn());
  if (!config) throw Error("CONFIG_SYNC_LOCKED: sync is not configured");
  return config->vault_id;
}

void store_base(AppState& state, const VaultKey& key, const RevisionManifest& manifest) {
  store_encrypted(state, key, kBaseLabel, base_path(state), manifest_json(manifest));
}

std::optional<RevisionManifest> load_base(AppState& state, const VaultKey& key) {
  return load_record<RevisionManifest>(state, key, kBaseLabel, base_path(state),
                                       &read_manifest);
}

void store_pending(AppState& state, const VaultKey& key, const PendingBundle& bundle) {
  store_encrypted(state, key, kPendingLabel, pending_path(state),
                  pending_bundle_json(bundle));
}

// Path and vault id are taken from the state here, on the caller's thread; the task works on
// copies and does not touch AppState. Missing settings therefore throw from the constructor, not
// from wait().
PendingStore::PendingStore(AppState& state, const VaultKey& key, std::string bundle_json) {
  const fs::path path = pending_path(state);
  std::string vault_id = keyed_vault_id(state);
  done_ = std::async(std::launch::async, [path, key, vault_id = std::move(vault_id), text = std::move(bundle_json)] {
    atomic_write(path, encrypt_with_key(key, kPendingLabel, vault_id, text));
  });
}

PendingStore::~PendingStore() {
  // Without an earlier wait() the store finishes here and its error is dropped, since a destructor
  // must not throw. After wait() the future is no longer valid and nothing is left to wait for.
  if (done_.valid()) done_.wait();
}

void PendingStore::wait() {
  if (done_.valid()) {
    try {
      // get() hands out the result once and leaves the future invalid. The error kept in failure_
      // makes a second wait() throw again instead of returning as if the file were in place.
      done_.get();
    } catch (...) {
      failure_ = std::current_exception();
    }
  }
  if (failure_) std::rethrow_exception(failure_);
}

std::optional<PendingBundle> load_pending(AppState& state, const VaultKey& key) {
  return load_record<PendingBundle>(state, key, kPendingLabel, pending_path(state),
                                    &read_pending_bundle);
}

void clear_pending(AppState& state) {
  const fs::path path = pending_path(state);
  // Looks at the entry itself, so a link whose target is gone is still removed. A missing file
  // returns below, and one that vanishes before the unlink passes as ENOENT.
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  if (ec) return;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw os_error(errno, "remove " + path.string());
}

std::optional<RecoveryPoint> load_recovery_point(AppState& state, const VaultKey& key, const fs::path& path) {
  return load_record<RecoveryPoint>(state, key, kRecoveryLabel, path, &read_recovery_point);
}

// Checks only the shape of the name, not whether the file exists: "recovery-a.bin" passes,
// "recovery-a/b.bin" does not. Names from the settings' list come through here too, so none can
// lead out of the folder by its text.
fs::path recovery_path(const AppState& state, std::string_view name) {
  const bool safe = name.size() >= 9 && name.starts_with("recovery-") && name.ends_with(".bin") &&
                    name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
                    name.find("..") == std::string_view::npos;
  if (!safe) throw Error("CONFIG_SYNC_INVALID: local recovery filename is unsafe");
  return local_dir(state) / std::string(name);
}

void create_recovery_point(AppState& state, StoredConfig& config, const VaultKey& key,
                           std::optional<RevisionManifest> base, LocalSnapshot snapshot) {
  const std::string name = "recovery-" + uuid::new_v4() + ".bin";
  RecoveryPoint point;
  point.created_at = sync_now_text();
  point.base = std::move(base);
  point.snapshot = std::move(snapshot);
  const fs::path path = recovery_path(state, name);
  // The file is in place before its name joins the list, so a failed store leaves the settings'
  // list unchanged.
  store_encrypted(state, key, kRecoveryLabel, path, recovery_point_json(point));
  config.recovery_points.push_back(name);
  while (config.recovery_points.size() > kMaxRecoveryPoints) {
    const std::string oldest = config.recovery_points.front();
    // With 30 names listed, the new one makes 31 and the first goes. It is erased before its file
    // is looked at, so every pass shortens the list and neither "continue" can loop forever.
    config.recovery_points.erase(config.recovery_points.begin());
    fs::path old_path;
    try {
      old_path = recovery_path(state, oldest);
    } catch (const Error&) {
      // A listed name that recovery_path refuses leaves the list without any file being deleted.
      continue;
    }
    std::error_code ec;
    (void)fs::symlink_status(old_path, ec);
    if (ec) continue;
    if (::unlink(old_path.c_str()) != 0 && errno != ENOENT) throw os_error(errno, "remove " + old_path.string());
  }
}

void write_synced_new_file(const fs::path& tmp, std::string_view bytes, mode_t mode) {
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    throw Error("write " + tmp.string(), {std::error_code(err, std::generic_category()).message()});
  };
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  // Does not go through fail(): nothing was created, and under O_EXCL the name may belong to an
  // existing file, which must not be unlinked.
  if (fd < 0) throw Error("write " + tmp.string(), {std::error_code(errno, std::generic_category()).message()});
  if (!files::write_all(fd, bytes) || ::fsync(fd) != 0) {
    // Saved first, because close() and unlink() may overwrite errno.
    const int err = errno;
    ::close(fd);
    fail(err);
  }
  if (::close(fd) != 0) fail(errno);
}

// Takes over a file that is already written and deletes it unless commit() runs. An empty tmp_
// means there is nothing to delete.
PreparedWrite::PreparedWrite(fs::path tmp, fs::path target) : tmp_(std::move(tmp)), target_(std::move(target)) {}

// The exchange leaves other.tmp_ empty for certain. A plain move would leave its value
// unspecified, and both objects could then delete the same file.
PreparedWrite::PreparedWrite(PreparedWrite&& other) noexcept
    : tmp_(std::exchange(other.tmp_, {})), target_(std::move(other.target_)) {}

PreparedWrite& PreparedWrite::operator=(PreparedWrite&& other) noexcept {
  if (this != &other) {
    // The file held so far was not committed; once its name is overwritten nobody could remove it.
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
    tmp_ = std::exchange(other.tmp_, {});
    target_ = std::move(other.target_);
  }
  return *this;
}

PreparedWrite::~PreparedWrite() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

void PreparedWrite::commit() {
  // Given up before the rename, so the destructor has nothing left to remove; a failed rename
  // cleans up below.
  const fs::path tmp = std::exchange(tmp_, {});
  if (::rename(tmp.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw Error("replace " + target_.string(), {std::error_code(err, std::generic_category()).message()});
  }
  files::fsync_dir(target_.parent_path());
}

PreparedWrite prepare_write(const fs::path& path, std::string_view bytes) {
  const fs::path parent = path.parent_path();
  // A bare name such as "base.bin" has an empty parent and is refused before any folder or file is
  // made.
  if (parent.empty()) throw Error("config sync path has no parent");
  if (auto ec = files::create_private_dirs(parent)) throw Error(ec.message());
  std::string name = path.filename().string();
  if (name.empty()) name = "state";
  // The file reaches stable storage before it replaces the old one, and the rename itself
  // before the commit returns: a crash leaves the old file or the new one, never a torn one.
  fs::path tmp = parent / ("." + name + "." + uuid::new_v4() + ".tmp");
  // The temporary file lies in the target's own folder, which keeps the later rename within one
  // file system.
  write_synced_new_file(tmp, bytes);
  return PreparedWrite(std::move(tmp), path);
}

void atomic_write(const fs::path& path, std::string_view bytes) { prepare_write(path, bytes).commit(); }


// Seals under the label load_base uses. The current base stays in force until the result is
// committed.
PreparedWrite prepare_base(const fs::path& path, const VaultKey& key, std::string_view vault_id,
                           const RevisionManifest& manifest) {
  return prepare_write(path, encrypt_with_key(key, kBaseLabel, vault_id, manifest_json(manifest)));
}

std::string vault_key_ref(std::string_view vault_id) { return fmt::format("secret:config-sync:{}:vault-key", vault_id); }

// No stored key gives none; a stored value that is not a key throws.
std::optional<VaultKey> local_vault_key(const SecretStore& secrets, const StoredConfig& config) {
  auto stored = secrets.get(vault_key_ref(config.vault_id));
  if (!stored) return std::nullopt;
  auto bytes = base64::decode(*stored);
  if (!bytes) throw Error("decode local vault key", {bytes.error()});
  // Must precede the copy: the key has a fixed size, and longer input would be written past its
  // end.
  if (bytes->size() != kKeyBytes) throw Error("local vault key has an invalid length");
  VaultKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::string webdav_password(const SecretStore& secrets, const StoredConfig& config) {
  // No user name means no password is needed, so the secret store is not asked.
  if (config.username.empty()) return {};
  auto stored = secrets.get(kWebdavPasswordRef);
  if (!stored) throw Error("CONFIG_SYNC_LOCKED: WebDAV app password is not available");
  return std::move(*stored);
}

// Uses the password as given, without looking in the secret store. Whether plain HTTP is allowed
// is asked anew for each transport.
WebDavTransport transport_with_password(const StoredConfig& config, std::string password) {
  WebDavConfig c;
  c.endpoint = config.endpoint;
  c.username = config.username;
  c.password = std::move(password);
  c.directory = config.directory;
  c.missing_object_status = config.missing_object_status;
  c.allow_http = network_policy::relaxed();
  return WebDavTransport::create(c);
}

}  // namespace kivo::sync
