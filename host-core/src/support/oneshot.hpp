#pragma once
// A one-shot channel: one value from one sender to one receiver.
//
// The receiver waits with a deadline and a stop token; the wait ends with the value, with
// "closed" once the sender went away without sending (expiry, withdrawal, shutdown), with
// "timed out", or with "stopped". A value that is there wins over a deadline or a stop that
// arrives at the same time. Sending to a receiver that went away reports false.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace kivo {

namespace oneshot_detail {
template <class T>
struct Slot {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace oneshot_detail

enum class OneShotWait { value, closed, timed_out, stopped };

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<oneshot_detail::Slot<T>> slot) : slot_(std::move(slot)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // Delivers the value and gives up the sender. False when the receiver is gone (or the
  // sender was used already); the value is dropped then.
  bool send(T value) {
    if (!slot_) return false;
    bool delivered;
    {
      std::lock_guard lk(slot_->mu);
      delivered = !slot_->receiver_gone;
      if (delivered) slot_->value = std::move(value);
      slot_->sender_gone = true;
    }
    slot_->cv.notify_all();
    slot_.reset();
    return delivered;
  }

  explicit operator bool() const noexcept { return static_cast<bool>(slot_); }

 private:
  void close() noexcept {
    if (!slot_) return;
    {
      std::lock_guard lk(slot_->mu);
      slot_->sender_gone = true;
    }
    slot_->cv.notify_all();
    slot_.reset();
  }

  std::shared_ptr<oneshot_detail::Slot<T>> slot_;
};

template <class T>
class OneShotReceiver {
 public:
  using Clock = std::chrono::steady_clock;

  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<oneshot_detail::Slot<T>> slot) : slot_(std::move(slot)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (!slot_) return;
    std::lock_guard lk(slot_->mu);
    slot_->receiver_gone = true;
  }

  // Waits until the value comes, the sender goes, the deadline (none: no limit) passes or
  // `stop` is requested. On `value` the value is in take().
  OneShotWait wait(std::optional<Clock::time_point> deadline, std::stop_token stop = {}) {
    if (!slot_) return OneShotWait::closed;
    std::unique_lock lk(slot_->mu);
    auto ready = [&] { return slot_->value.has_value() || slot_->sender_gone; };
    if (deadline) {
      slot_->cv.wait_until(lk, stop, *deadline, ready);
    } else {
      slot_->cv.wait(lk, stop, ready);
    }
    if (slot_->value) return OneShotWait::value;
    if (slot_->sender_gone) return OneShotWait::closed;
    if (stop.stop_requested()) return OneShotWait::stopped;
    return OneShotWait::timed_out;
  }

  // The value after wait() said so; nullopt otherwise.
  std::optional<T> take() {
    if (!slot_) return std::nullopt;
    std::lock_guard lk(slot_->mu);
    return std::exchange(slot_->value, std::nullopt);
  }

 private:
  std::shared_ptr<oneshot_detail::Slot<T>> slot_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto slot = std::make_shared<oneshot_detail::Slot<T>>();
  return {OneShotSender<T>(slot), OneShotReceiver<T>(slot)};
}

}  // namespace kivo
