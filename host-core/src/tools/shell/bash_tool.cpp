#include "tools/shell/bash_tool.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>
#include <variant>
#include <vector>

#include "platform/process.hpp"
#include "support/files.hpp"
#include "tools/helpers.hpp"
#include "tools/shell.hpp"
#include "tools/shell/output.hpp"
#include "tools/shell/runner_protocol.hpp"
#include "workspace.hpp"

extern char** environ;

namespace kivo::tools::shell {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kReadSize = 8192;
constexpr auto kFlushPeriod = 100ms;
constexpr auto kDrainLimit = 750ms;
constexpr auto kReapLimit = 2s;
constexpr size_t kReportLimit = 65536;

ToolError failed(std::string message) { return ToolError("TOOL_FAILED", std::move(message)); }

// The host's claim on the runner's group: the group id is the runner's pid.
std::expected<void, std::string> assign_ownership(pid_t pid) {
  if (pid <= 0) return std::unexpected("shell runner has no process ID");
  auto group = platform::process_group_of(pid);
  if (!group) return std::unexpected("getpgid failed for the shell runner: " + platform::os_text(group.error()));
  if (*group != pid) return std::unexpected("shell runner was not placed in its own process group");
  return {};
}

std::expected<void, std::string> terminate_fail_closed(pid_t pid) {
  if (pid <= 0) return std::unexpected("shell runner has no process group");
  const int err = platform::kill_group(pid, SIGKILL);
  if (err == 0 || err == ESRCH) return {};  // a group that is gone is stopped
  return std::unexpected("killpg failed for the shell runner: " + platform::os_text(err));
}

// The wait for the runner's exit. Where the system gives a descriptor for the child's end, the
// call's loop polls it beside the pipes and the runner is reaped on the loop's own thread, so
// its exit wakes the loop directly; elsewhere a thread of its own waits and then wakes the loop
// through `wake_fd`. Dropped before the runner ended, it kills the runner first.
class RunnerWaiter {
 public:
  RunnerWaiter(pid_t pid, int wake_fd) : pid_(pid), exit_fd_(platform::child_exit_fd(pid)) {
    if (exit_fd_) return;
    thread_ = std::thread([this, wake_fd] {
      auto outcome = platform::wait_child(pid_);
      {
        std::lock_guard lock(mu_);
        outcome_ = outcome;
        done_ = true;
      }
      cv_.notify_all();
      (void)::write(wake_fd, "x", 1);
    });
  }
  RunnerWaiter(const RunnerWaiter&) = delete;
  RunnerWaiter& operator=(const RunnerWaiter&) = delete;
  ~RunnerWaiter() {
    if (!done()) (void)platform::kill_process(pid_, SIGKILL);
    if (thread_.joinable()) {
      thread_.join();
    } else {
      wait();
    }
  }

  // The descriptor the loop polls for the exit, or -1 (then the wake pipe tells).
  int exit_fd() const { return exit_fd_.get(); }

  bool done() {
    std::lock_guard lock(mu_);
    if (!done_ && exit_fd_) {
      auto reaped = platform::try_wait_child(pid_);
      if (!reaped) {
        finish(std::unexpected(reaped.error()));
      } else if (*reaped) {
        finish(**reaped);
      }
    }
    return done_;
  }
  bool wait_for(Clock::duration d) {
    if (exit_fd_) {
      const auto until = Clock::now() + d;
      while (!done()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{exit_fd_.get(), POLLIN, 0};
        (void)::poll(&p, 1, static_cast<int>(left));
      }
      return true;
    }
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return done_; });
  }
  void wait() {
    if (exit_fd_) {
      std::lock_guard lock(mu_);
      if (!done_) finish(platform::wait_child(pid_));
      return;
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }
  std::expected<platform::ExitStatus, int> outcome() const {
    std::lock_guard lock(mu_);
    return outcome_;
  }

 private:
  void finish(std::expected<platform::ExitStatus, int> outcome) {
    outcome_ = outcome;
    done_ = true;
  }

  pid_t pid_;
  files::Fd exit_fd_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::expected<platform::ExitStatus, int> outcome_ = std::unexpected(ECHILD);
  std::thread thread_;
};

// A started runner: its pid, the control pipe, its output and report pipes, and its waiter.
struct Runner {
  pid_t pid = 0;
  files::Fd control;
  files::Fd out;
  files::Fd err;
  files::Fd report;
  platform::Pipe wake;
  std::unique_ptr<RunnerWaiter> waiter;

