#pragma once
// What the host and its shell runner say to each other.
//
// The host starts its own executable with the one argument "--internal-tool-runner", as the
// leader of a new process group, and writes one start frame on its standard input: a 4-byte
// native-order length (1 to 65536) and the JSON start configuration. The pipe then stays open
// as the control pipe; its end tells the runner to kill the whole group.
//
// The runner reports its own failures on standard error ("internal tool runner failed: ...",
// or the runner error line "KIVO_DESKTOP_RUNNER_ERROR\t<code>\t<message>"), and, when the host
// gave it one, also on a report pipe that the shell never inherits. The host believes only the
// report pipe, so nothing a command prints can pass for a runner failure.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.hpp"

namespace kivo::tools::shell {

inline constexpr std::string_view kRunnerFlag = "--internal-tool-runner";
inline constexpr std::string_view kRunnerErrorMarker = "KIVO_DESKTOP_RUNNER_ERROR\t";
inline constexpr uint32_t kMaxRunnerPayload = 65536;
// The runner's descriptor of the report pipe; named in its environment by the host only.
inline constexpr std::string_view kRunnerReportFdEnv = "KIVO_DESKTOP_RUNNER_REPORT_FD";
inline constexpr int kRunnerReportFd = 3;

struct ToolRunnerStartConfig {
  std::string program;
  std::vector<std::string> args;
  std::string workspace;
  std::optional<std::string> scratch_dir;
  std::optional<std::string> env_path;
};

// The first failing rule of the start configuration, or nothing.
std::expected<void, std::string> validate_runner_config(const ToolRunnerStartConfig& config);
// The whole start frame (length and compact JSON with every key, in field order).
std::expected<std::string, std::string> encode_runner_config(const ToolRunnerStartConfig& config);
// A checked configuration from a whole frame.
std::expected<ToolRunnerStartConfig, std::string> decode_runner_config(std::string_view frame);
// The payload length of a frame's first 4 bytes, when it is within 1..65536.
std::optional<uint32_t> runner_payload_length(std::string_view prefix4);

// One runner error line: "KIVO_DESKTOP_RUNNER_ERROR\t" code "\t" message "\n".
std::string runner_error_line(std::string_view code, std::string_view message);
struct RunnerError {
  std::string code;
  std::string message;
};
// The first error line in `text`: the marker anywhere, the rest of its line (without LF and a
// CR before it) split at its first tab. None without the marker or without that tab.
std::optional<RunnerError> find_runner_error(std::string_view text);

// A start failure worth retrying: would-block, or errno 11 / 35.
bool is_transient_spawn_error(int err);

// Up to 3 attempts; after a transient failure of attempt 1 or 2 it pauses 50 ms or 100 ms.
// The child, or the errno value of the last attempt.
template <class T>
std::expected<T, int> spawn_with_retries(const std::function<std::expected<T, int>()>& attempt,
                                         const std::function<void(std::chrono::milliseconds)>& pause) {
  static constexpr std::chrono::milliseconds kPauses[] = {std::chrono::milliseconds(50),
                                                          std::chrono::milliseconds(100)};
  std::expected<T, int> last = attempt();
  for (size_t n = 0; !last && n < 2 && is_transient_spawn_error(last.error()); ++n) {
    pause(kPauses[n]);
    last = attempt();
  }
  return last;
}

// How a start failure is reported: its code and "shell runner spawn failed: <os text>".
std::pair<std::string, std::string> spawn_failure(int err);

}  // namespace kivo::tools::shell
