#pragma once
// A sliding one-minute window of allowed calls per key (a plugin id): at most `max` calls
// whose start is less than 60 whole seconds ago. A refused call is not recorded. Used under
// the state lock; the clock is injectable for tests.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kivo {

class RateWindow {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  RateWindow() : RateWindow([] { return std::chrono::steady_clock::now(); }) {}
  explicit RateWindow(std::function<Instant()> clock) : clock_(std::move(clock)) {}

  // True, and the call recorded, when one more is allowed for the key.
  bool allow(std::string_view key, size_t max) {
    const Instant now = clock_();
    auto& starts = calls_[std::string(key)];
    while (!starts.empty() && now - starts.front() >= std::chrono::seconds(60)) starts.pop_front();
    if (starts.size() >= max) return false;
    starts.push_back(now);
    return true;
  }

 private:
  std::function<Instant()> clock_;
  std::unordered_map<std::string, std::deque<Instant>> calls_;
};

}  // namespace kivo