  Runner() = default;
  Runner(Runner&&) = default;
  // Left before it ended (a failure of the host itself): nothing of its group may survive.
  ~Runner() {
    if (waiter && !waiter->done()) (void)platform::kill_group(pid, SIGKILL);
  }
};

// Kills and reaps a runner that failed before the call could use it.
void abandon(pid_t pid, bool group) {
  if (group) (void)terminate_fail_closed(pid);
  (void)platform::kill_process(pid, SIGKILL);
  (void)platform::wait_child(pid);
}

// A runner process started and placed in its own group, waiting for its start frame. One
// attempt, or the retries of a transient failure when `retry`.
std::expected<Runner, ToolError> start_runner_process(const fs::path& exe, bool retry) {
  auto in = platform::make_pipe();
  auto out = platform::make_pipe();
  auto err = platform::make_pipe();
  auto report = platform::make_pipe();
  auto wake = platform::make_pipe();
  for (const auto* p : {&in, &out, &err, &report, &wake}) {
    if (!*p) return std::unexpected(failed("shell runner spawn failed: " + platform::os_text(p->error())));
  }
  platform::SpawnSpec spec;
  spec.program = exe.string();
  spec.args = {std::string(kRunnerFlag)};
  spec.fds = {{0, in->read.get()}, {1, out->write.get()}, {2, err->write.get()}, {kRunnerReportFd, report->write.get()}};
  spec.env = {{std::string(kRunnerReportFdEnv), std::to_string(kRunnerReportFd)}};
  spec.new_process_group = true;
  auto attempt = [&] { return platform::spawn(spec); };
  auto pid = retry ? spawn_with_retries<pid_t>(attempt, platform::sleep_for) : attempt();
  in->read.reset();
  out->write.reset();
  err->write.reset();
  report->write.reset();
  if (!pid) {
    auto [code, message] = spawn_failure(pid.error());
    return std::unexpected(ToolError(std::move(code), std::move(message)));
  }
  if (auto owned = assign_ownership(*pid); !owned) {
    abandon(*pid, false);
    return std::unexpected(failed("shell runner process ownership failed: " + owned.error()));
  }
  Runner r;
  r.pid = *pid;
  r.control = std::move(in->write);
  r.out = std::move(out->read);
  r.err = std::move(err->read);
  r.report = std::move(report->read);
  r.wake = std::move(*wake);
  (void)platform::set_nonblocking(r.out.get());
  (void)platform::set_nonblocking(r.err.get());
  (void)platform::set_nonblocking(r.report.get());
  (void)platform::set_nonblocking(r.wake.read.get());
  (void)platform::set_nonblocking(r.wake.write.get());
  r.waiter = std::make_unique<RunnerWaiter>(r.pid, r.wake.write.get());
  return r;
}

// What a runner inherits from the host: its environment and its working folder.
std::string inherited_by_runner() {
  std::string text;
  for (char** e = environ; e && *e; ++e) {
    text += *e;
    text += '\0';
  }
  std::error_code ec;
  text += fs::current_path(ec).native();
  return text;
}

// One runner started ahead of the call that will use it, so that a call does not wait for a
// copy of this executable to load: the call takes it and hands it its frame, and a new one
// starts while the call's command runs. A runner that ended meanwhile, or that was started
// with another environment or folder than the host has now, is killed and a call starts its own.
class SpareRunner {
 public:
  std::optional<Runner> take(const fs::path& exe) {
    std::optional<Runner> taken;
    {
      std::lock_guard lock(mu_);
      if (!runner_) return std::nullopt;
      taken.emplace(std::move(*runner_));
      runner_.reset();
    }
    if (taken->waiter->done() || exe != exe_ || inherited_by_runner() != inherited_) return std::nullopt;
    return taken;
  }

  // Starts the next runner unless one waits or is being started; a start that fails leaves
  // the next call to start its own.
  void refill(const fs::path& exe) {
    {
      std::lock_guard lock(mu_);
      if (runner_ || starting_) return;
      starting_ = true;
    }
    std::string inherited = inherited_by_runner();
    auto started = start_runner_process(exe, false);
    std::lock_guard lock(mu_);
    starting_ = false;
    if (!started) return;
    runner_.emplace(std::move(*started));
    exe_ = exe;
    inherited_ = std::move(inherited);
  }

