#pragma once
// The Bash tool: one command in the user's shell, inside the workspace, through a runner.
//
// Each call has a runner of its own: the host's own executable in runner mode, the leader of a
// new process group, to which the call hands its start frame (tools/shell/runner_protocol.hpp).
// The runner is started ahead, while the call before runs (or by the call itself when there is
// none to take): one waiting runner per host process, which ends with it. The shell writes
// straight into the pipes the call reads; its output is captured for the result and streamed
// as "tools.output" while it runs. A time limit, an abort or the host's shutdown closes the
// control pipe and kills the whole group, and the call returns only once the runner is reaped.
//
// Runner failures arrive on a report pipe only the runner can write: a command that prints
// the runner's error marker gets its own output back, and a runner that could not start the
// shell (workspace gone, spawn refused) fails the call with TOOL_FAILED, not as exit code 1.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "support/cancel.hpp"
#include "support/json.hpp"
#include "tools/records.hpp"
#include "tools/tool.hpp"

namespace kivo::tools::shell {

inline constexpr uint64_t kBashDefaultTimeoutMs = 60'000;
inline constexpr size_t kBashModelMaxBytes = 98304;
inline constexpr size_t kBashModelMaxLines = 4000;

struct BashExecutionOptions {
  std::optional<uint64_t> timeout_ms;  // absent: 60000
  std::string session_id;
  std::string tool_call_id;
  std::string command_shell_id;
  CancelToken cancel;                         // a default token never fires
  const outbox::LineSender* outgoing = nullptr;  // none: no notification is sent

  // A call outside any session: ids "local", no abort, no notifications.
  static BashExecutionOptions local(std::string command_shell_id, std::optional<uint64_t> timeout_ms);
};

// INVALID_ARGUMENT unless 1000..=21600000 (0 and values past 2^31-1 get their own message).
std::expected<void, ToolError> validate_bash_timeout_ms(uint64_t timeout_ms);

// The result object {"commandShellId","exitCode","stderr","stdout","truncated"}, or the failure.
ToolOutcome tool_bash(BashExecutionOptions options, const Json& args,
                      const std::optional<std::filesystem::path>& workspace,
                      const std::optional<std::filesystem::path>& scratch_dir);

// The entry of the built-in table.
ToolOutcome bash_tool(const ToolContext& ctx);

}  // namespace kivo::tools::shell
