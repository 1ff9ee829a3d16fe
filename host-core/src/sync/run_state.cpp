/*
 * Copies both shared handles, so they outlive the lock hold they were read under.
 */
#include "sync/run_state.hpp"

#include "state.hpp"

namespace kivo::sync {

SyncRunState sync_run_state(const AppState& state) { return {state.sync_run_lock, state.sync_running}; }

}  // namespace kivo::sync