 private:
  std::mutex mu_;
  std::optional<Runner> runner_;
  fs::path exe_;
  std::string inherited_;
  bool starting_ = false;
};

// Process-wide; its runner is killed and reaped when the process ends.
SpareRunner& spare_runner() {
  static SpareRunner spare;
  return spare;
}

std::expected<Runner, ToolError> spawn_tool_runner(const ToolRunnerStartConfig& config) {
  auto frame = encode_runner_config(config);
  if (!frame) return std::unexpected(failed(frame.error()));
  auto exe = platform::current_executable();
  if (!exe) return std::unexpected(failed("failed to resolve host-core executable: " + platform::os_text(exe.error())));

  // A spare that cannot take its frame (it died after the check) is dropped for a new start.
  std::optional<Runner> runner = spare_runner().take(*exe);
  if (runner && !files::write_all(runner->control.get(), *frame)) runner.reset();
  if (!runner) {
    auto started = start_runner_process(*exe, true);
    if (!started) return std::unexpected(started.error());
    runner.emplace(std::move(*started));
    if (!files::write_all(runner->control.get(), *frame)) {
      // Dropping it kills its group and reaps it.
      const int e = errno;
      runner.reset();
      return std::unexpected(failed("failed to start shell runner: " + platform::os_text(e)));
    }
  }
  spare_runner().refill(*exe);
  return std::move(*runner);
}

// On timeout and abort: the control pipe closes (the runner kills its group), the group is
// killed from here as well, and the runner is reaped.
std::expected<void, std::string> kill_and_reap(Runner& r) {
  r.control.reset();
  auto kill = terminate_fail_closed(r.pid);
  if (!r.waiter->wait_for(kReapLimit)) {
    auto again = terminate_fail_closed(r.pid);
    if (kill && !again) kill = again;
    r.waiter->wait();
  }
  if (!kill) return kill;
  auto outcome = r.waiter->outcome();
  if (!outcome) return std::unexpected("shell runner wait failed: " + platform::os_text(outcome.error()));
  return {};
}

// Why the wait loop ended.
struct Exited {};
struct TimedOut {};
struct Cancelled {};
struct Failed {
  std::string message;
};
using BashStop = std::variant<Exited, TimedOut, Cancelled, Failed>;

// The two output pipes with their captures and the notifier.
class OutputPump {
 public:
  OutputPump(Runner& r, OutputNotifier& notifier) : notifier_(notifier) {
    fds_[0] = r.out.get();
    fds_[1] = r.err.get();
  }
  bool open(int i) const { return !closed_[i]; }
  bool closed() const { return closed_[0] && closed_[1]; }
  int fd(int i) const { return fds_[i]; }
  // One read of pipe i (a chunk, or its end).
  void read_one(int i) {
    char buf[kReadSize];
    const ssize_t n = ::read(fds_[i], buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      closed_[i] = true;  // end of file, or a read error: this reader ends quietly
      return;
    }
    const std::string text = captures_[i].push(std::string_view(buf, static_cast<size_t>(n)));
    notifier_.push(i == 0 ? Stream::stdout_ : Stream::stderr_, text);
  }
  void abort_readers() { closed_[0] = closed_[1] = true; }
  void finish() {
    notifier_.push(Stream::stdout_, captures_[0].finish());
    notifier_.push(Stream::stderr_, captures_[1].finish());
    notifier_.finish();
  }
  CapturedOutput& capture(int i) { return captures_[i]; }

 private:
  OutputNotifier& notifier_;
  int fds_[2] = {-1, -1};
  bool closed_[2] = {false, false};
  CapturedOutput captures_[2];
};

