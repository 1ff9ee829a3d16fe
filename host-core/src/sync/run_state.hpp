#pragma once
// The two values a sync run shares with the rest of the host outside the state lock: the sync
// run lock (held by a sync run and by every configSync method that changes the sync state, for
// their whole length, and never awaited while the state lock is held) and the sync-running flag.
// One pair per host state, created on first use and kept for the life of the process.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kivo {
struct AppState;
}

namespace kivo::sync {

// A lock that serves its waiters in arrival order, with a try_lock that succeeds only when
// nobody holds the lock or waits for it.
class SyncRunLock {
 public:
  void lock() {
    std::unique_lock lk(mu_);
    const uint64_t ticket = next_++;
    cv_.wait(lk, [&] { return serving_ == ticket; });
  }
  bool try_lock() {
    std::lock_guard lk(mu_);
    if (serving_ != next_) return false;
    ++next_;
    return true;
  }
  void unlock() {
    {
      std::lock_guard lk(mu_);
      ++serving_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  uint64_t serving_ = 0;
};

struct SyncRunState {
  std::shared_ptr<SyncRunLock> lock;
  std::shared_ptr<std::atomic<bool>> running;
};

// The pair of this state; copy the handles under the state lock, use them without it.
SyncRunState sync_run_state(const AppState& state);

}  // namespace kivo::sync
