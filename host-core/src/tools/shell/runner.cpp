#include "tools/shell/runner.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <variant>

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

// The shell's end, as a byte on a pipe that one poll watches beside the control pipe: the
// runner waits for both on its one thread, and a process with one thread ends at once when it
// exits (no other thread has to be woken to die first).
int g_child_ended_fd = -1;

void on_child_ended(int) {
  const int saved = errno;
  [[maybe_unused]] const ssize_t n = ::write(g_child_ended_fd, "x", 1);
  errno = saved;
}

// Set before the shell starts, so that no end is missed; the shell starts with every signal at
// its default (platform::spawn).
std::expected<files::Fd, int> watch_child_end() {
  auto p = platform::make_pipe();
  if (!p) return std::unexpected(p.error());
  (void)platform::set_nonblocking(p->read.get());
  (void)platform::set_nonblocking(p->write.get());
  g_child_ended_fd = p->write.release();
  struct sigaction sa {};
  sa.sa_handler = on_child_ended;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  if (::sigaction(SIGCHLD, &sa, nullptr) != 0) return std::unexpected(errno);
  return std::move(p->read);
}

// How the wait for the shell and the control pipe ended.
struct ControlEnded {
  std::optional<std::string> pipe_error;  // none for end of file
};
using ShellWait = std::variant<std::expected<platform::ExitStatus, int>, ControlEnded>;

// Waits for whichever comes first: the shell's end, or the end or failure of the control pipe
// (whatever arrives on it is read and dropped). When both are ready in one pass either may win.
ShellWait wait_shell_or_control(pid_t shell, int child_ended) {
  std::minstd_rand pick(static_cast<unsigned>(::getpid()));
  char buf[1024];
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {child_ended, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    const bool control = fds[0].revents != 0;
    if (fds[1].revents != 0 && (!control || pick() % 2 == 0)) {
      while (::read(child_ended, buf, sizeof buf) > 0) {
      }
      auto ended = platform::try_wait_child(shell);
      if (!ended) return std::unexpected(ended.error());
      if (*ended) return **ended;
      continue;  // another child's signal, or one already counted
    }
    if (!control) continue;
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) continue;
    return ControlEnded{n < 0 ? std::optional(platform::os_text(errno)) : std::nullopt};
  }
}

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
  // A watch that cannot be set up fails the start.
  auto child_ended = watch_child_end();
  auto child = child_ended ? spawn_with_retries<pid_t>([&] { return platform::spawn(spec); }, platform::sleep_for)
                           : std::expected<pid_t, int>(std::unexpected(child_ended.error()));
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

  const ShellWait waited = wait_shell_or_control(shell, child_ended->get());
  if (const auto* status = std::get_if<0>(&waited)) {
    if (!*status) return fail("shell runner failed while waiting for shell: " + platform::os_text(status->error()));
    return exit_code_of(**status);
  }
  // The control pipe ended first: the whole group goes, this process included. Still here,
  // the kill failed; the shell is killed alone and reaped (a failed wait is ignored).
  const auto& pipe_error = std::get<1>(waited).pipe_error;
  const int kill_error = platform::kill_group(0, SIGKILL);
  if (kill_error != 0) (void)platform::kill_process(shell, SIGKILL);
  (void)platform::wait_child(shell);
  const std::string kill_text = kill_error != 0 ? platform::os_text(kill_error) : std::string();
  if (pipe_error && kill_error != 0) {
    return fail("shell runner control pipe failed: " + *pipe_error + "; process-group kill failed: " + kill_text);
  }
  if (pipe_error) return fail("shell runner control pipe failed: " + *pipe_error);
  if (kill_error != 0) return fail("shell runner failed to kill its process group: " + kill_text);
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
