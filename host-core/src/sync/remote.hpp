#pragma once
// The vault on the WebDAV server: its layout, the upload and reading of revisions, and the
// strict-mode head.
//
// Below the user's directory: "header" (the plain vault header), then under vault/<V>:
// "head" (the strict head), "heads/<D>" (one head per device in append-only mode),
// "revisions/<R>" (manifests), "objects/<O>" (resources, named by content id) and, once a
// password change has written one, "header-proofs/<id>" (header_proof.hpp). Manifests and
// resources are immutable: written create-only (strict) or only when missing (append-only),
// and read back and compared after every write. A file under such a name that does not open
// under the vault key is no object of this vault (what a server kept of an upload whose writer
// died): a write of that name replaces it, and a read of it answers that it is damaged. Every
// id is tested before it becomes part of a path and whenever it is read from the server.
//
// Called without the host's state lock. An operation sends its requests one after the other
// through the transport, except the resources of an upload or download, which go up to
// kTransferWidth at once over the transport's connection pool. The only state is the set of
// collections this process has met, the parent links of the manifests it has verified, and the
// run's cache of verified objects, when the caller gives one. Failures throw kivo::Error.
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/crypto.hpp"
#include "sync/portable.hpp"
#include "sync/progress.hpp"
#include "sync/webdav.hpp"