int poll_ms(Clock::time_point until) {
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void drain_wake(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

// Everything the runner wrote on its report pipe (it is dead, so this ends at once).
std::string read_report(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; text.size() < kReportLimit && (n = ::read(fd, buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

std::minstd_rand& rng() {
  thread_local std::minstd_rand r(std::random_device{}());
  return r;
}

BashStop wait_loop(Runner& r, OutputPump& pump, OutputNotifier& notifier, const CancelToken& cancel,
                   Clock::time_point deadline) {
  enum Event { exited, out_chunk, err_chunk, tick, timeout, cancelled };
  auto next_tick = Clock::now() + kFlushPeriod;
  for (;;) {
    pollfd fds[4];
    int n = 0;
    int slot[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (pump.open(i)) {
        slot[i] = n;
        fds[n++] = {pump.fd(i), POLLIN, 0};
      }
    }
    if (r.waiter->exit_fd() >= 0) fds[n++] = {r.waiter->exit_fd(), POLLIN, 0};
    fds[n++] = {r.wake.read.get(), POLLIN, 0};
    // An exit or an abort seen in an earlier pass (its wake byte already read) is still
    // pending: only look at the pipes then, never sleep until the next tick.
    const bool pending = r.waiter->done() || cancel.cancelled();
    const auto until = std::min(deadline, next_tick);
    if (::poll(fds, static_cast<nfds_t>(n), pending ? 0 : poll_ms(until)) < 0 && errno != EINTR) {
      return Failed{"poll failed: " + platform::os_text(errno)};
    }
    if (fds[n - 1].revents != 0) drain_wake(r.wake.read.get());

    Event ready[6];
    int count = 0;
    const auto now = Clock::now();
    if (r.waiter->done()) ready[count++] = exited;
    for (int i = 0; i < 2; ++i) {
      if (slot[i] >= 0 && fds[slot[i]].revents != 0) ready[count++] = i == 0 ? out_chunk : err_chunk;
    }
    if (now >= next_tick) ready[count++] = tick;
    if (now >= deadline) ready[count++] = timeout;
    if (cancel.cancelled()) ready[count++] = cancelled;
    if (count == 0) continue;
    // No event has priority: when several are ready, one is taken at random.
    switch (ready[count == 1 ? 0 : std::uniform_int_distribution<int>(0, count - 1)(rng())]) {
      case exited: return Exited{};
      case out_chunk: pump.read_one(0); break;
      case err_chunk: pump.read_one(1); break;
      case tick:
        while (next_tick <= now) next_tick += kFlushPeriod;
        if (now - notifier.last_flush() >= kFlushPeriod) {
          notifier.flush_stream(Stream::stdout_);
          notifier.flush_stream(Stream::stderr_);
        }
        break;
      case timeout: {
        auto k = kill_and_reap(r);
        if (!k) return Failed{k.error()};
        return TimedOut{};
      }
      case cancelled: {
        auto k = kill_and_reap(r);
        if (!k) return Failed{k.error()};
        return Cancelled{};
      }
    }
  }
}

// Reads what is left in the pipes for at most 750 ms; true when both ended in time.
bool drain_output(OutputPump& pump) {
  const auto until = Clock::now() + kDrainLimit;
  while (!pump.closed()) {
    pollfd fds[2];
    int idx[2];
    int n = 0;
    for (int i = 0; i < 2; ++i) {
      if (pump.open(i)) {
        idx[n] = i;
        fds[n++] = {pump.fd(i), POLLIN, 0};
      }
    }
    const int wait = poll_ms(until);
    if (wait == 0 && Clock::now() >= until) return false;
    const int rc = ::poll(fds, static_cast<nfds_t>(n), wait);
    if (rc < 0 && errno != EINTR) return false;
    for (int k = 0; k < n; ++k) {
      if (fds[k].revents != 0) pump.read_one(idx[k]);
    }
  }
  return true;
}

}  // namespace

BashExecutionOptions BashExecutionOptions::local(std::string command_shell_id, std::optional<uint64_t> timeout_ms) {
  BashExecutionOptions o;
  o.timeout_ms = timeout_ms;
  o.session_id = "local";
  o.tool_call_id = "local";
  o.command_shell_id = std::move(command_shell_id);
  return o;
}

std::expected<void, ToolError> validate_bash_timeout_ms(uint64_t timeout_ms) {
  if (timeout_ms == 0 || timeout_ms > 2147483647) {
    return std::unexpected(
        ToolError("INVALID_ARGUMENT", "timeoutMs must be positive and no greater than 2147483647"));
  }
  if (timeout_ms < 1000 || timeout_ms > 21600000) {
    return std::unexpected(ToolError("INVALID_ARGUMENT", "timeoutMs must be between 1000 and 21600000"));
  }
  return {};
}

ToolOutcome tool_bash(BashExecutionOptions options, const Json& args, const std::optional<fs::path>& workspace,
                      const std::optional<fs::path>& scratch_dir) {
  const uint64_t timeout_ms = options.timeout_ms.value_or(kBashDefaultTimeoutMs);
  if (auto ok = validate_bash_timeout_ms(timeout_ms); !ok) return std::unexpected(ok.error());
  auto root = require_workspace(workspace);
  if (!root) return std::unexpected(root.error());
  const Json* command = args.is_object() ? json::member(args, "command") : nullptr;
  if (!command || !command->is_string()) return std::unexpected(ToolError("INVALID_ARGUMENT", "command required"));

  auto shell = resolve_shell_for_platform(options.command_shell_id);
  if (!shell) return std::unexpected(ToolError("SHELL_NOT_FOUND", shell.error()));
  auto invocation = build_invocation_for_platform(options.command_shell_id, *shell, command->get_ref<const std::string&>());
  if (!invocation) {
    const bool argument = invocation.error().find("NUL") != std::string::npos ||
                          invocation.error().find("too long") != std::string::npos;
    return std::unexpected(ToolError(argument ? "INVALID_ARGUMENT" : "SHELL_NOT_FOUND", invocation.error()));
  }

  ToolRunnerStartConfig config;
  config.program = std::move(invocation->program);
  config.args = std::move(invocation->args);
  config.workspace = root->string();
  if (scratch_dir) config.scratch_dir = scratch_dir->string();
  config.env_path = user_login_path();

  auto started = spawn_tool_runner(config);
  if (!started) return std::unexpected(started.error());
  Runner& r = *started;
  // The time spent starting the runner does not count against the limit.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);

  OutputNotifier notifier(options.session_id, options.tool_call_id, options.command_shell_id, options.outgoing);
  OutputPump pump(r, notifier);
  const int wake_fd = r.wake.write.get();
  std::stop_callback on_cancel(options.cancel.stop_token(), [wake_fd] { (void)::write(wake_fd, "c", 1); });

  BashStop stop = wait_loop(r, pump, notifier, options.cancel, deadline);
  if (drain_output(pump)) {
    // Both pipes ended in time.
  } else {
    // Something the command left behind still holds a pipe: its group goes.
    r.control.reset();
    auto kill = terminate_fail_closed(r.pid);
    pump.abort_readers();
    if (!kill) stop = Failed{kill.error()};
  }
  pump.finish();

  if (std::holds_alternative<TimedOut>(stop)) return std::unexpected(ToolError("TOOL_TIMEOUT", "bash timed out"));
  if (std::holds_alternative<Cancelled>(stop)) return std::unexpected(ToolError("TOOL_ABORTED", "bash aborted"));
  if (auto* f = std::get_if<Failed>(&stop)) return std::unexpected(failed("bash process lifecycle failed: " + f->message));

  r.waiter->wait();
  auto outcome = r.waiter->outcome();
  if (!outcome) return std::unexpected(failed("bash failed: " + platform::os_text(outcome.error())));
  // Only the runner can write here: what the command prints never counts as a runner failure.
  if (auto runner_error = find_runner_error(read_report(r.report.get()))) {
    return std::unexpected(ToolError(std::move(runner_error->code), std::move(runner_error->message)));
  }

  auto [out_text, out_cut] = pump.capture(0).result();
  auto [err_text, err_cut] = pump.capture(1).result();
  const TruncatedText out = truncate_with_spill(out_text, {kBashModelMaxBytes, kBashModelMaxLines, false},
                                                scratch_dir, "bash-stdout");
  const TruncatedText err = truncate_with_spill(err_text, {kBashModelMaxBytes, kBashModelMaxLines, true},
                                                scratch_dir, "bash-stderr");
  Json exit_code = nullptr;
  if (outcome->kind == platform::ExitStatus::Kind::exited) exit_code = outcome->value;
  return Json{{"commandShellId", options.command_shell_id},
              {"exitCode", std::move(exit_code)},
              {"stderr", err.text},
              {"stdout", out.text},
              {"truncated", out_cut || err_cut || out.truncated || err.truncated}};
}

ToolOutcome bash_tool(const ToolContext& ctx) {
  BashExecutionOptions o;
  o.timeout_ms = ctx.timeout_ms;
  o.session_id = std::string(ctx.session_id);
  o.tool_call_id = std::string(ctx.tool_call_id);
  o.command_shell_id = ctx.command_shell_id.empty() ? std::string("bash") : ctx.command_shell_id;
  o.cancel = ctx.cancel;
  o.outgoing = ctx.outgoing;
  return tool_bash(std::move(o), ctx.args, ctx.workspace_root, ctx.scratch_dir);
}

}  // namespace kivo::tools::shell
