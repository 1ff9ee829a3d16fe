#include "tools/shell/runner.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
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

// Waits for the shell on a thread of its own, so the main flow can watch the control pipe and
// the shell's end together.
class ShellWaiter {
 public:
  ShellWaiter(pid_t pid, int wake_fd) : pid_(pid) {
    thread_ = std::thread([this, wake_fd] {
      outcome_ = platform::wait_child(pid_);
      (void)::write(wake_fd, "x", 1);
    });
  }
  ~ShellWaiter() {
    if (thread_.joinable()) thread_.join();
  }
  // Joins the waiter (the shell has ended or will, after a kill).
  std::expected<platform::ExitStatus, int> join() {
    if (thread_.joinable()) thread_.join();
    return outcome_;
  }

 private:
  pid_t pid_;
  std::expected<platform::ExitStatus, int> outcome_ = std::unexpected(ECHILD);
  std::thread thread_;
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

  auto wake = platform::make_pipe();
  if (!wake) {
    // Without a way to watch both, the shell alone decides; the host still kills the group.
    auto status = platform::wait_child(shell);
    if (!status) return fail("shell runner failed while waiting for shell: " + platform::os_text(status.error()));
    return exit_code_of(*status);
  }
  ShellWaiter waiter(shell, wake->write.get());

  // The control pipe: only its end matters; whatever arrives is read and dropped.
  std::minstd_rand pick(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(::time(nullptr)));
  std::optional<std::string> pipe_error;
  char buf[1024];
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {wake->read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      pipe_error = platform::os_text(errno);
      break;
    }
    const bool control = fds[0].revents != 0;
    const bool ended = fds[1].revents != 0;
    // Both ready: either may win.
    if (ended && (!control || (pick() & 1) == 0)) {
      auto status = waiter.join();
      if (!status) return fail("shell runner failed while waiting for shell: " + platform::os_text(status.error()));
      return exit_code_of(*status);
    }
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) pipe_error = platform::os_text(errno);
    break;
  }

  const int kill_err = platform::kill_group(0, SIGKILL);
  // Still here: the group kill failed, or left this process standing.
  if (kill_err != 0) (void)platform::kill_process(shell, SIGKILL);
  (void)waiter.join();
  const std::string kill_text = kill_err != 0 ? platform::os_text(kill_err) : std::string();
  if (pipe_error && kill_err != 0) {
    return fail("shell runner control pipe failed: " + *pipe_error + "; process-group kill failed: " + kill_text);
  }
  if (pipe_error) return fail("shell runner control pipe failed: " + *pipe_error);
  if (kill_err != 0) return fail("shell runner failed to kill its process group: " + kill_text);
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
