#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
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

// The program as execve needs it: a path as given, a bare name looked up on PATH the way
// posix_spawnp would, before the fork (the child may not allocate).
std::optional<std::string> program_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (true) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    std::string candidate = (std::filesystem::path(dir.empty() ? "." : dir) / program).native();
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// Between fork and exec only async-signal-safe calls: tell the parent why and leave.
[[noreturn]] void child_failed(int report_fd, int err) {
  [[maybe_unused]] const ssize_t n = ::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

// What the child of spawn_forked works from, all of it prepared before the vfork.
struct ChildPlan {
  const SpawnSpec* spec;
  const char* program;
  char* const* argv;
  char* const* envp;
  const std::vector<std::pair<int, int>>* fds;
  int highest;
  int max_fd;
  int report_fd;
  const char* cwd;
  rlim_t limit;
  sigset_t none;
};

// The child's side: only system calls, then exec or leave. Kept out of line so that nothing
// of the parent's frame but the plan is live across the vfork.
[[noreturn]] __attribute__((noinline)) void run_child(const ChildPlan& plan) {
  const int report_fd = plan.report_fd;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);  // reserved ones refuse: fine
  }
  ::sigprocmask(SIG_SETMASK, &plan.none, nullptr);
  if (plan.spec->new_process_group && ::setpgid(0, 0) != 0) child_failed(report_fd, errno);
  for (const auto& [child_fd, host_fd] : *plan.fds) {
    int from = host_fd;
    if (from < 0) {
      from = ::open("/dev/null", O_RDWR);
      if (from < 0) child_failed(report_fd, errno);
    }
    if (from != child_fd) {
      if (::dup2(from, child_fd) < 0) child_failed(report_fd, errno);
      if (host_fd < 0) ::close(from);
    } else if (::fcntl(child_fd, F_SETFD, 0) != 0) {
      child_failed(report_fd, errno);
    }
  }
#ifdef __linux__
  // Marked rather than closed, so that the report pipe stays open until the exec.
  if (::close_range(static_cast<unsigned>(plan.highest) + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
#endif
  {
    for (int fd = plan.highest + 1; fd < plan.max_fd; ++fd) {
      if (fd != report_fd) ::close(fd);
    }
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) child_failed(report_fd, errno);
  const struct rlimit as {plan.limit, plan.limit};
  if (::setrlimit(RLIMIT_AS, &as) != 0) child_failed(report_fd, errno);
  ::execve(plan.program, plan.argv, plan.envp);
  child_failed(report_fd, errno);
}

// The vfork itself, with every signal blocked around it; the child's pid or errno.
__attribute__((noinline)) std::expected<pid_t, int> vfork_child(const ChildPlan& plan) {
  sigset_t all, before;
  sigfillset(&all);
  if (int rc = ::pthread_sigmask(SIG_SETMASK, &all, &before); rc != 0) return std::unexpected(rc);
  const pid_t pid = ::vfork();
  if (pid == 0) run_child(plan);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return std::unexpected(err);
  return pid;
}

// posix_spawn cannot set a resource limit in the child, so a spawn with one forks: the child
// sets up exactly what the posix_spawn path would (descriptors, signals, group, folder), then
// the limit, then execs; a failure before exec reaches the parent through a close-on-exec pipe.
// It is a vfork, as posix_spawn's own is: a fork would copy the host's page tables, and the
// host is large. The child borrows this thread's memory until it execs or leaves, so it only
// makes system calls on what is prepared before, and every signal stays blocked until its
// handlers are reset (a handler of the host must not run in it).
std::expected<pid_t, int> spawn_forked(const SpawnSpec& spec, std::vector<char*>& argv, std::vector<char*>& envp,
                                       const std::vector<std::pair<int, int>>& fds, int highest) {
  const auto program = program_path(spec.program);
  if (!program) return std::unexpected(ENOENT);
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  ChildPlan plan{};
  plan.spec = &spec;
  plan.program = program->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.fds = &fds;
  plan.highest = highest;
  plan.max_fd = 65536;
  struct rlimit files_limit {};
  if (::getrlimit(RLIMIT_NOFILE, &files_limit) == 0 && files_limit.rlim_cur != RLIM_INFINITY) {
    plan.max_fd = static_cast<int>(std::min<rlim_t>(files_limit.rlim_cur, 1 << 20));
  }
  plan.limit = static_cast<rlim_t>(*spec.address_space_limit);
  // Above the descriptors the child fills, so that no dup2 lands on it.
  files::Fd report_write(::fcntl(report->write.get(), F_DUPFD_CLOEXEC, highest + 1));
  if (!report_write) return std::unexpected(errno);
  report->write.reset();
  plan.report_fd = report_write.get();
  plan.cwd = spec.cwd ? spec.cwd->c_str() : nullptr;
  sigemptyset(&plan.none);

  const auto started = vfork_child(plan);
  if (!started) return std::unexpected(started.error());
  const pid_t pid = *started;
  report_write.reset();
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report->read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(err);
  }
  return pid;
}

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

