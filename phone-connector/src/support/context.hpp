#pragma once
// Cancellable contexts with deadlines, and the clock they and every time-driven rule read.
//
// A context ends when it is cancelled, when its parent ends, or when its deadline passes on its
// clock. Waits go through the clock, so a test clock can run back-offs, pauses and deadlines of
// minutes or hours without sleeping.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "support/errors.hpp"

namespace kivo::phone {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Context;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for deadlines, windows and ages.
  virtual MonoTime mono() const = 0;
  // Wall-clock time, for comparing with times that arrive in messages.
  virtual WallTime wall() const = 0;
  // Waits `d` or until `ctx` ends. True when the whole time passed with the context alive.
  virtual bool sleep_for(const Context& ctx, Duration d) = 0;
  // Waits `d` regardless of any context.
  virtual void sleep_plain(Duration d) = 0;
  // Wakes the sleepers of `ctx` after it ended (a real clock waits on the context itself).
  virtual void notify_end(const Context&) {}
};

// The real clocks of the machine.
class RealClock final : public Clock {
 public:
  MonoTime mono() const override { return std::chrono::steady_clock::now(); }
  WallTime wall() const override { return std::chrono::system_clock::now(); }
  bool sleep_for(const Context& ctx, Duration d) override;
  void sleep_plain(Duration d) override;
};

// The process's real clock.
std::shared_ptr<Clock> real_clock();

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A root context that never ends by itself.
  static std::shared_ptr<Context> background(std::shared_ptr<Clock> clock);
  // A child that ends with its parent or when cancelled.
  static std::shared_ptr<Context> with_cancel(const std::shared_ptr<Context>& parent);
  // A child that also ends after `timeout` on the parent's clock.
  static std::shared_ptr<Context> with_timeout(const std::shared_ptr<Context>& parent, Duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void cancel();
  bool done() const;
  // The reason the context ended ("context canceled", "context deadline exceeded"), or none
  // while it is alive.
  std::optional<Err> err() const;
  std::optional<MonoTime> deadline() const { return deadline_; }
  Clock& clock() const { return *clock_; }
  const std::shared_ptr<Clock>& clock_ptr() const { return clock_; }

  // Blocks until the context ends.
  void wait() const;
  // Blocks until the context ends or the real steady clock reaches `until`; true when ended.
  bool wait_until(MonoTime until) const;

  // Runs `fn` once when the context is cancelled (at once when it already is). The returned
  // id removes it; removal waits for a call in progress.
  uint64_t on_cancel(std::function<void()> fn) const;
  void remove_on_cancel(uint64_t id) const;

 private:
  Context(std::shared_ptr<Clock> clock, std::optional<MonoTime> deadline);
  void cancel_with(ErrKind kind);

  std::shared_ptr<Clock> clock_;
  std::optional<MonoTime> deadline_;
  std::shared_ptr<Context> parent_;
  uint64_t parent_hook_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<ErrKind> ended_;
  mutable std::map<uint64_t, std::function<void()>> hooks_;
  mutable uint64_t next_hook_ = 1;
  // Held while hooks run, so a removal cannot return while its hook is still running.
  mutable std::recursive_mutex hook_run_mu_;
};

using ContextPtr = std::shared_ptr<Context>;

Err context_error(ErrKind kind);

}  // namespace kivo::phone
