#pragma once
// The vault's history: walks along the parent links of revisions, the list the interface
// shows, the approvals a restore needs, and the cleanup that bounds a strict-mode vault.
//
// Cleanup deletes old revisions, so a kept revision can name a parent that is gone: a walk
// ends that line at a missing parent (only the revision it starts from must exist), which keeps
// listing and later cleanups working. A walk stops after 256 distinct revisions and says so;
// the list is then truncated rather than failed.
//
// Walks and the remote steps run without the state lock; cleanup takes it once to read what
// the local state still needs. Failures throw kivo::Error.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "sync/crypto.hpp"
#include "sync/local_state.hpp"
#include "sync/portable.hpp"
#include "sync/settings.hpp"
#include "sync/webdav.hpp"

namespace kivo {
class SharedState;
}

namespace kivo::sync {

class ObjectCache;

inline constexpr size_t kHistoryWalkLimit = 256;
inline constexpr size_t kHistoryKeptRevisions = 30;
inline constexpr int64_t kHistoryMinAgeSeconds = 3600;
// Test hooks, read once and inert unless set to a number: how many revisions cleanup keeps, and
// the age in milliseconds below which a revision stays, so a test sees cleanup without waiting
// an hour.
inline constexpr std::string_view kCleanupKeepEnv = "KIVO_TEST_SYNC_CLEANUP_KEEP";
inline constexpr std::string_view kCleanupMinAgeEnv = "KIVO_TEST_SYNC_CLEANUP_MIN_AGE_MS";
// Cleanup walks further than a listing: what it cannot see it must keep, and with it every
// revision that leads to it.
inline constexpr size_t kCleanupWalkLimit = 4096;

struct HistoryWalk {
  std::vector<RevisionManifest> manifests;  // the start first, depth-first along first parents
  bool truncated = false;                   // more revisions were reachable than the walk reads
};

HistoryWalk history_chain(const WebDavTransport& transport, const StoredConfig& config, const VaultKey& key,
                          std::string_view head_revision_id, ObjectCache* start_cache = nullptr,
                          size_t limit = kHistoryWalkLimit);

// One PublicHistoryEntry.
Json history_entry(const RevisionManifest& manifest, bool current);
// Strict: the head's walk; append-only: every tip's walk merged. Both newest first by the
// instant of `createdAt`, equal instants by ascending revision id, so the list is the same from
// call to call and a merge's second line is not listed after the first revision. An empty vault
// gives an empty array.
Json list_history(const WebDavTransport& transport, const StoredConfig& config, const VaultKey& key);

// Appends an item for each restored entity that needs consent and changes something here.
void add_restore_approvals(const StoredConfig& config, const LocalSnapshot& local, const LocalSnapshot& restored,
                           PendingBundle& bundle);

// Strict mode only: deletes revisions beyond the newest 30 of the head's walk that are at least
// an hour old and that no local file needs, then the objects only they referenced. Every
// revision of the head's line the server keeps stays reachable from the head through kept
// revisions, at every moment: a revision that leads to a kept one is kept, ancestors go before
// their descendants, and a walk cut short by its bound keeps the lines it did not finish. So a
// revision the server holds that the head's line does not reach is one no head ever took. A history
// that the parent links this process has verified, or the cache's manifests, show to be no
// longer than what is kept needs nothing deleted and is not walked. `cache`, when given, may
// serve the manifest the head names (which exists as long as the head names it); the rest of
// the walk asks the server, since cleanup needs to know what is still there.
void cleanup_history(SharedState& shared, const WebDavTransport& transport, const StoredConfig& config,
                     const VaultKey& key, int64_t now_ms, ObjectCache* cache = nullptr);
void cleanup_history(SharedState& shared, const WebDavTransport& transport, const StoredConfig& config,
                     const VaultKey& key, ObjectCache* cache = nullptr);

}  // namespace kivo::sync
