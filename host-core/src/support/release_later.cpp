/*
 * Hands shared references to one background thread that drops them in order, so a destructor runs
 * there instead of in the caller when the queued reference is the last.
 */
#include "support/release_later.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kivo::release {
namespace {

class Releaser {
 public:
  ~Releaser() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void add(std::shared_ptr<void> held) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(held));
      // Checked under mu_, so two simultaneous first callers cannot both start a thread.
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      // An empty queue here means stopping_ is set; references still queued at shutdown are
      // released first.
      if (queue_.empty()) return;
      std::shared_ptr<void> next = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      // Runs unlocked, since the object's destructor may be slow or call later(), which locks mu_
      // again.
      next.reset();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<void>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

Releaser& releaser() {
  static Releaser r;
  return r;
}

}  // namespace

void later(std::shared_ptr<void> held) {
  if (held) releaser().add(std::move(held));
}

}  // namespace kivo::release
