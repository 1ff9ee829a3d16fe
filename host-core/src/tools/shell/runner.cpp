#include "tools/shell/runner.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "tools/shell/runner_protocol.hpp"

namespace kivo::tools::shell {
namespace {

// The report pipe the host handed over, or -1. Taken out of the environment so the shell
// never learns of it; close-on-exec so it never inherits it.
int take_report_fd() {
  const auto named = platform::env(kRunnerReportFdEnv.data());
  ::unsetenv(kRunnerReportFdEnv.data());
  if (!named || *named != std::to_string(kRunnerReportFd)) return -1;
  if (platform::set_cloexec(kRunnerReportFd) != 0) return -1;
  return kRunnerReportFd;
}

int g_report_fd = -1;

void write_stderr(std::string_view text) { (void)files::write_all(2, text); }

void report(std::string_view code, std::string_view message) {
  if (g_report_fd >= 0) (void)files::write_all(g_report_fd, runner_error_line(code, message));
}

// Reads exactly out.size() bytes; the error text on failure or early end.
std::expected<void, std::string> read_exact(int fd, std::string& out) {
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      return std::unexpected("failed to fill whole buffer: unexpected end of file");
    } else if (errno != EINTR) {
      return std::unexpected(platform::os_text(errno));
    }
  }
  return {};
}

int exit_code_of(const platform::ExitStatus& s) {
  switch (s.kind) {
    case platform::ExitStatus::Kind::exited: return s.value;
    case platform::ExitStatus::Kind::signaled: return 128 + s.value;
    default: return 1;
  }
}

// Watches the control pipe on a thread of its own while the main flow waits for the shell, so
// that the shell's end reaches the main flow straight from waitpid. Whatever arrives is read
// and dropped; at its end or failure the whole group is killed, this process included.
class ControlPipeMonitor {
 public:
  explicit ControlPipeMonitor(pid_t shell) : state_(std::make_shared<State>()) {
    // Detached: when the shell ends first the process exits with the monitor still reading,
    // which the exit ends. Without a thread the shell alone decides; the host still kills the
    // group when it is done with the call.
    try {
      std::thread([state = state_, shell] { watch(*state, shell); }).detach();
    } catch (const std::system_error&) {
    }
  }

  // Once the shell has been waited for: nothing when the monitor had not ended by then (the
  // shell ended first); otherwise the pipe error (none for end of file) and the kill error (0
  // when the kill succeeded), after the monitor is through with its kill.
  struct Ended {
    std::optional<std::string> pipe_error;
    int kill_error = 0;
  };
  std::optional<Ended> ended() {
    std::unique_lock lock(state_->mu);
    if (!state_->ended) return std::nullopt;
    state_->cv.wait(lock, [&] { return state_->done; });
    return Ended{state_->pipe_error, state_->kill_error};
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    bool done = false;
    std::optional<std::string> pipe_error;
    int kill_error = 0;
  };

  static void watch(State& st, pid_t shell) {
    std::optional<std::string> error;
    char buf[1024];
    for (;;) {
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n > 0) continue;
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) error = platform::os_text(errno);
      break;
    }
    {
      std::lock_guard lock(st.mu);
      st.ended = true;
      st.pipe_error = error;
    }
    const int kill_err = platform::kill_group(0, SIGKILL);
    // Still here: the group kill failed, or left this process standing. The main flow reaps.
    if (kill_err != 0) (void)platform::kill_process(shell, SIGKILL);
    {
      std::lock_guard lock(st.mu);
      st.kill_error = kill_err;
      st.done = true;
    }
    st.cv.notify_all();
  }

  std::shared_ptr<State> state_;
};

}  // namespace

std::expected<int, RunnerFailure> run_internal_tool_runner() {
  auto fail = [](std::string message) { return std::unexpected(RunnerFailure{"", std::move(message)}); };

  std::string prefix(4, '\0');
  if (auto r = read_exact(0, prefix); !r) return fail("failed to read shell runner config length: " + r.error());
  const auto len = runner_payload_length(prefix);
  if (!len) return fail("shell runner config length is invalid");
  std::string payload(*len, '\0');
  if (auto r = read_exact(0, payload); !r) return fail("failed to read shell runner config payload: " + r.error());
  auto config = decode_runner_config(prefix + payload);
  if (!config) return fail(config.error());

  platform::SpawnSpec spec;
  spec.program = config->program;
  spec.args = config->args;
  spec.cwd = std::filesystem::path(config->workspace);
  spec.fds = {{0, -1}};  // standard output and error are the runner's own
  if (config->scratch_dir) spec.env.emplace_back("KIVO_SCRATCH_DIR", *config->scratch_dir);
  if (config->env_path) spec.env.emplace_back("PATH", *config->env_path);
  auto child = spawn_with_retries<pid_t>([&] { return platform::spawn(spec); }, platform::sleep_for);
  if (!child) {
    auto [code, message] = spawn_failure(child.error());
    if (code == "PROCESS_RESOURCE_EXHAUSTED") {
      write_stderr(runner_error_line(code, message));
      report(code, message);
      return 1;
    }
    return std::unexpected(RunnerFailure{std::move(code), std::move(message)});
  }
  const pid_t shell = *child;

  ControlPipeMonitor monitor(shell);
  auto status = platform::wait_child(shell);
  auto ended = monitor.ended();
  if (!ended) {
    if (!status) return fail("shell runner failed while waiting for shell: " + platform::os_text(status.error()));
    return exit_code_of(*status);
  }
  // The control pipe ended first; a failed wait for the killed shell is ignored.
  const std::string kill_text = ended->kill_error != 0 ? platform::os_text(ended->kill_error) : std::string();
  if (ended->pipe_error && ended->kill_error != 0) {
    return fail("shell runner control pipe failed: " + *ended->pipe_error + "; process-group kill failed: " + kill_text);
  }
  if (ended->pipe_error) return fail("shell runner control pipe failed: " + *ended->pipe_error);
  if (ended->kill_error != 0) return fail("shell runner failed to kill its process group: " + kill_text);
  return 1;
}

int tool_runner_main() {
  // A write to a host that went away must fail, not kill the runner before it kills its group.
  platform::ignore_sigpipe();
  g_report_fd = take_report_fd();
  auto result = run_internal_tool_runner();
  if (result) return *result;
  write_stderr("internal tool runner failed: " + result.error().text() + "\n");
  report(result.error().code.empty() ? "TOOL_FAILED" : result.error().code, result.error().message);
  return 1;
}

}  // namespace kivo::tools::shell
