#pragma once
// A lock that serves its waiters in arrival order, with a try_lock that succeeds only when
// nobody holds the lock or waits for it. Few wait on it at once, so an unlock wakes them all.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kivo {

class TicketLock {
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

}  // namespace kivo
