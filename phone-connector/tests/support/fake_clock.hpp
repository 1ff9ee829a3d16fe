/*
 * Keeps time as a single offset that only sleeps and advance() move, so waiting code runs without
 * delay and a test can read back the waits it asked for. One mutex guards the offset and the
 * record.
 */
#pragma once
// A clock that stands still until a wait moves it: every sleep returns at once after moving
// the time forward, and is recorded.
#include <chrono>
#include <mutex>
#include <vector>

#include "support/context.hpp"

namespace kivo::phone::testing {

class FakeClock final : public Clock {
 public:
  MonoTime mono() const override {
    std::lock_guard l(mu_);
    return MonoTime(offset_);
  }
  WallTime wall() const override {
    std::lock_guard l(mu_);
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::hours(24 * 365 * 50) + offset_));
  }
  // A context already done records nothing. Otherwise the full request is recorded even if the
  // deadline cuts it: 5s asked with 2s left records 5s, moves time 2s and returns false.
  bool sleep_for(const Context& ctx, Duration d) override {
    if (ctx.done()) return false;
    std::lock_guard l(mu_);
    sleeps_.push_back(d);
    auto target = offset_ + d;
    if (auto deadline = ctx.deadline(); deadline && deadline->time_since_epoch() <= target) {
      // A deadline already past must not turn the clock back.
      if (deadline->time_since_epoch() > offset_) offset_ = deadline->time_since_epoch();
      return false;
    }
    offset_ = target;
    return true;
  }
  void sleep_plain(Duration d) override {
    std::lock_guard l(mu_);
    sleeps_.push_back(d);
    offset_ += d;
  }

  void advance(Duration d) {
    std::lock_guard l(mu_);
    offset_ += d;
  }
  std::vector<Duration> sleeps() const {
    std::lock_guard l(mu_);
    return sleeps_;
  }
  void clear_sleeps() {
    std::lock_guard l(mu_);
    sleeps_.clear();
  }

 private:
  mutable std::mutex mu_;
  Duration offset_{std::chrono::hours(1000)};
  std::vector<Duration> sleeps_;
};

}  // namespace kivo::phone::testing
