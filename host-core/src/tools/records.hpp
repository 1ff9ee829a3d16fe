#pragma once
// The records that cross the boundary of one tool call: the parameters of `tools.execute`,
// its result, and the failure value of a built-in tool.
//
// A failing tool never becomes a JSON-RPC error: the answer is a normal result whose `ok` is
// false and whose `errorCode` names the failure. JSON-RPC errors are kept for requests that
// cannot be read, name no session, or meet a failure of the host itself.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace kivo::tools {

struct ToolsExecuteParams {
  std::string session_id;
  std::optional<std::string> turn_id;
  std::string tool_call_id;
  std::string tool_name;
  Json args;  // null is a value
  std::string mode;  // required, never consulted: the session's stored mode decides
  std::optional<std::string> declared_risk;
  std::optional<std::string> permission_scope;
  std::optional<std::string> expected_command_shell_id;
  std::optional<std::string> expected_command_shell_dialect;
  std::optional<uint64_t> timeout_ms;
  std::optional<std::vector<std::string>> plan_safe_actions;
};

// From the request's params: an object by key, or an array of exactly twelve elements in the
// order above. The error is the record reader's text ("missing field `toolCallId`").
std::expected<ToolsExecuteParams, std::string> read_execute_params(Json params);

struct ToolsExecuteResult {
  std::string tool_call_id;
  bool ok = false;
  std::optional<bool> is_error;
  Json content;
  uint64_t duration_ms = 0;
  std::optional<bool> denied;
  std::optional<std::string> error_code;
  std::optional<std::string> command_shell_id;

  // Optional members are left out when absent.
  Json to_json() const;
};

// How a built-in tool reports failure: an upper-case code, a message that tells the model
// what to do next, and extra members for the failure content (empty unless set).
struct ToolError {
  std::string code;
  std::string message;
  Json extra = Json::object();

  ToolError(std::string code_, std::string message_) : code(std::move(code_)), message(std::move(message_)) {}
  // Replaces `extra`.
  ToolError with_extra(Json details) && {
    extra = std::move(details);
    return std::move(*this);
  }
};

// The outcome of a built-in tool: its result value, or its failure.
using ToolOutcome = std::expected<Json, ToolError>;

// A failed result the pipeline builds itself: ok false, isError true, content
// {"error": message, "code": code}. `denied` and the shell id are left as given.
ToolsExecuteResult failure_result(std::string_view tool_call_id, std::string_view code, std::string_view message,
                                  uint64_t duration_ms, std::optional<bool> denied = std::nullopt,
                                  std::optional<std::string> command_shell_id = std::nullopt);

// A built-in tool's value or failure as a result (the mapping of the tool-call pipeline):
// Bash fails with TOOL_FAILED on a non-zero, null or fractional "exitCode"; a Read of a
// directory reaches the model as INVALID_ARGUMENT with a Glob suggestion; PATH_OUTSIDE_WORKSPACE
// and TOOL_DENIED are refusals (`denied` true). `command_shell_id` is Bash's shell.
ToolsExecuteResult builtin_result(std::string_view tool_name, ToolOutcome outcome, const Json& args,
                                  uint64_t duration_ms, std::optional<std::string> command_shell_id);

// Whole milliseconds since `start`.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace kivo::tools
