#pragma once
// Child processes, process groups and signals: the only code that spawns and reaps.
//
// Every descriptor the host makes for a child is close-on-exec, and a spawned child gets only
// the descriptors its spec names (the rest are closed in the child), so one call's pipes never
// leak into another call's processes. A child starts with every signal at its default
// disposition and an empty signal mask: the host ignores SIGPIPE, a command must not.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/files.hpp"

namespace kivo::platform {

struct Pipe {
  files::Fd read;
  files::Fd write;
};

// A close-on-exec pipe; the errno value on failure.
std::expected<Pipe, int> make_pipe();
// Sets or clears O_NONBLOCK / FD_CLOEXEC. 0 or the errno value.
int set_nonblocking(int fd, bool on = true);
int set_cloexec(int fd, bool on = true);

// Hands `data` to a child through the write end of its standard-input pipe without blocking
// the caller: each `pump` writes what the pipe takes at that moment, and the end is closed once
// everything is written, so the child sees the end of its input. A child that stops reading
// ends the feed early; the write that finds it gone raises no SIGPIPE in the host.
class InputFeed {
 public:
  InputFeed() = default;
  InputFeed(files::Fd write_end, std::string data);
  // Writes what the pipe takes now; true once the feed is over.
  bool pump();
  bool done() const { return !fd_; }
  // The write end while the feed runs (for poll's POLLOUT), else -1.
  int fd() const { return fd_.get(); }

 private:
  files::Fd fd_;
  std::string data_;
  size_t written_ = 0;
};

struct SpawnSpec {
  std::string program;            // a path; a bare name is looked up on the host's PATH
  std::vector<std::string> args;  // after argv[0], which is the program
  std::optional<std::filesystem::path> cwd;
  // The child's descriptors: (child fd, host fd); a host fd of -1 opens the null device.
  // Descriptors not named here are closed in the child.
  std::vector<std::pair<int, int>> fds;
  // Changes to the host's environment: a value sets the variable, none removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  bool new_process_group = false;  // the child leads a new group whose id is its pid
  // The child's address-space limit (RLIMIT_AS) in bytes, set between fork and exec, so that
  // an outside program fed hostile input dies of it instead of growing without end. The host's
  // own limits stay as they are.
  std::optional<uint64_t> address_space_limit;
};

// The child's pid, or the errno value of the failed start (a missing program or working
// directory included).
std::expected<pid_t, int> spawn(const SpawnSpec& spec);

// A child in its own process group (so a kill of the group ends whatever it started as well)
// whose standard input is fed `input` and whose standard output and error are non-blocking
// pipes of the caller's.
struct PipedChild {
  pid_t pid = -1;
  files::Fd out, err;
  InputFeed input;
};
std::expected<PipedChild, int> spawn_piped(const std::string& program, std::vector<std::string> args,
                                           std::string input);

struct ExitStatus {
  enum class Kind { exited, signaled, other } kind = Kind::other;
  int value = 0;  // the exit code, or the signal number
};

// Waits for the child to end and reaps it (EINTR retried); the errno value on failure.
std::expected<ExitStatus, int> wait_child(pid_t pid);

// Reaps the child if it has ended: its status, nothing while it still runs, or the errno value.
std::expected<std::optional<ExitStatus>, int> try_wait_child(pid_t pid);

// A descriptor that polls readable once the child has ended (Linux's pidfd), so that one poll
// can watch a child beside its pipes; an empty Fd where the system has none.
files::Fd child_exit_fd(pid_t pid);

// killpg / kill: 0 or the errno value.
int kill_group(pid_t group, int sig);
int kill_process(pid_t pid, int sig);
// getpgid: the group id, or the errno value.
std::expected<pid_t, int> process_group_of(pid_t pid);

// The path of the running executable.
std::expected<std::filesystem::path, int> current_executable();

// "No such file or directory (os error 2)": how the host shows an operating-system error.
std::string os_text(int err);

// Sleeps for `d` (the retry pauses of process starts).
void sleep_for(std::chrono::milliseconds d);

}  // namespace kivo::platform
