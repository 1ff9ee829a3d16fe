/*
 * Spreads cancellation from parent to child through hooks, and works out deadlines on demand.
 * cancel_with records the first end in ended_ under mu_, takes the hooks out and runs them without
 * that lock. A passed deadline is instead computed by err from the clock; it does not set ended_
 * and runs no hooks.
 */
#include "support/context.hpp"

#include <thread>

namespace kivo::phone {

Err context_error(ErrKind kind) {
  if (kind == ErrKind::DeadlineExceeded) return Err("context deadline exceeded", kind);
  return Err("context canceled", ErrKind::Canceled);
}

bool RealClock::sleep_for(const Context& ctx, Duration d) {
  const MonoTime target = mono() + d;
  // With d of 5 s and a context deadline 2 s away, the wait stops at 2 s and the result is false.
  if (ctx.wait_until(target)) return false;
  return !ctx.done();
}

void RealClock::sleep_plain(Duration d) { std::this_thread::sleep_for(d); }

std::shared_ptr<Clock> real_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

Context::Context(std::shared_ptr<Clock> clock, std::optional<MonoTime> deadline)
    : clock_(std::move(clock)), deadline_(deadline) {}

Context::~Context() {
  if (parent_ && parent_hook_ != 0) parent_->remove_on_cancel(parent_hook_);
}

std::shared_ptr<Context> Context::background(std::shared_ptr<Clock> clock) {
  return std::shared_ptr<Context>(new Context(std::move(clock), std::nullopt));
}

std::shared_ptr<Context> Context::with_cancel(const std::shared_ptr<Context>& parent) {
  auto child = std::shared_ptr<Context>(new Context(parent->clock_, parent->deadline_));
  child->parent_ = parent;
  // The child owns its parent, so the parent's hook holds the child weakly to avoid a cycle. The
  // raw parent pointer is valid once the lock succeeds, because the child's parent_ keeps the
  // parent alive.
  std::weak_ptr<Context> weak = child;
  child->parent_hook_ = parent->on_cancel([weak, parent_raw = parent.get()] {
    if (auto c = weak.lock()) {
      std::optional<Err> e = parent_raw->err();
      c->cancel_with(e ? e->kind : ErrKind::Canceled);
    }
  });
  return child;
}

std::shared_ptr<Context> Context::with_timeout(const std::shared_ptr<Context>& parent, Duration timeout) {
  auto child = with_cancel(parent);
  MonoTime d = parent->clock_->mono() + timeout;
  // A timeout can shorten the inherited deadline but not extend it: 30 s under a parent with 10 s
  // left gives 10 s.
  if (!child->deadline_ || d < *child->deadline_) child->deadline_ = d;
  return child;
}

void Context::cancel() { cancel_with(ErrKind::Canceled); }

void Context::cancel_with(ErrKind kind) {
  std::map<uint64_t, std::function<void()>> hooks;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = kind;
    hooks.swap(hooks_);
  }
  cv_.notify_all();
  clock_->notify_end(*this);
  // Recursive because a hook may drop the last reference to a child, whose destructor calls
  // remove_on_cancel here on the same thread. mu_ is already released, since the child's hook
  // calls err on this context.
  std::lock_guard<std::recursive_mutex> run(hook_run_mu_);
  for (auto& [id, fn] : hooks) fn();
}

bool Context::done() const { return err().has_value(); }

std::optional<Err> Context::err() const {
  {
    std::lock_guard lock(mu_);
    if (ended_) return context_error(*ended_);
  }
  if (deadline_ && clock_->mono() >= *deadline_) return context_error(ErrKind::DeadlineExceeded);
  return std::nullopt;
}

void Context::wait() const {
  std::unique_lock lock(mu_);
  while (!ended_) {
    if (deadline_) {
      if (cv_.wait_until(lock, *deadline_) == std::cv_status::timeout && clock_->mono() >= *deadline_) return;
    } else {
      cv_.wait(lock);
    }
  }
}

bool Context::wait_until(MonoTime until) const {
  MonoTime limit = until;
  if (deadline_ && *deadline_ < limit) limit = *deadline_;
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, limit, [&] { return ended_.has_value(); });
  // done() locks mu_ again through err(), and mu_ is not recursive.
  lock.unlock();
  return done();
}

uint64_t Context::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(mu_);
    if (!ended_) {
      uint64_t id = next_hook_++;
      hooks_.emplace(id, std::move(fn));
      return id;
    }
  }
  // Already cancelled: runs on the caller's thread, and id 0 tells remove_on_cancel that nothing
  // was registered.
  fn();
  return 0;
}

void Context::remove_on_cancel(uint64_t id) const {
  if (id == 0) return;
  {
    std::lock_guard lock(mu_);
    if (hooks_.erase(id) > 0) return;
  }
  // Already taken by a cancel: wait until that cancel has run its hooks.
  std::lock_guard<std::recursive_mutex> run(hook_run_mu_);
}

}  // namespace kivo::phone
