#include "rpc/serve.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "platform/platform.hpp"
#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
#include "rpc/stdio.hpp"
#include "support/logging.hpp"
#include "support/unicode.hpp"
#include "sync/schedule.hpp"

namespace kivo::rpc {
namespace {

constexpr std::string_view kTarget = "kivo_desktop_host_core::rpc";
constexpr auto kWriterStopWait = std::chrono::seconds(5);

// Everything the loop waits for, behind one lock: stdin events, the end of input and the
// writer's status. Request tasks never fail silently (they answer every failure), so the loop
// has no task outcomes to wait for.
struct LoopInbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<StdinEvent> events;
  bool input_ended = false;
  bool writer_reported = false;
  std::optional<std::string> writer_status;
};

// Request tasks run on worker threads, at most `threads` of them. A pool that refuses work
// (the request pool) hands out `permits`: a task holds one from the moment the loop accepts it
// until its response line is queued. A pool that never refuses (admit) queues what its
// workers cannot take yet.
class TaskPool {
 public:
  using Job = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  TaskPool(size_t threads, size_t permits) : max_threads_(threads), permits_(permits) {}
  ~TaskPool() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  bool try_acquire() {
    std::lock_guard lk(mu_);
    if (in_use_ == permits_) return false;
    ++in_use_;
    return true;
  }
  void admit() {
    std::lock_guard lk(mu_);
    ++in_use_;
  }

  // Runs a job that holds a permit; the job ends with release_with.
  void submit(Job job) {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
    // An idle worker takes one job; a request may block for minutes (a permission prompt), so
    // every job beyond the idle workers gets a thread of its own, up to the limit.
    if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { worker(); });
    } else {
      cv_.notify_one();
    }
  }

  // Queues a job's answer and gives its permit back in one step, as the loop sees it: once
  // the answer is on its way, its permit is free, so a client that sends its next request after
  // reading an answer never finds that answer's permit still taken.
  void release_with(const std::function<void()>& queue_answer) {
    {
      std::lock_guard lk(mu_);
      queue_answer();
      --in_use_;
      last_release_ = Clock::now();
    }
    done_cv_.notify_all();
  }

  // Since when no job of this pool has been running or waiting; none while one is.
  std::optional<Clock::time_point> idle_since() {
    std::lock_guard lk(mu_);
    if (in_use_ > 0 || !jobs_.empty()) return std::nullopt;
    return last_release_;
  }

  void wait_all() {
    std::unique_lock lk(mu_);
    done_cv_.wait(lk, [&] { return in_use_ == 0 && jobs_.empty(); });
  }

 private:
  void worker() {
    platform::set_current_thread_name("kivo-host-task");
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      job = nullptr;
      lk.lock();
    }
  }

  const size_t max_threads_;
  const size_t permits_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<Job> jobs_;
  std::vector<std::thread> threads_;
  size_t in_use_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
  Clock::time_point last_release_ = Clock::now();
};

// The methods that only answer or end a wait (a prompt, a plugin tool's wait, an install), and
// the health probe. Requests that wait for the user may hold every permit, and the answer
// that ends their waits must still get in: these run outside the permits and are never
// refused for capacity. They do little work and never wait for the user or the network, so a
// few workers of their own serve them in arrival order; the rest wait in their queue.
enum class Lane { request, answer, lockless_answer };

Lane lane_of(std::string_view method) {
  // Reaches an install, which takes the state lock for its short steps (reading its inputs,
  // putting the package in place), so it never queues behind answers that wait for that lock.
  if (method == "market.cancelInstall") return Lane::lockless_answer;
  if (method == "permissions.resolve" || method == "permissions.pending" || method == "tools.abort" ||
      method == "plugins.resolveExecution" || method == "app.health") {
    return Lane::answer;
  }
  return Lane::request;
}

constexpr size_t kAnswerWorkers = 4;
constexpr size_t kLocklessAnswerWorkers = 1;
constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();

void queue_response(const outbox::LineSender& out, const Json& id, std::expected<Json, JsonRpcError> outcome) {
  if (outcome) {
    out.push(result_line(id, *outcome));
  } else {
    out.push(error_line(id, outcome.error()));
  }
}

