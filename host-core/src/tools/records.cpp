/*
 * Turns the JSON of a tool request into typed parameters, and the outcome of a tool into the
 * result that goes back as JSON. Requests pass through one shared table of member names and
 * fields. Results are built either from a bare code and message or from a built-in tool's outcome,
 * where Bash exit codes and directory reads get special treatment; both kinds are then serialized
 * the same way.
 */
#include "tools/records.hpp"

#include "support/record_reader.hpp"

namespace kivo::tools {
namespace {

const record::Record<ToolsExecuteParams>& params_shape() {
  using P = ToolsExecuteParams;
  // Built on the first call and reused after that; each entry ties a JSON member name to the field
  // it fills.
  static const record::Record<P> shape("ToolsExecuteParams",
                                       {
                                           record::text<&P::session_id>("sessionId"),
                                           record::optional_text<&P::turn_id>("turnId"),
                                           record::text<&P::tool_call_id>("toolCallId"),
                                           record::text<&P::tool_name>("toolName"),
                                           record::any<&P::args>("args"),
                                           record::text<&P::mode>("mode"),
                                           record::optional_text<&P::declared_risk>("declaredRisk"),
                                           record::optional_text<&P::permission_scope>("permissionScope"),
                                           record::optional_text<&P::expected_command_shell_id>(
                                               "expectedCommandShellId"),
                                           record::optional_text<&P::expected_command_shell_dialect>(
                                               "expectedCommandShellDialect"),
                                           record::optional_uint64<&P::timeout_ms>("timeoutMs"),
                                           record::optional_text_list<&P::plan_safe_actions>("planSafeActions"),
                                       });
  return shape;
}

// Bash failed when its exit code is null, a fraction (even 0.0) or an integer other than 0.
bool bash_exit_failed(const Json& value) {
  const Json* code = json::member(value, "exitCode");
  if (!code) return false;
  if (code->is_null() || code->is_number_float()) return true;
  // Unsigned and signed integers are stored differently, so each is compared in its own type: 0
  // passes, 1 and -1 fail. An exit code of another type, such as a string, does not count as a
  // failure.
  if (code->is_number_integer()) return !(code->is_number_unsigned() ? code->get<uint64_t>() == 0 : code->get<int64_t>() == 0);
  return false;
}

}  // namespace

std::expected<ToolsExecuteParams, std::string> read_execute_params(Json params) {
  return params_shape().from_value(std::move(params));
}

Json ToolsExecuteResult::to_json() const {
  Json out{{"toolCallId", tool_call_id}, {"ok", ok}, {"content", content}, {"durationMs", duration_ms}};
  // The optionals are tested for presence, not value: a `denied` of false is still written, and an
  // unset one leaves its key out.
  if (is_error) out["isError"] = *is_error;
  if (denied) out["denied"] = *denied;
  if (error_code) out["errorCode"] = *error_code;
  if (command_shell_id) out["commandShellId"] = *command_shell_id;
  return out;
}

// The code goes both into the content and into error_code, so the two agree.
ToolsExecuteResult failure_result(std::string_view tool_call_id, std::string_view code, std::string_view message,
                                  uint64_t duration_ms, std::optional<bool> denied,
                                  std::optional<std::string> command_shell_id) {
  ToolsExecuteResult r;
  r.tool_call_id = std::string(tool_call_id);
  r.ok = false;
  r.is_error = true;
  r.content = Json{{"error", std::string(message)}, {"code", std::string(code)}};
  r.duration_ms = duration_ms;
  r.denied = denied;
  r.error_code = std::string(code);
  r.command_shell_id = std::move(command_shell_id);
  return r;
}

// Leaves tool_call_id empty for the caller to set.
ToolsExecuteResult builtin_result(std::string_view tool_name, ToolOutcome outcome, const Json& args,
                                  uint64_t duration_ms, std::optional<std::string> command_shell_id) {
  ToolsExecuteResult r;
  r.duration_ms = duration_ms;
  r.command_shell_id = std::move(command_shell_id);
  if (outcome) {
    r.content = std::move(*outcome);
    r.ok = true;
    // The command ran but failed: with exit code 1 the content, including its output, is kept and
    // only the status turns into TOOL_FAILED.
    if (tool_name == "Bash" && bash_exit_failed(r.content)) {
      r.ok = false;
      r.is_error = true;
      r.error_code = "TOOL_FAILED";
    }
    return r;
  }
  ToolError& e = outcome.error();
  // Reading a directory is reported as INVALID_ARGUMENT, with a Glob call over the same path
  // suggested below.
  const bool directory = e.code == "READ_PATH_IS_DIRECTORY";
  const std::string code = directory ? std::string("INVALID_ARGUMENT") : e.code;
  Json content{{"error", e.message}, {"code", code}};
  if (e.extra.is_object()) {
    for (auto& [key, value] : e.extra.items()) {
      // Extra members may add detail but cannot replace the code and message set above.
      if (key != "code" && key != "error") content[key] = value;
    }
  }
  if (directory) {
    auto path = json::string_member(args, "path");
    content["suggestedTool"] = "Glob";
    content["suggestedArgs"] = Json{{"path", path.value_or("")}, {"pattern", "**/*"}};
  }
  r.ok = false;
  r.is_error = true;
  // Set on every failed outcome, so a plain tool failure carries an explicit false.
  r.denied = code == "PATH_OUTSIDE_WORKSPACE" || code == "TOOL_DENIED";
  r.error_code = code;
  r.content = std::move(content);
  return r;
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  // The cast drops the fraction: 1999 microseconds give 1.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace kivo::tools
