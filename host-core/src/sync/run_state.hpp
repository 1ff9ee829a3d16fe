#pragma once
// The two values a sync run shares with the rest of the host outside the state lock: the sync
// run lock (held by a sync run and by every configSync method that changes the sync state, for
// their whole length, and never awaited while the state lock is held) and the sync-running flag.
// They live in AppState (`sync_run_lock`, `sync_running`) for the life of the state.
#include <atomic>
#include <memory>

#include "support/ticket_lock.hpp"

namespace kivo {
struct AppState;
}

namespace kivo::sync {

using SyncRunLock = TicketLock;

struct SyncRunState {
  std::shared_ptr<SyncRunLock> lock;
  std::shared_ptr<std::atomic<bool>> running;
};

// The pair of this state; copy the handles under the state lock, use them without it.
SyncRunState sync_run_state(const AppState& state);

}  // namespace kivo::sync