// Trims Unicode white space from both ends of a line (its line feed, a carriage return).
std::string_view trim_line(std::string_view text) { return unicode::trim_whitespace(text); }

}  // namespace

std::expected<void, std::string> serve(StateHandle state, ServeIo io) {
  auto queue = std::make_shared<outbox::LineQueue>();
  outbox::LineSender out(queue);
  TaskPool tasks(kMaxRunningRequests, kMaxRunningRequests);
  TaskPool answers(kAnswerWorkers, kUnlimited);
  TaskPool lockless_answers(kLocklessAnswerWorkers, kUnlimited);
  auto inbox = std::make_shared<LoopInbox>();

  std::thread writer;
  try {
    writer = spawn_stdout_writer(io.out_fd, outbox::LineReceiver(queue), [inbox](std::optional<std::string> status) {
      {
        std::lock_guard lk(inbox->mu);
        inbox->writer_reported = true;
        inbox->writer_status = std::move(status);
      }
      inbox->cv.notify_all();
    }, std::move(io.after_first_line));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("host stdout writer unavailable: ") + e.what());
  }
  writer.detach();

  std::thread reader;
  try {
    StdinSink sink;
    sink.on_event = [inbox](StdinEvent ev) {
      {
        std::lock_guard lk(inbox->mu);
        inbox->events.push_back(std::move(ev));
      }
      inbox->cv.notify_all();
    };
    sink.on_end = [inbox] {
      {
        std::lock_guard lk(inbox->mu);
        inbox->input_ended = true;
      }
      inbox->cv.notify_all();
    };
    reader = spawn_stdin_reader(io.in_fd, std::move(sink));
  } catch (const std::system_error& e) {
    out.reset();
    std::unique_lock lk(inbox->mu);
    inbox->cv.wait(lk, [&] { return inbox->writer_reported; });
    return std::unexpected(std::string("host stdin reader unavailable: ") + e.what());
  }
  reader.detach();

  // Config sync's background schedule, ticking once the handshake is answered; the shutdown
  // flag stops it and any run it started.
  std::optional<sync::SyncTicker> ticker;
  ticker.emplace(state, out);

  std::optional<std::string> exit_error;
  bool writer_done = false;

  auto run_task = [&](TaskPool& pool, Json id, std::string method, Json params) {
    outbox::LineSender task_out = out;
    pool.submit([state, &pool, &ticker, methods = io.methods, task_out = std::move(task_out), id = std::move(id), method = std::move(method),
                  params = std::move(params), inbox]() mutable {
      std::expected<Json, JsonRpcError> outcome;
      try {
        outcome = handle_request(state, method, std::move(params), task_out, methods);
      } catch (const std::exception& e) {
        // Nothing escapes a request task: the client gets an answer and the failure is logged.
        std::string what = e.what();
        log::warn(kTarget, "RPC request task failed", {{"error", what}});
        outcome = std::unexpected(internal_err(what));
      } catch (...) {
        log::warn(kTarget, "RPC request task failed", {{"error", "unknown failure"}});
        outcome = std::unexpected(internal_err(std::string("request task failed")));
      }
      const bool handshake_answered = method == "app.handshake" && outcome.has_value();
      pool.release_with([&] { queue_response(task_out, id, std::move(outcome)); });
      // Background work that writes lines starts once the interface has its handshake answer.
      if (handshake_answered) ticker->begin();
      task_out.reset();
    });
  };

  // Once no request has run for a quiet spell, the write-ahead log is checkpointed and cut to
  // nothing: the automatic checkpoints during work keep its contents short but leave the file
  // at its longest. The loop does it because it knows that no request is running and none can
  // start meanwhile; it takes the state lock only when nobody holds or waits for it (the sync
  // ticker, the catalog step), and looks again after another spell when it cannot.
  const auto quiet = io.idle_checkpoint_after;
  auto idle_checkpoint = [&]() -> TaskPool::Clock::time_point {
    const auto now = TaskPool::Clock::now();
    auto since = TaskPool::Clock::time_point::min();
    for (TaskPool* pool : {&tasks, &answers, &lockless_answers}) {
      const auto idle = pool->idle_since();
      if (!idle) return now + quiet;
      since = std::max(since, *idle);
    }
    if (now - since < quiet) return since + quiet;
    if (auto guard = state->try_lock()) {
      db::Database& db = *(*guard)->db;
      std::error_code ec;
      if (std::filesystem::file_size(db.wal_path(), ec) > 0 && !ec) db.empty_wal();
    }
    return now + quiet;
  };
  auto next_idle_check = TaskPool::Clock::now() + quiet;

  auto handle_line = [&](std::string& text) {
    std::string_view trimmed = trim_line(text);
    if (trimmed.empty()) return;
    auto req = read_request(trimmed);
    if (!req) {
      JsonRpcError e{-32700, "parse error: " + req.error(), std::nullopt};
      out.push(error_line(nullptr, e));
      return;
    }
    if (!req->id) return;  // a notification from the client: never run, never answered
    Json params = req->params ? std::move(*req->params) : Json::object();
    const Lane lane = lane_of(req->method);
    if (lane != Lane::request) {
      TaskPool& pool = lane == Lane::answer ? answers : lockless_answers;
      pool.admit();
      run_task(pool, std::move(*req->id), std::move(req->method), std::move(params));
      return;
    }
    if (!tasks.try_acquire()) {
      out.push(error_line(*req->id, rpc_err(-32029, "host RPC capacity is exhausted", "HOST_OVERLOADED")));
      return;
    }
    run_task(tasks, std::move(*req->id), std::move(req->method), std::move(params));
  };

  // The loop.
  for (;;) {
    std::unique_lock lk(inbox->mu);
    const bool woken = inbox->cv.wait_until(lk, next_idle_check, [&] {
      return !inbox->events.empty() || inbox->input_ended || inbox->writer_reported;
    });
    if (!woken) {
      lk.unlock();
      next_idle_check = idle_checkpoint();
      continue;
    }
    if (inbox->writer_reported) {
      writer_done = true;
      exit_error = inbox->writer_status ? "host stdout write failed: " + *inbox->writer_status
                                        : std::string("host stdout writer stopped");
      break;
    }
    if (!inbox->events.empty()) {
      StdinEvent ev = std::move(inbox->events.front());
      inbox->events.pop_front();
      lk.unlock();
      if (auto* line = std::get_if<StdinLine>(&ev)) {
        handle_line(line->text);
      } else if (auto* big = std::get_if<StdinTooLarge>(&ev)) {
        out.push(error_line(big->id, rpc_err(1002, "request line exceeds 64 MiB", "LIMIT_EXCEEDED")));
      } else if (auto* err = std::get_if<StdinReadError>(&ev)) {
        exit_error = "host stdin read failed: " + err->text;
        break;
      }
      continue;
    }
    if (inbox->input_ended) break;
  }

  // Shutdown.
  {
    auto guard = state->lock();
    guard->shutdown();
  }
  // The tasks first: a handshake task may still start the ticker.
  tasks.wait_all();
  answers.wait_all();
  lockless_answers.wait_all();
  ticker.reset();
  // The log goes into the database file now, not only when the connection closes: something
  // may still hold the state after the loop (a catalog step that did not stop in time), and
  // closing checkpoints only once the last holder is gone.
  {
    auto guard = state->lock();
    guard->db->empty_wal();
  }
  out.reset();
  if (!writer_done) {
    std::unique_lock lk(inbox->mu);
    bool reported = inbox->cv.wait_for(lk, kWriterStopWait, [&] { return inbox->writer_reported; });
    if (!reported) {
      log::warn(kTarget, "host stdout writer did not stop after stdin closed");
      if (!exit_error) exit_error = "host stdout writer did not stop after stdin closed";
    } else if (inbox->writer_status) {
      exit_error = "host stdout write failed: " + *inbox->writer_status;
    }
  }
  if (exit_error) return std::unexpected(*exit_error);
  return {};
}

}  // namespace kivo::rpc