namespace kivo::sync {

inline constexpr std::string_view kHeadFormat = "kivo-desktop-config-sync";
inline constexpr uint32_t kHeadVersion = 1;

enum class RemoteMode : uint8_t { strict, append_only };
// "strict" and "appendOnly".
std::string_view remote_mode_name(RemoteMode mode);
std::optional<RemoteMode> remote_mode_from_name(std::string_view name);

class ObjectCache;

// A run's record of the vault's collections made again because the server had lost them: once
// a run, however many of its requests find them gone at the same moment.
struct CollectionRecovery {
  std::mutex mu;
  bool remade = false;
};

// What the remote layout reads of the sync settings, and the local copies a run may use.
struct RemoteVault {
  std::string vault_id;
  RemoteMode remote_mode = RemoteMode::strict;
  // Verified resources and manifests: read instead of a download, filled by reads and uploads.
  ObjectCache* cache = nullptr;
  // Without one, every request that finds the collections gone makes them again, one at a time.
  CollectionRecovery* recovery = nullptr;
  // This device and the revision it last applied, for a head of its own that does not open
  // (append-only mode).
  std::string device_id{};
  std::optional<std::string> last_revision_id{};
};

// Requests of one kind (writes, read-backs, downloads) that run at once over the transport's
// connection pool. More concurrent writes only slow each one down on a typical WebDAV server.
inline constexpr size_t kTransferWidth = 4;

struct RemoteHead {
  std::string format{kHeadFormat};
  uint32_t version = kHeadVersion;
  std::string revision_id;
  bool operator==(const RemoteHead&) const = default;
};

struct HeadWithEtag {
  RemoteHead head;
  std::string etag;
};

// 1 to 128 bytes of ASCII letters, digits, "-", ".", ":" and "_", without "..", and not
// beginning with "."; else "CONFIG_SYNC_INVALID: unsafe remote <kind> id".
void validate_remote_id(std::string_view id, std::string_view kind);

// "vault/<V>/" and the relative path without leading "/"; tests nothing.
std::string remote_path(const RemoteVault& vault, std::string_view relative);
std::string object_path(const RemoteVault& vault, std::string_view object_id);
std::string revision_path(const RemoteVault& vault, std::string_view revision_id);
std::string compatibility_head_path(const RemoteVault& vault, std::string_view device_id);

std::string serialize_json(const RemoteHead& head);
std::string serialize_json(const RevisionManifest& manifest);
// An object with keys in any order (unknown keys skipped) or the three values in writer
// order; checks types only.
std::expected<RemoteHead, std::string> read_remote_head_json(std::string_view bytes);

// vault, vault/V, vault/V/objects, vault/V/revisions and vault/V/heads, in that order. Every
// collection is asked for, and all of them count as met for the rest of the process.
void ensure_remote_collections(const WebDavTransport& transport, const RemoteVault& vault);
// The collections of the vault this process has created or found: the requests of a run send
// MKCOL only for a collection they go into and that is not among them. Only a cache of what the
// server had: a request that finds its collection gone after all forgets them (in_collection).
CollectionSet& known_collections();
// The collection `sub` of the vault ("objects", "revisions", "heads", or "" for the vault's
// own), made unless this process has met it; true when a request was sent.
bool ensure_vault_collection(const WebDavTransport& transport, const RemoteVault& vault, std::string_view sub);
// What was met is forgotten and the vault's collections are made again, one request after the
// other: parallel requests that all find them gone wait here, and within a run (the vault's
// CollectionRecovery) only the first makes them; a server answers concurrent MKCOLs of one
// path with errors.
void remake_vault_collections(const WebDavTransport& transport, const RemoteVault& vault);
// `request` (a write into that collection, or its listing), the collection made first unless
// met. When it fails with a 404 or 409 although the collection was taken as met without a
// request, every met collection is forgotten, the vault's collections are made again (once per
// run: see CollectionRecovery) and the request is tried once more.
void in_collection(const WebDavTransport& transport, const RemoteVault& vault, std::string_view sub,
                   const std::function<void()>& request);

// "CONFIG_SYNC_REMOTE: stored object <name> is damaged", for a file read from the server that
// does not open under the vault key; `name` is its path below the vault ("objects/<id>",
// "revisions/<id>", "head", "heads/<device>"). Not a wrong password: that fails at the header.
std::string damaged_object_text(std::string_view name);
// The plaintext of a vault object read from the server at `name`; the damaged text when it does
// not open with its label.
std::string open_stored_object(const VaultKey& key, std::string_view label, const RemoteVault& vault,
                               std::string_view name, std::string_view bytes);

// The parents of a revision whose manifest this process has verified (read or uploaded) at that
// place of that server; none when it has not. A manifest never changes, so its links stay true for as long as
// the revision exists.
std::optional<std::vector<std::string>> known_parents(const WebDavTransport& transport, const RemoteVault& vault,
                                                     std::string_view revision_id);
// Drops the links of a revision the server no longer answers for as it did.
void forget_parents(const WebDavTransport& transport, const RemoteVault& vault, std::string_view revision_id);

// Resources first, then the manifest, each read back and compared; a head can only name a
// revision that is complete. Refuses before any request a revision that breaks the limits, a
// resource over 2 MiB, or resource references that do not match. Up to kTransferWidth
// resources are written at once, and as each write returns its read-back joins up to
// kTransferWidth others, beside the later writes; progress counts resources as they are
// verified. A strict-mode resource the server already holds (412) is read back like a new one,
// whatever the cache holds. A file under a resource's or the manifest's name that does not open
// is written over and read back again. The cache takes the revision only once all of it is
// read back.
void upload_snapshot(const WebDavTransport& transport, const RemoteVault& vault, const VaultKey& key,
                     const LocalSnapshot& snapshot, SyncProgressObserver& observer);

// The manifest as the cache holds it, after the checks of a download; none when the cache has
// no good copy (a bad one is dropped).
std::optional<RevisionManifest> cached_manifest(const WebDavTransport& transport, const RemoteVault& vault,
                                                std::string_view revision_id);
// A manifest from the cache, or downloaded and checked, and then kept in the cache (its
// resources are read, and cached, when its revision is).
RevisionManifest read_remote_manifest(const WebDavTransport& transport, const RemoteVault& vault, const VaultKey& key,
                                      std::string_view revision_id);
// The same, or none when the server no longer has the revision (history cleanup removes old
// ones); every other failure is thrown.
std::optional<RevisionManifest> read_remote_manifest_if_there(const WebDavTransport& transport,
                                                              const RemoteVault& vault, const VaultKey& key,
                                                              std::string_view revision_id);
// The manifest with every resource its entities name; never a partial snapshot. Resources the
// cache holds are not downloaded, the others up to kTransferWidth at once; the cache takes what
// was downloaded once the whole revision is read. When the revision fails to read over a cached
// manifest (a file the server lost, a manifest it replaced), the copy is dropped and the
// revision read from the server once more.
LocalSnapshot read_remote_revision(const WebDavTransport& transport, const RemoteVault& vault, const VaultKey& key,
                                   std::string_view revision_id, SyncProgressObserver& observer);

// None when the vault has no strict head yet.
std::optional<HeadWithEtag> read_remote_head(const WebDavTransport& transport, const RemoteVault& vault,
                                             const VaultKey& key);
// Replaces the head only under `expected_etag`, or creates it only when none exists (no
// ETag). False when another writer got there first: a lost race, never retried here.
bool publish_head(const WebDavTransport& transport, const RemoteVault& vault, const VaultKey& key,
                  const RemoteHead& head, const std::optional<std::string>& expected_etag);

}  // namespace kivo::sync
