#pragma once
// Cancellation flags: false until cancelled, then true for good.
//
// A CancelSource owns the flag; CancelTokens read it and let waits wake the moment it turns
// (through std::stop_token, so std::condition_variable_any and std::stop_callback work with
// it). The source can tell whether any token is still held: an abort that finds nobody
// listening is remembered elsewhere instead. A default token is never cancelled.
//
// CancelAny joins several flags into one, for a wait that must end on whichever comes first
// (the call's own abort, the host's shutdown, ...).
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

namespace kivo {

class CancelToken {
 public:
  CancelToken() = default;

  bool cancelled() const noexcept { return stop_.stop_requested(); }
  // For waits: condition_variable_any::wait_until(lock, token.stop_token(), ...).
  std::stop_token stop_token() const noexcept { return stop_; }
  explicit operator bool() const noexcept { return stop_.stop_possible(); }

 private:
  friend class CancelSource;
  CancelToken(std::stop_token stop, std::shared_ptr<void> listener)
      : stop_(std::move(stop)), listener_(std::move(listener)) {}

  std::stop_token stop_;
  std::shared_ptr<void> listener_;  // keeps the source's "somebody listens" alive
};

class CancelSource {
 public:
  // A new token; it counts as a listener for as long as it (or a copy) lives. Not safe to
  // call from two threads at once (the host calls it under the state lock).
  CancelToken token() {
    auto strong = listener_.lock();
    if (!strong) {
      strong = std::make_shared<char>();
      listener_ = strong;
    }
    return CancelToken(stop_.get_token(), std::move(strong));
  }
  // Sets the flag and wakes every wait on it. Idempotent.
  void cancel() noexcept { stop_.request_stop(); }
  bool cancelled() const noexcept { return stop_.stop_requested(); }
  // True while a token handed out by this source is still alive.
  bool has_listeners() const noexcept { return !listener_.expired(); }

 private:
  std::stop_source stop_;
  std::weak_ptr<void> listener_;
};

// One flag that turns when any of the joined ones does. Not copyable: the callbacks point
// at it. Joining a flag that is already set sets this one at once.
class CancelAny {
 public:
  CancelAny() = default;
  CancelAny(const CancelAny&) = delete;
  CancelAny& operator=(const CancelAny&) = delete;

  void join(std::stop_token other) {
    if (!other.stop_possible()) return;
    callbacks_.push_back(std::make_unique<Callback>(std::move(other), Trigger{&stop_}));
  }
  void join(const CancelToken& other) { join(other.stop_token()); }

  bool cancelled() const noexcept { return stop_.stop_requested(); }
  std::stop_token stop_token() const noexcept { return stop_.get_token(); }

 private:
  struct Trigger {
    std::stop_source* target;
    void operator()() const noexcept { target->request_stop(); }
  };
  using Callback = std::stop_callback<Trigger>;

  std::stop_source stop_;
  std::vector<std::unique_ptr<Callback>> callbacks_;
};

}  // namespace kivo
