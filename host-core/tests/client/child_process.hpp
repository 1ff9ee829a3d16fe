#pragma once
// A child process with piped standard input and output, for the tests and the benchmarks.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::testing {

struct ChildSpec {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;  // the whole environment
  std::optional<std::filesystem::path> cwd;
  std::optional<std::filesystem::path> stderr_path;  // else inherited
};

class ChildProcess {
 public:
  explicit ChildProcess(const ChildSpec& spec);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The current environment as a map, to start a child's from.
  static std::map<std::string, std::string> current_env();

  void write_all(std::string_view bytes);
  // The next line without its line feed; nullopt on timeout or end of output.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  void close_stdin();
  void close_stdout();
  // Exit status (128 + signal number when a signal ended it), or nullopt on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void kill_now(int sig);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  bool out_eof_ = false;
  std::optional<int> exit_status_;
};

}  // namespace kivo::testing
