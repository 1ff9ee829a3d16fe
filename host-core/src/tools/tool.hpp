#pragma once
// The contract between the tool-call pipeline and the built-in tools.
//
// A built-in tool is one function in the table of tools/builtin_tools.cpp. The pipeline calls
// it after the permission stage, the tool budget and (Write, Edit) the review snapshot, with
// the state lock released, on the request's own thread; the tool may block (files, a child
// process) for as long as it needs. It answers its result value or a ToolError; the pipeline
// turns either into the `tools.execute` result (tools/records.hpp), writes the audit record
// and, for a successful Write or Edit, the artifact.
//
// The scheduled-task tools are the exception: they run with the state lock held and build
// their own result, so they get the locked state and the call's parameters instead.
//
// A name the table does not hold is answered TOOL_NOT_FOUND "unknown tool: <name>", after
// the permission stage like any other call.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/cancel.hpp"
#include "support/json.hpp"
#include "tools/records.hpp"

namespace kivo {
struct AppState;
namespace outbox {
class LineSender;
}
namespace tools::hashline {
class HashlineStore;
}
}  // namespace kivo

namespace kivo::tools {

// The session's line-tag record, given to Read, Grep, Write and Edit when the host has a
// store: what the session was shown of each file, for the provenance check of later edits.
struct HashlineContext {
  std::string session_id;
  std::shared_ptr<hashline::HashlineStore> store;
};

// Everything one call of a built-in tool gets. Valid for the duration of the call only.
struct ToolContext {
  std::string_view tool_name{};
  const Json& args;  // the tool's input as the model gave it (any JSON value, null included)
  std::string_view session_id{};
  std::string_view tool_call_id{};
  std::optional<std::string_view> turn_id{};

  // The folder relative paths are resolved in; absent when no workspace applies (tools then
  // fail with require_workspace's WORKSPACE_REQUIRED, tools/helpers.hpp).
  std::optional<std::filesystem::path> workspace_root{};
  // The session's scratch folder (data_dir/scratch/<session id>); absent when the session id
  // cannot name one. For Write, Edit and Bash the pipeline has created it (0700) already.
  std::optional<std::filesystem::path> scratch_dir{};
  // The permission stage allowed this call to reach outside the workspace.
  bool external_path_allowed = false;
  // Read, Grep, Write and Edit only, and only when the host has a line-tag store.
  std::optional<HashlineContext> hashline{};

  // Bash: the time limit (the call's timeoutMs, 60000 when absent). Other tools: timeoutMs
  // as the call gave it.
  std::optional<uint64_t> timeout_ms{};
  // Bash: the command shell that passed the shell check (its id, e.g. "bash"). Empty else.
  std::string command_shell_id{};
  // Bash, PlatformMedia, GenerateImages: turns true when the call is aborted (tools.abort, a
  // deleted session, the host shutting down). A default token for every other tool. Wait on
  // it with cancel.stop_token() (std::condition_variable_any, std::stop_callback).
  CancelToken cancel{};
  // The host's outgoing line queue, for notifications the tool streams ("tools.output").
  // Null when there is none. Push whole lines built with outbox::notification_line.
  const outbox::LineSender* outgoing = nullptr;
};

using BuiltinRun = ToolOutcome (*)(const ToolContext&);
using LockedRun = ToolsExecuteResult (*)(AppState&, const ToolsExecuteParams&);

struct BuiltinTool {
  std::string_view name;
  // Exactly one of the two is set.
  BuiltinRun run = nullptr;          // runs with the state lock released
  LockedRun run_locked = nullptr;    // runs with the state lock held (scheduled-task tools)
};

// The registered tools. A name appears at most once.
std::span<const BuiltinTool> builtin_tools();
// The entry of `name` (exact, case-sensitive), or nullptr.
const BuiltinTool* find_builtin_tool(std::string_view name);

}  // namespace kivo::tools