namespace {

// One write with SIGPIPE kept from the process: the host ignores it, but code that runs
// elsewhere (a test) may not, and a child gone before it read must not end the caller.
ssize_t write_without_sigpipe(int fd, const char* data, size_t size) {
#ifdef __APPLE__
  return ::write(fd, data, size);  // the descriptor carries F_SETNOSIGPIPE
#else
  sigset_t pipe_only, previous, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const ssize_t n = ::write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE && !already_pending) {
    const timespec now{};
    while (::sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = err;
  return n;
#endif
}

}  // namespace

InputFeed::InputFeed(files::Fd write_end, std::string data) : fd_(std::move(write_end)), data_(std::move(data)) {
  if (!fd_) return;
  set_nonblocking(fd_.get());
#ifdef __APPLE__
  ::fcntl(fd_.get(), F_SETNOSIGPIPE, 1);
#endif
}

bool InputFeed::pump() {
  while (fd_ && written_ < data_.size()) {
    const ssize_t n = write_without_sigpipe(fd_.get(), data_.data() + written_, data_.size() - written_);
    if (n > 0) {
      written_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    break;  // the reader is gone, or the pipe failed: nothing more can reach it
  }
  fd_.reset();
  return true;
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
  std::vector<std::pair<int, int>> mapped;
  for (const auto& [child_fd, original] : spec.fds) {
    int host_fd = original;
    if (host_fd >= 0 && host_fd <= highest) {
      const int copy = ::fcntl(host_fd, F_DUPFD_CLOEXEC, highest + 1);
      if (copy < 0) return std::unexpected(errno);
      lifted.emplace_back(copy);
      host_fd = copy;
    }
    mapped.emplace_back(child_fd, host_fd);
    const int rc = host_fd < 0 ? posix_spawn_file_actions_addopen(&r.actions, child_fd, "/dev/null", O_RDWR, 0)
                               : posix_spawn_file_actions_adddup2(&r.actions, host_fd, child_fd);
    if (rc != 0) return std::unexpected(rc);
  }
  if (spec.address_space_limit) return spawn_forked(spec, argv, envp, mapped, highest);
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

std::expected<PipedChild, int> spawn_piped(const std::string& program, std::vector<std::string> args,
                                           std::string input) {
  auto in = make_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  SpawnSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.fds = {{0, in->read.get()}, {1, out->write.get()}, {2, err->write.get()}};
  spec.new_process_group = true;
  auto pid = spawn(spec);
  in->read.reset();
  out->write.reset();
  err->write.reset();
  if (!pid) return std::unexpected(pid.error());
  PipedChild c;
  c.pid = *pid;
  c.out = std::move(out->read);
  c.err = std::move(err->read);
  set_nonblocking(c.out.get());
  set_nonblocking(c.err.get());
  c.input = InputFeed(std::move(in->write), std::move(input));
  c.input.pump();
  return c;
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
