/*
 * Starts a program with its standard input and output on pipes and exchanges bytes and lines with
 * it under deadlines. Output gathers in buffer_, from which read_line hands out one line at a
 * time. wait_exit reaps the child once and keeps the result in exit_status_, which afterwards
 * stops signals from going to a pid that is no longer the child's.
 */
#include "child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kivo::testing {
namespace {

// Clamped at zero because poll takes a negative timeout as no timeout.
int64_t ms_until(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max<int64_t>(0, left.count());
}

}  // namespace

std::map<std::string, std::string> ChildProcess::current_env() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

ChildProcess::ChildProcess(const ChildSpec& spec) {
  // The pointer arrays refer to these strings, so each list must be complete before its pointers
  // are taken.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : spec.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the new program, which would otherwise hold
  // its own input open. dup2 clears the flag on descriptors 0 and 1.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int err_fd = -1;
  if (spec.stderr_path) {
    err_fd = ::open(spec.stderr_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err_fd < 0) throw std::runtime_error("cannot open stderr capture");
  }
  std::string cwd = spec.cwd ? spec.cwd->string() : std::string();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    if (err_fd >= 0) ::dup2(err_fd, 2);
    // A failed chdir shows up as exit status 126 and a failed exec as 127. _exit skips the
    // parent's exit handlers and buffered output copied by fork.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent drops the child's ends; while it held the write end of out_pipe, end of file could
  // not arrive.
  pid_ = pid;
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (err_fd >= 0) ::close(err_fd);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
}

ChildProcess::~ChildProcess() {
  // End of input lets a child that reads to the end finish by itself before SIGKILL is used.
  close_stdin();
  if (pid_ > 0 && !exit_status_ && !wait_exit(std::chrono::seconds(5))) {
    kill_now(SIGKILL);
    wait_exit(std::chrono::seconds(5));
  }
  close_stdout();
}

void ChildProcess::write_all(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(in_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("write to child failed: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t scanned = 0;
  for (;;) {
    auto nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    scanned = buffer_.size();
    // Complete lines already buffered are still returned after end of file; an unfinished last
    // line is not.
    if (out_eof_) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(ms_until(deadline)));
    if (r < 0 && errno == EINTR) continue;
    // A timeout loses nothing, since a partial line stays in buffer_ for the next call.
    if (r <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out_eof_ = true;
      continue;
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

void ChildProcess::close_stdin() {
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
}

void ChildProcess::close_stdout() {
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
    // Without this, read_line would poll descriptor -1, which poll ignores, until the timeout.
    out_eof_ = true;
  }
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Death by SIGKILL, signal 9, gives 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::kill_now(int sig) {
  if (pid_ > 0 && !exit_status_) ::kill(pid_, sig);
}

}  // namespace kivo::testing
