#include "sync/remote.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/error.hpp"
#include "support/record_reader.hpp"
#include "sync/canonical_json.hpp"
#include "sync/domains.hpp"
#include "sync/object_cache.hpp"

namespace kivo::sync {
namespace {

constexpr std::string_view kMissingRevision = "CONFIG_SYNC_REMOTE: referenced revision is missing";

const record::Record<RemoteHead>& head_shape() {
  static const record::Record<RemoteHead> shape("RemoteHead", {
                                                                  record::text<&RemoteHead::format>("format"),
                                                                  record::uint32<&RemoteHead::version>("version"),
                                                                  record::text<&RemoteHead::revision_id>("revisionId"),
                                                              });
  return shape;
}

std::string resource_label(std::string_view id) { return "resource/" + std::string(id); }
std::string manifest_label(std::string_view id) { return "manifest/" + std::string(id); }

// Runs body(0) ... body(n - 1) on up to kTransferWidth threads; after the first failure no
// further index starts, and that failure is rethrown once all threads are done.
void for_each_parallel(size_t n, const std::function<void(size_t)>& body) {
  const size_t width = std::min(n, kTransferWidth);
  if (width <= 1) {
    for (size_t i = 0; i < n; ++i) body(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::exception_ptr first;
  auto work = [&] {
    while (!failed.load()) {
      const size_t i = next.fetch_add(1);
      if (i >= n) return;
      try {
        body(i);
      } catch (...) {
        std::lock_guard lk(mu);
        if (!first) first = std::current_exception();
        failed = true;
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (size_t k = 1; k < width; ++k) helpers.emplace_back(work);
    work();
  }
  if (first) std::rethrow_exception(first);
}

// Runs write(i) for every index on up to kTransferWidth threads and, for each that returns
// true, check(i) on up to kTransferWidth more, so that the reads of written objects go on while
// later ones are written (a server takes concurrent writes far more slowly than reads). After
// the first failure nothing new starts; it is rethrown once all threads are done.
void write_then_check_parallel(size_t n, const std::function<bool(size_t)>& write,
                               const std::function<void(size_t)>& check) {
  const size_t width = std::min(n, kTransferWidth);
  if (width <= 1) {
    for (size_t i = 0; i < n; ++i) {
      if (write(i)) check(i);
    }
    return;
  }
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  std::deque<size_t> written;
  size_t writing = width;
  bool failed = false;
  std::exception_ptr first;
  auto fail = [&] {
    std::lock_guard lk(mu);
    if (!first) first = std::current_exception();
    failed = true;
    cv.notify_all();
  };
  auto writer = [&] {
    for (;;) {
      {
        std::lock_guard lk(mu);
        if (failed) break;
      }
      const size_t i = next.fetch_add(1);
      if (i >= n) break;
      try {
        if (write(i)) {
          std::lock_guard lk(mu);
          written.push_back(i);
          cv.notify_one();
        }
      } catch (...) {
        fail();
      }
    }
    std::lock_guard lk(mu);
    --writing;
    cv.notify_all();
  };
  auto checker = [&] {
    for (;;) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return failed || !written.empty() || writing == 0; });
      if (failed || written.empty()) return;
      const size_t i = written.front();
      written.pop_front();
      lk.unlock();
      try {
        check(i);
      } catch (...) {
        fail();
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (size_t k = 0; k < width; ++k) helpers.emplace_back(checker);
    for (size_t k = 1; k < width; ++k) helpers.emplace_back(writer);
    writer();
  }
  if (first) std::rethrow_exception(first);
}

// The write of an immutable object the way the mode wants it. What it found already there in
// append-only mode, as it was read, or none. A strict-mode object the server says it holds (412)
// is read back like a new one: a copy this device verified earlier does not prove the server
// still has it.
std::optional<RemoteObject> write_object(const WebDavTransport& t, RemoteMode mode, const std::string& path,
                                         const std::string& object, bool check_first) {
  std::optional<RemoteObject> found;
  if (mode == RemoteMode::strict) {
    t.put_if_none(path, object);  // an object already there stays as it is
  } else if (!check_first || !(found = t.get(path))) {
    t.put_unconditional(path, object);
  }
  return found;
}

// An immutable object of an upload: where it goes, what it must open to, and the texts of its
// failures.
struct Immutable {
  std::string path;  // from object_path or revision_path
  std::string name;  // below the vault: "objects/<id>", "revisions/<id>"
  std::string label;
  std::string_view plaintext;
  std::string_view missing_text;
  std::string_view collision_text;
};

// Whether `back`, read from the object's name, opens to what was meant to be written. A missing
// file, and one that opens to other content, are failures.
bool holds(const Immutable& o, const std::optional<RemoteObject>& back, const VaultKey& key,
           std::string_view vault_id) {
  if (!back) throw Error(std::string(o.missing_text));
  std::string plain;
  try {
    plain = decrypt_with_key(key, o.label, vault_id, back->bytes);
  } catch (const Error&) {
    return false;
  }
  if (plain != o.plaintext) throw Error(std::string(o.collision_text));
  return true;
}

// `back` is what the server holds under the object's name, read after the write or found before
// it. A file that does not open under the vault key is not this vault's object: most often the
// part of an upload that a server kept when its writer died. It would answer every later write
// of that name as already there, so it is written over (the name stands for this content) and
// read back once more.
void settle_back(const WebDavTransport& t, const RemoteVault& vault, const VaultKey& key, std::string_view sub,
                 const Immutable& o, const std::optional<RemoteObject>& back) {
  if (holds(o, back, key, vault.vault_id)) return;
  const std::string object = encrypt_with_key(key, o.label, vault.vault_id, o.plaintext);
  in_collection(t, vault, sub, [&] { t.put_unconditional(o.path, object); });
  if (!holds(o, t.get(o.path), key, vault.vault_id)) throw Error(damaged_object_text(o.name));
}

// Parent links by vault id and revision id; dropped whole when it grows past the bound.
struct ParentLinks {
  static constexpr size_t kBound = 4096;
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> links;  // by the manifest's URL
};

std::string link_key(const WebDavTransport& t, const RemoteVault& vault, std::string_view revision_id) {
  return t.url(revision_path(vault, revision_id)).serialize();
}

ParentLinks& parent_links() {
  static ParentLinks p;
  return p;
}

void remember_parents(const WebDavTransport& t, const RemoteVault& vault, const RevisionManifest& m) {
  std::string key = link_key(t, vault, m.revision_id);
  ParentLinks& p = parent_links();
  std::lock_guard lk(p.mu);
  if (p.links.size() >= ParentLinks::kBound) p.links.clear();
  p.links.insert_or_assign(std::move(key), m.parents);
}

// The checks of a downloaded manifest, on its plaintext.
RevisionManifest checked_manifest(std::string_view plain, std::string_view revision_id) {
  auto read = read_manifest(plain);
  if (!read) throw Error("decode remote revision", {std::move(read.error())});
  RevisionManifest m = std::move(*read);
  if (m.format != kRevisionFormat || m.version != kRevisionVersion || m.revision_id != revision_id ||
      m.entities.size() > kMaxEntities || m.resource_ids.size() > kMaxResources) {
    throw Error("CONFIG_SYNC_UNSUPPORTED: remote revision is invalid");
  }
  for (const auto& parent : m.parents) validate_remote_id(parent, "revision");
  for (const auto& e : m.entities) {
    if (!adapter_for(e.domain)) throw Error(fmt::format("CONFIG_SYNC_UNSUPPORTED: remote domain {} is not supported", e.domain));
    if (e.entity_id.size() > kMaxEntityIdBytes || e.label.size() > kMaxLabelBytes ||
        payload_size(e.payload) > kMaxPayloadBytes) {
      throw Error("CONFIG_SYNC_LIMIT_EXCEEDED: remote entity is too large");
    }
  }
  std::set<std::string> used;
  for (const auto& e : m.entities) {
    for (const auto& id : e.resource_ids) {
      validate_remote_id(id, "object");
      used.insert(id);
    }
  }
  std::set<std::string> listed;
  for (const auto& id : m.resource_ids) {
    validate_remote_id(id, "object");
    listed.insert(id);
  }
  if (used.size() > kMaxResources) throw Error("CONFIG_SYNC_LIMIT_EXCEEDED: remote revision references too many resources");
  if (listed != used) throw Error("CONFIG_SYNC_INVALID: remote revision resource references do not match");
  return m;
}

}  // namespace

void forget_parents(const WebDavTransport& transport, const RemoteVault& vault, std::string_view revision_id) {
  const std::string key = link_key(transport, vault, revision_id);
  ParentLinks& p = parent_links();
  std::lock_guard lk(p.mu);
  p.links.erase(key);
}

std::optional<std::vector<std::string>> known_parents(const WebDavTransport& transport, const RemoteVault& vault,
                                                     std::string_view revision_id) {
  const std::string key = link_key(transport, vault, revision_id);
  ParentLinks& p = parent_links();
  std::lock_guard lk(p.mu);
  const auto it = p.links.find(key);
  if (it == p.links.end()) return std::nullopt;
  return it->second;
}

std::string damaged_object_text(std::string_view name) {
  return "CONFIG_SYNC_REMOTE: stored object " + std::string(name) + " is damaged";
}

std::string open_stored_object(const VaultKey& key, std::string_view label, const RemoteVault& vault,
                               std::string_view name, std::string_view bytes) {
  try {
    return decrypt_with_key(key, label, vault.vault_id, bytes);
  } catch (const Error&) {
    throw Error(damaged_object_text(name));
  }
}

std::string_view remote_mode_name(RemoteMode mode) { return mode == RemoteMode::strict ? "strict" : "appendOnly"; }

std::optional<RemoteMode> remote_mode_from_name(std::string_view name) {
  if (name == "strict") return RemoteMode::strict;
  if (name == "appendOnly") return RemoteMode::append_only;
  return std::nullopt;
}

void validate_remote_id(std::string_view id, std::string_view kind) {
  bool ok = !id.empty() && id.size() <= 128 && id.find("..") == std::string_view::npos && id.front() != '.';
  for (const char c : id) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == ':' || c == '_');
  }
  if (!ok) throw Error(fmt::format("CONFIG_SYNC_INVALID: unsafe remote {} id", kind));
}

std::string remote_path(const RemoteVault& vault, std::string_view relative) {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  return "vault/" + vault.vault_id + "/" + std::string(relative);
}

std::string object_path(const RemoteVault& vault, std::string_view object_id) {
  validate_remote_id(vault.vault_id, "vault");
  validate_remote_id(object_id, "object");
  return remote_path(vault, "objects/" + std::string(object_id));
}

std::string revision_path(const RemoteVault& vault, std::string_view revision_id) {
  validate_remote_id(vault.vault_id, "vault");
  validate_remote_id(revision_id, "revision");
  return remote_path(vault, "revisions/" + std::string(revision_id));
}

std::string compatibility_head_path(const RemoteVault& vault, std::string_view device_id) {
  validate_remote_id(vault.vault_id, "vault");
  validate_remote_id(device_id, "device");
  return remote_path(vault, "heads/" + std::string(device_id));
}

std::string serialize_json(const RemoteHead& head) {
  std::string out;
  ObjectWriter(out).text("format", head.format).number("version", head.version).text("revisionId", head.revision_id).close();
  return out;
}

std::string serialize_json(const RevisionManifest& manifest) { return manifest_json(manifest); }

std::expected<RemoteHead, std::string> read_remote_head_json(std::string_view bytes) {
  return head_shape().from_text(bytes);
}

CollectionSet& known_collections() {
  static CollectionSet known;
  return known;
}

// What a server answers to a write into a collection that is not there.
bool collection_missing(const Error& e) {
  const std::string& m = e.message();
  return (m.starts_with("CONFIG_SYNC_CONFLICT: WebDAV ") && m.find(" returned 409 ") != std::string::npos) ||
         m.starts_with("CONFIG_SYNC_NOT_FOUND: WebDAV ");
}

void remake_vault_collections(const WebDavTransport& t, const RemoteVault& vault) {
  static std::mutex unowned;
  std::lock_guard lock(vault.recovery ? vault.recovery->mu : unowned);
  if (vault.recovery && vault.recovery->remade) return;
  known_collections().clear();
  ensure_remote_collections(t, vault);
  if (vault.recovery) vault.recovery->remade = true;
}

bool ensure_vault_collection(const WebDavTransport& t, const RemoteVault& vault, std::string_view sub) {
  std::string path = "vault/" + vault.vault_id;
  if (!sub.empty()) path += "/" + std::string(sub);
  try {
    return t.ensure_collection(path, known_collections());
  } catch (const Error& e) {
    if (!collection_missing(e)) throw;
  }
  // A parent taken as there without a request is gone: the whole vault is made again.
  remake_vault_collections(t, vault);
  t.ensure_collection(path, known_collections());
  return true;
}

void in_collection(const WebDavTransport& t, const RemoteVault& vault, std::string_view sub,
                   const std::function<void()>& request) {
  const bool made = ensure_vault_collection(t, vault, sub);
  try {
    request();
    return;
  } catch (const Error& e) {
    if (made || !collection_missing(e)) throw;
  }
  // Taken as there without a request, but gone (a user cleared the folder, a server was
  // restored): the collections are made again, and the request is tried once more.
  remake_vault_collections(t, vault);
  request();
}

void ensure_remote_collections(const WebDavTransport& transport, const RemoteVault& vault) {
  validate_remote_id(vault.vault_id, "vault");
  const std::string root = "vault/" + vault.vault_id;
  CollectionSet made;
  for (const std::string& path : {std::string("vault"), root, root + "/objects", root + "/revisions", root + "/heads"}) {
    transport.ensure_collection(path, made);
  }
  known_collections().insert_all(made);
}

void upload_snapshot(const WebDavTransport& transport, const RemoteVault& vault, const VaultKey& key,
                     const LocalSnapshot& snapshot, SyncProgressObserver& observer) {
  validate_remote_id(vault.vault_id, "vault");
  const RevisionManifest& m = snapshot.manifest;
  if (m.entities.size() > kMaxEntities || snapshot.resources.size() > kMaxResources) {
    throw Error("CONFIG_SYNC_LIMIT_EXCEEDED: local revision is too large");
  }
  std::set<std::string_view> referenced(m.resource_ids.begin(), m.resource_ids.end());
  bool match = referenced.size() == snapshot.resources.size();
  for (const auto& [id, bytes] : snapshot.resources) match = match && referenced.count(id);
  if (!match) throw Error("CONFIG_SYNC_INVALID: local revision resource references do not match");
  for (const auto& e : m.entities) {
    if (!adapter_for(e.domain) || e.entity_id.size() > kMaxEntityIdBytes || e.label.size() > kMaxLabelBytes ||
        payload_size(e.payload) > kMaxPayloadBytes) {
      throw Error("CONFIG_SYNC_LIMIT_EXCEEDED: local entity is too large or unsupported");
    }
  }
  // No device could read a resource above the download limit back; refuse it before writing.
  uint64_t bytes_total = 0;
  for (const auto& [id, bytes] : snapshot.resources) {
    if (bytes.size() > kMaxResourceBytes) throw Error("CONFIG_SYNC_LIMIT_EXCEEDED: local resource is too large");
    bytes_total = saturating_add(bytes_total, bytes.size());
  }

  // The manifest's text and sealed bytes are made while the resources travel.
  auto sealed_manifest = std::async(std::launch::async, [&] {
    std::string text = serialize_json(m);
    std::string sealed = encrypt_with_key(key, manifest_label(m.revision_id), vault.vault_id, text);
    return std::pair(std::move(text), std::move(sealed));
  });
  SyncProgress progress{SyncPhase::upload, 0, snapshot.resources.size(), 0, bytes_total};
  observer.report(progress);
  std::vector<std::pair<const std::string*, const std::string*>> items;
  for (const auto& [id, bytes] : snapshot.resources) items.emplace_back(&id, &bytes);
  if (!items.empty()) ensure_vault_collection(transport, vault, "objects");
  constexpr std::string_view kGone = "CONFIG_SYNC_REMOTE: immutable resource disappeared after upload";
  constexpr std::string_view kCollision = "CONFIG_SYNC_CRYPTO: immutable resource id collision";
  std::mutex progress_mu;
  auto done = [&](size_t i) {
    const std::string& bytes = *items[i].second;
    std::lock_guard lk(progress_mu);
    progress.done = saturating_add(progress.done, 1);
    progress.bytes_done = saturating_add(progress.bytes_done, bytes.size());
    observer.report(progress);
  };
  // Each resource is written, then read back and compared, its read-back running beside the
  // writes of the resources after it.
  auto immutable = [&](size_t i) {
    const std::string& id = *items[i].first;
    return Immutable{object_path(vault, id), "objects/" + id, resource_label(id), *items[i].second, kGone, kCollision};
  };
  write_then_check_parallel(
      items.size(),
      [&](size_t i) {
        const Immutable o = immutable(i);
        const std::string object = encrypt_with_key(key, o.label, vault.vault_id, o.plaintext);
        std::optional<RemoteObject> found;
        in_collection(transport, vault, "objects",
                      [&] { found = write_object(transport, vault.remote_mode, o.path, object, true); });
        if (!found) return true;
        settle_back(transport, vault, key, "objects", o, found);
        done(i);
        return false;
      },
      [&](size_t i) {
        const Immutable o = immutable(i);
        settle_back(transport, vault, key, "objects", o, transport.get(o.path));
        done(i);
      });

  const auto [plain, object] = sealed_manifest.get();
  const Immutable manifest{revision_path(vault, m.revision_id), "revisions/" + m.revision_id,
                           manifest_label(m.revision_id), plain,
                           "CONFIG_SYNC_REMOTE: immutable revision disappeared after upload",
                           "CONFIG_SYNC_CRYPTO: immutable revision id collision"};
  in_collection(transport, vault, "revisions",
                [&] { write_object(transport, vault.remote_mode, manifest.path, object, false); });
  settle_back(transport, vault, key, "revisions", manifest, transport.get(manifest.path));
  // Every file of the revision is on the server and was read back: now the cache may hold it.
  if (vault.cache) {
    for (const auto& [id, bytes] : snapshot.resources) vault.cache->put_resource_later(id, bytes);
    vault.cache->put_revision_later(m.revision_id, plain);
  }
  remember_parents(transport, vault, m);
}

std::optional<RevisionManifest> cached_manifest(const WebDavTransport& transport, const RemoteVault& vault,
                                                std::string_view revision_id) {
  if (!vault.cache) return std::nullopt;
  auto plain = vault.cache->revision(revision_id);
  if (!plain) return std::nullopt;
  try {
    RevisionManifest m = checked_manifest(*plain, revision_id);
    remember_parents(transport, vault, m);
    return m;
  } catch (const Error&) {
    vault.cache->forget_revision(revision_id);
    return std::nullopt;
  }
}

namespace {

struct DownloadedManifest {
  RevisionManifest manifest;
  std::string plain;
};

// `path` is the revision's, from revision_path (which has tested the ids).
DownloadedManifest download_manifest(const WebDavTransport& transport, const RemoteVault& vault, const VaultKey& key,
                                     const std::string& path, std::string_view revision_id) {
  const auto object = transport.get(path);
  if (!object) throw Error(std::string(kMissingRevision));
  const std::string name = "revisions/" + std::string(revision_id);
  std::string plain = open_stored_object(key, manifest_label(revision_id), vault, name, object->bytes);
  RevisionManifest m = checked_manifest(plain, revision_id);
  remember_parents(transport, vault, m);
  return {std::move(m), std::move(plain)};
}

// The resources of a manifest, from the cache or the server. Once all of them are read the
// revision is verified whole, and the cache takes what was downloaded: the manifest when its
// text is given, and the resources.
LocalSnapshot with_resources(const WebDavTransport& transport, const RemoteVault& vault, const VaultKey& key,
                             RevisionManifest manifest, std::optional<std::string> manifest_text,
                             SyncProgressObserver& observer) {
  LocalSnapshot snapshot;
  snapshot.manifest = std::move(manifest);
  std::set<std::string> distinct;
  for (const auto& e : snapshot.manifest.entities) distinct.insert(e.resource_ids.begin(), e.resource_ids.end());
  if (distinct.size() > kMaxResources) {
    throw Error("CONFIG_SYNC_LIMIT_EXCEEDED: remote revision references too many resources");
  }
  const std::vector<std::string> ids(distinct.begin(), distinct.end());
  SyncProgress progress{SyncPhase::download, 0, ids.size(), 0, 0};
  observer.report(progress);
  std::vector<std::string> bytes(ids.size());
  std::vector<char> downloaded(ids.size(), 0);
  std::mutex progress_mu;
  for_each_parallel(ids.size(), [&](size_t i) {
    const std::string& id = ids[i];
    std::optional<std::string> plain = vault.cache ? vault.cache->resource(id) : std::nullopt;
    if (!plain) {
      const auto object = transport.get(object_path(vault, id));
      if (!object) throw Error("CONFIG_SYNC_REMOTE: referenced resource is missing");
      plain = open_stored_object(key, resource_label(id), vault, "objects/" + id, object->bytes);
      downloaded[i] = 1;
    }
    if (plain->size() > kMaxResourceBytes) throw Error("CONFIG_SYNC_LIMIT_EXCEEDED: remote resource is too large");
    bytes[i] = std::move(*plain);
    std::lock_guard lk(progress_mu);
    progress.done = saturating_add(progress.done, 1);
    progress.bytes_done = saturating_add(progress.bytes_done, bytes[i].size());
    observer.report(progress);
  });
  if (vault.cache) {
    for (size_t i = 0; i < ids.size(); ++i) {
      if (downloaded[i]) vault.cache->put_resource_later(ids[i], bytes[i]);
    }
    if (manifest_text) vault.cache->put_revision_later(snapshot.manifest.revision_id, std::move(*manifest_text));
  }
  for (size_t i = 0; i < ids.size(); ++i) snapshot.resources.emplace(ids[i], std::move(bytes[i]));
  return snapshot;
}

}  // namespace

RevisionManifest read_remote_manifest(const WebDavTransport& transport, const RemoteVault& vault, const VaultKey& key,
                                      std::string_view revision_id) {
  const std::string path = revision_path(vault, revision_id);  // the ids are tested before the cache is asked
  if (auto m = cached_manifest(transport, vault, revision_id)) return std::move(*m);
  // Verified, it never changes: the cache keeps it, so that a walk of the history reads each
  // manifest from the server once. Its resources are read when its revision is.
  DownloadedManifest d = download_manifest(transport, vault, key, path, revision_id);
  if (vault.cache) vault.cache->put_revision_later(std::string(revision_id), std::move(d.plain));
  return std::move(d.manifest);
}

std::optional<RevisionManifest> read_remote_manifest_if_there(const WebDavTransport& transport,
                                                              const RemoteVault& vault, const VaultKey& key,
                                                              std::string_view revision_id) {
  try {
    return read_remote_manifest(transport, vault, key, revision_id);
  } catch (const Error& e) {
    if (e.message() == kMissingRevision) return std::nullopt;
    throw;
  }
}

LocalSnapshot read_remote_revision(const WebDavTransport& transport, const RemoteVault& vault, const VaultKey& key,
                                   std::string_view revision_id, SyncProgressObserver& observer) {
  const std::string path = revision_path(vault, revision_id);
  if (auto cached = cached_manifest(transport, vault, revision_id)) {
    try {
      return with_resources(transport, vault, key, std::move(*cached), std::nullopt, observer);
    } catch (const Error& e) {
      if (remote_error_is_offline(e)) throw;
      // What the server answers outranks the copy: the revision may have lost a file, or its
      // manifest been replaced, since this device verified it. The copy goes, and the revision
      // is read from the server once more.
      vault.cache->forget_revision(revision_id);
      forget_parents(transport, vault, revision_id);
    }
  }
  DownloadedManifest d = download_manifest(transport, vault, key, path, revision_id);
  return with_resources(transport, vault, key, std::move(d.manifest), std::move(d.plain), observer);
}

std::optional<HeadWithEtag> read_remote_head(const WebDavTransport& transport, const RemoteVault& vault,
                                             const VaultKey& key) {
  validate_remote_id(vault.vault_id, "vault");
  const auto object = transport.get(remote_path(vault, "head"));
  if (!object) return std::nullopt;
  if (!object->etag) throw Error("CONFIG_SYNC_UNSUPPORTED: WebDAV head does not expose a strong ETag");
  const std::string plain = open_stored_object(key, "head", vault, "head", object->bytes);
  auto head = read_remote_head_json(plain);
  if (!head) throw Error("decode remote head", {std::move(head.error())});
  if (head->format != kHeadFormat || head->version != kHeadVersion) {
    throw Error("CONFIG_SYNC_UNSUPPORTED: remote head format is not supported");
  }
  validate_remote_id(head->revision_id, "revision");
  return HeadWithEtag{std::move(*head), *object->etag};
}

bool publish_head(const WebDavTransport& transport, const RemoteVault& vault, const VaultKey& key,
                  const RemoteHead& head, const std::optional<std::string>& expected_etag) {
  validate_remote_id(vault.vault_id, "vault");
  const std::string object = encrypt_with_key(key, "head", vault.vault_id, serialize_json(head));
  const std::string path = remote_path(vault, "head");
  bool published = false;
  in_collection(transport, vault, "", [&] {
    published = expected_etag ? transport.put_if_match(path, object, *expected_etag) : transport.put_if_none(path, object);
  });
  return published;
}

}  // namespace kivo::sync
