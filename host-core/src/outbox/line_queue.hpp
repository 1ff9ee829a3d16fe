#pragma once
// The outgoing line queue: any number of senders (request tasks, tools, the sync ticker), one
// receiver (the stdout writer, in rpc/).
//
// The receiver sees the end once every sender is gone and every queued line was taken. A push
// after the receiver is gone is dropped: nobody can write it any more.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kivo::outbox {

class LineQueue {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  size_t senders = 0;
  bool receiver_gone = false;
};

class LineSender {
 public:
  LineSender() = default;
  explicit LineSender(std::shared_ptr<LineQueue> q) : q_(std::move(q)) { attach(); }
  LineSender(const LineSender& o) : q_(o.q_) { attach(); }
  LineSender(LineSender&& o) noexcept : q_(std::move(o.q_)) {}
  LineSender& operator=(LineSender o) noexcept {
    std::swap(q_, o.q_);
    return *this;
  }
  ~LineSender() { reset(); }

  // Queues one complete line (the caller adds the line feed). False when it was dropped.
  bool push(std::string line) const {
    if (!q_) return false;
    {
      std::lock_guard lock(q_->mu);
      if (q_->receiver_gone) return false;
      q_->lines.push_back(std::move(line));
    }
    q_->cv.notify_one();
    return true;
  }

  void reset() {
    if (!q_) return;
    bool last;
    {
      std::lock_guard lock(q_->mu);
      last = --q_->senders == 0;
    }
    if (last) q_->cv.notify_all();
    q_.reset();
  }

  explicit operator bool() const { return static_cast<bool>(q_); }

 private:
  void attach() {
    if (!q_) return;
    std::lock_guard lock(q_->mu);
    ++q_->senders;
  }
  std::shared_ptr<LineQueue> q_;
};

class LineReceiver {
 public:
  explicit LineReceiver(std::shared_ptr<LineQueue> q) : q_(std::move(q)) {}
  LineReceiver(LineReceiver&&) = default;
  ~LineReceiver() {
    if (!q_) return;
    std::lock_guard lock(q_->mu);
    q_->receiver_gone = true;
    q_->lines.clear();
  }

  // Moves every queued line into `out`, blocking until there is one. False once the queue ended.
  bool pop_all(std::vector<std::string>& out) {
    std::unique_lock lock(q_->mu);
    q_->cv.wait(lock, [&] { return !q_->lines.empty() || q_->senders == 0; });
    if (q_->lines.empty()) return false;
    while (!q_->lines.empty()) {
      out.push_back(std::move(q_->lines.front()));
      q_->lines.pop_front();
    }
    return true;
  }

 private:
  std::shared_ptr<LineQueue> q_;
};

}  // namespace kivo::outbox
