#pragma once
// The sync run: one pass captures this device's configuration, reads the vault's current
// revision, merges the three sides (base, local, remote), uploads a new immutable revision,
// publishes it as the head, stages what needs the user's approval and applies the rest.
//
// A run holds the sync run lock from start to end and takes the state lock only in short
// scopes; no network request runs under the state lock. It reads and writes the vault through
// the device's cache of verified objects (sync/object_cache.hpp), so a run that finds the head
// naming a revision it already holds downloads nothing; collections are made only when a write
// needs one, or again (once a pass) when the server lost them. The first notification of a run
// shares its hold of the lock, and its capture, with the local phase; the last shows the
// outcome and shares the apply's.
//
// What several devices at work together rely on: nothing is published into a folder that lacks
// this vault's header (checked whenever a pass finds no head or made the collections again); a
// strict device refuses a vault that a device in compatibility mode writes heads into; in
// strict mode the head is read back after a publish, a publish lost to another device starts a
// new pass (at most three in all), and a head that no longer leads back to this device's last
// revision gets that revision joined to it as a second tip; tips merge against their nearest
// common ancestor. A device that is only behind applies the vault's revision without uploading
// a copy of it. While approvals wait and nothing changed here, a pass that finds the vault where
// the items came from ends without recording anything. Failures throw kivo::Error;
// sync_now_with records them on the settings with the retry back-off.
#include <string>

#include "outbox/line_queue.hpp"
#include "support/json.hpp"
#include "sync/progress.hpp"
#include "sync/settings.hpp"

namespace kivo {
class SharedState;
}

namespace kivo::sync {

inline constexpr int kSyncPasses = 3;
inline constexpr uint32_t kMaxRetryCount = 8;
inline constexpr std::string_view kSyntheticRemoteId = "remote-merge";

// A run stops at its current network request or wait when the host shuts down: it throws
// Cancelled (sync/http.hpp), records nothing and publishes nothing it had not finished.

// One run; the outcome is not recorded.
void sync_once(SharedState& shared, const outbox::LineSender& sender, SyncProgressObserver& observer);
// One run, then its failure (if any) recorded on the settings; the public state after a
// success, else the run's error (or the error of recording it).
Json sync_now_with(SharedState& shared, const outbox::LineSender& sender, SyncProgressObserver& observer);
// sync_now_with with "configSync.progress" notifications.
Json sync_now(SharedState& shared, const outbox::LineSender& sender);

// The first byte of a fresh random UUID, for the jitter of waits and back-off.
uint8_t random_jitter_byte();
// The settings of a failed run: the error marked, retryCount raised (at most 8) and
// nextRetryAt set to now + 2^retryCount + jitter % 7 seconds.
void record_failure(StoredConfig& config, std::string_view message, int64_t now_ns, uint8_t jitter);

}  // namespace kivo::sync
