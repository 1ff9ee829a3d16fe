#include "sync/run_state.hpp"

#include <map>

namespace kivo::sync {

SyncRunState sync_run_state(const AppState& state) {
  static std::mutex mu;
  static std::map<const AppState*, SyncRunState> states;
  std::lock_guard lk(mu);
  auto& s = states[&state];
  if (!s.lock) s = {std::make_shared<SyncRunLock>(), std::make_shared<std::atomic<bool>>(false)};
  return s;
}

}  // namespace kivo::sync
