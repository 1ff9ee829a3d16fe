#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <thread>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "support/error.hpp"

extern char** environ;

namespace kivo::platform {
namespace {

// The host's environment with the variables SpawnSpec::env sets or removes, as "KEY=value" strings.
std::vector<std::string> child_environment(const SpawnSpec& spec) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view kv(*e);
    const std::string_view key = kv.substr(0, kv.find('='));
    const bool changed = std::any_of(spec.env.begin(), spec.env.end(), [&](const auto& c) { return c.first == key; });
    if (!changed) out.emplace_back(kv);
  }
  for (const auto& [key, value] : spec.env) {
    if (value) out.push_back(key + "=" + *value);
  }
  return out;
}

struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnResources() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnResources() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::expected<Pipe, int> make_pipe() {
  int fds[2];
#ifdef __APPLE__
  if (::pipe(fds) != 0) return std::unexpected(errno);
  set_cloexec(fds[0]);
  set_cloexec(fds[1]);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
#endif
  return Pipe{files::Fd(fds[0]), files::Fd(fds[1])};
}

int set_nonblocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return errno;
  const int next = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  return ::fcntl(fd, F_SETFL, next) == 0 ? 0 : errno;
}

int set_cloexec(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return errno;
  const int next = on ? flags | FD_CLOEXEC : flags & ~FD_CLOEXEC;
  return ::fcntl(fd, F_SETFD, next) == 0 ? 0 : errno;
}

std::expected<pid_t, int> spawn(const SpawnSpec& spec) {
  std::vector<std::string> args;
  args.reserve(spec.args.size() + 1);
  args.push_back(spec.program);
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(spec);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnResources r;
  int highest = 2;
  for (const auto& m : spec.fds) highest = std::max(highest, m.first);
  // A host descriptor in the range being filled could be overwritten by an earlier dup2:
  // hand the child a copy from above that range instead.
  std::vector<files::Fd> lifted;
  for (const auto& [child_fd, original] : spec.fds) {
    int host_fd = original;
    if (host_fd >= 0 && host_fd <= highest) {
      const int copy = ::fcntl(host_fd, F_DUPFD_CLOEXEC, highest + 1);
      if (copy < 0) return std::unexpected(errno);
      lifted.emplace_back(copy);
      host_fd = copy;
    }
    const int rc = host_fd < 0 ? posix_spawn_file_actions_addopen(&r.actions, child_fd, "/dev/null", O_RDWR, 0)
                               : posix_spawn_file_actions_adddup2(&r.actions, host_fd, child_fd);
    if (rc != 0) return std::unexpected(rc);
  }
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#ifdef __APPLE__
  // Every descriptor not named by a file action is closed at exec.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&r.actions, highest + 1); rc != 0) return std::unexpected(rc);
#endif
  if (spec.cwd) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&r.actions, spec.cwd->c_str()); rc != 0) {
      return std::unexpected(rc);
    }
  }
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&r.attr, &all);
  posix_spawnattr_setsigmask(&r.attr, &none);
  if (spec.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&r.attr, 0);
  }
  posix_spawnattr_setflags(&r.attr, flags);

  pid_t pid = 0;
  const bool search = spec.program.find('/') == std::string::npos;
  const int rc = search ? posix_spawnp(&pid, spec.program.c_str(), &r.actions, &r.attr, argv.data(), envp.data())
                        : posix_spawn(&pid, spec.program.c_str(), &r.actions, &r.attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

namespace {

ExitStatus status_of(int status) {
  if (WIFEXITED(status)) return ExitStatus{ExitStatus::Kind::exited, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return ExitStatus{ExitStatus::Kind::signaled, WTERMSIG(status)};
  return ExitStatus{ExitStatus::Kind::other, 0};
}

}  // namespace

std::expected<ExitStatus, int> wait_child(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(r < 0 ? errno : ECHILD);
  }
  return status_of(status);
}

std::expected<std::optional<ExitStatus>, int> try_wait_child(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status_of(status);
    if (r == 0) return std::nullopt;
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(r < 0 ? errno : ECHILD);
  }
}

files::Fd child_exit_fd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);  // close-on-exec by definition
  if (fd >= 0) return files::Fd(static_cast<int>(fd));
#endif
  (void)pid;
  return files::Fd();
}

int kill_group(pid_t group, int sig) { return ::killpg(group, sig) == 0 ? 0 : errno; }

int kill_process(pid_t pid, int sig) { return ::kill(pid, sig) == 0 ? 0 : errno; }

std::expected<pid_t, int> process_group_of(pid_t pid) {
  const pid_t g = ::getpgid(pid);
  if (g < 0) return std::unexpected(errno);
  return g;
}

std::expected<std::filesystem::path, int> current_executable() {
#ifdef __APPLE__
  uint32_t size = PATH_MAX;
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    buf.assign(size, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::unexpected(ENAMETOOLONG);
  }
  buf.resize(std::strlen(buf.c_str()));
  return std::filesystem::path(buf);
#else
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(errno);
  buf.resize(static_cast<size_t>(n));
  return std::filesystem::path(buf);
#endif
}

std::string os_text(int err) { return os_error(err).message(); }

void sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace kivo::platform
