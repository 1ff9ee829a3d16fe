// The login shell's PATH: probed once per process, in a process group of its own so that a
// profile that hangs is killed, with everything it started, when its time is up.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "support/unicode.hpp"
#include "tools/shell.hpp"

namespace kivo::tools::shell {
namespace {

std::optional<std::filesystem::path> login_shell() {
  if (auto shell = platform::env("SHELL"); shell && is_executable_file(*shell)) return std::filesystem::path(*shell);
  for (const char* candidate : {"/bin/zsh", "/bin/bash", "/bin/sh"}) {
    if (is_executable_file(candidate)) return std::filesystem::path(candidate);
  }
  return std::nullopt;
}

// The last line (LF ends a line, a CR before it is dropped), trimmed; none when empty.
std::optional<std::string> last_line_value(std::string_view out) {
  if (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  const size_t lf = out.rfind('\n');
  std::string_view line = lf == std::string_view::npos ? out : out.substr(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = unicode::trim_whitespace(line);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

}  // namespace

std::optional<std::string> probe_user_login_path(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto shell = login_shell();
  if (!shell) return std::nullopt;
  auto out = platform::make_pipe();
  if (!out) return std::nullopt;
  platform::SpawnSpec spec;
  spec.program = shell->string();
  spec.args = {"-lic", "printf %s \"$PATH\""};
  spec.fds = {{0, -1}, {1, out->write.get()}, {2, -1}};
  spec.new_process_group = true;
  auto pid = platform::spawn(spec);
  out->write.reset();
  if (!pid) return std::nullopt;

  // Where the system gives one, the shell's end is waited for on a descriptor rather than by
  // short sleeps once its output has ended.
  const files::Fd exit_fd = platform::child_exit_fd(*pid);
  const auto deadline = Clock::now() + limit;
  std::string text;
  std::optional<int> status;
  bool eof = false;
  char buf[4096];
  while (!status) {
    int raw = 0;
    const pid_t r = ::waitpid(*pid, &raw, WNOHANG);
    if (r == *pid) {
      status = raw;
      break;
    }
    if (r < 0 && errno != EINTR) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    if (eof) {
      if (exit_fd) {
        pollfd e{exit_fd.get(), POLLIN, 0};
        (void)::poll(&e, 1, static_cast<int>(std::min<long long>(left, 1000)));
      } else {
        platform::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 5)));
      }
      continue;
    }
    pollfd p{out->read.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 20))) > 0) {
      const ssize_t n = ::read(out->read.get(), buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > (1u << 20)) break;  // no PATH is this long
      } else if (n == 0) {
        eof = true;
      }
    }
  }
  if (!status) {
    // Out of time (or unreadable): the shell and whatever it started go.
    (void)platform::kill_group(*pid, SIGKILL);
    (void)platform::wait_child(*pid);
    return std::nullopt;
  }
  // What it wrote before it ended, when nothing else still holds the pipe open.
  (void)platform::set_nonblocking(out->read.get());
  for (ssize_t n; (n = ::read(out->read.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0 || !unicode::is_valid_utf8(text)) return std::nullopt;
  return last_line_value(text);
}

std::optional<std::string> user_login_path() {
  static std::once_flag once;
  static std::optional<std::string> cached;
  std::call_once(once, [] { cached = probe_user_login_path(); });
  return cached;
}

}  // namespace kivo::tools::shell
