#pragma once
// The marketplace's own lock: catalog refreshes, installs, update checks and update runs take
// turns, in arrival order, so none of them interleaves with another while their network work
// runs without the state lock. It is never taken while the state lock is held.
//
// A waiter may give up (its install was cancelled, the host shuts down): it leaves the line
// without ever holding the turn.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace kivo::market {

class MarketTurns {
 public:
  // The turn; released when it goes away.
  class Turn {
   public:
    Turn(Turn&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (owner_) owner_->release();
    }

   private:
    friend class MarketTurns;
    explicit Turn(MarketTurns* owner) : owner_(owner) {}
    MarketTurns* owner_;
  };

  // Waits for the turn; nullopt when `give_up` answers true first (asked every 50 ms).
  std::optional<Turn> wait(const std::function<bool()>& give_up = {}) {
    std::unique_lock lk(mu_);
    const uint64_t ticket = next_++;
    while (serving_ != ticket) {
      if (give_up && give_up()) {
        abandoned_.insert(ticket);
        return std::nullopt;
      }
      cv_.wait_for(lk, std::chrono::milliseconds(50));
    }
    return Turn(this);
  }

 private:
  void release() {
    {
      std::lock_guard lk(mu_);
      ++serving_;
      while (abandoned_.erase(serving_) > 0) ++serving_;
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  uint64_t serving_ = 0;
  std::set<uint64_t> abandoned_;
};

}  // namespace kivo::market
