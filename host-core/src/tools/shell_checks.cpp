/*
 * Decides whether a Bash call may run in the shell now in effect, and builds the failed tool
 * result when it may not. The catalogue is derived from the stored setting, and
 * check_command_shell compares its effective shell with the id and dialect the call expects. Each
 * refusal ends in shell_failure_result, so they share one layout and one way of measuring elapsed
 * time.
 */
#include "tools/shell_checks.hpp"

#include "db/settings.hpp"
#include "state.hpp"

namespace kivo::tools {

shell::ShellCatalog command_shell_catalog(AppState& state) {
  const std::optional<Json> settings = db::get_setting(state.db->conn(), db::kAppSettingsKey);
  std::optional<std::string> configured;
  if (settings) configured = json::string_member(*settings, "defaultCommandShell");
  // The view borrows from the local string, which lives until this function returns.
  return shell::catalog(configured ? std::optional<std::string_view>(*configured) : std::nullopt);
}

ToolsExecuteResult shell_failure_result(const ToolsExecuteParams& params, std::string_view code,
                                        std::string_view message, const std::optional<std::string>& shell_id,
                                        std::chrono::steady_clock::time_point start) {
  ToolsExecuteResult r = failure_result(params.tool_call_id, code, message, elapsed_ms(start), std::nullopt, shell_id);
  // The key is added only when an id is known; with no usable shell and none configured it stays
  // out of the content.
  if (shell_id) r.content["commandShellId"] = *shell_id;
  return r;
}

ToolsExecuteResult shell_changed_result(const ToolsExecuteParams& params, std::string_view expected_id,
                                        const std::optional<std::string>& expected_dialect,
                                        std::string_view effective_id, std::string_view effective_dialect,
                                        std::chrono::steady_clock::time_point start) {
  const std::string message = "command shell changed: expected '" + std::string(expected_id) +
                              "', current effective shell is '" + std::string(effective_id) + "'";
  ToolsExecuteResult r = shell_failure_result(params, "COMMAND_SHELL_CHANGED", message, std::string(effective_id), start);
  // These keys are added on top of the common failure content, where commandShellId already holds
  // the effective id.
  r.content["expectedCommandShellId"] = std::string(expected_id);
  r.content["commandShellDialect"] = std::string(effective_dialect);
  if (expected_dialect) r.content["expectedCommandShellDialect"] = *expected_dialect;
  return r;
}

std::expected<std::string, ToolsExecuteResult> check_command_shell(const ToolsExecuteParams& params,
                                                                   const shell::ShellCatalog& catalog,
                                                                   std::chrono::steady_clock::time_point start) {
  // Must come first, since the code below dereferences the effective shell. The configured id is
  // reported here because there is no effective one.
  if (!catalog.effective) {
    return std::unexpected(
        shell_failure_result(params, "SHELL_NOT_FOUND", shell::kNoUsableShell, catalog.configured_id, start));
  }
  const shell::ShellOption& effective = *catalog.effective;
  if (!params.expected_command_shell_id) {
    return std::unexpected(shell_failure_result(params, "COMMAND_SHELL_CHANGED",
                                                "expectedCommandShellId is required for Bash execution",
                                                effective.id, start));
  }
  // Both parts must match. An absent expected dialect compares unequal to any string, so a call
  // giving only the right id is still refused, and its result then lacks
  // expectedCommandShellDialect.
  if (params.expected_command_shell_dialect != effective.dialect ||
      *params.expected_command_shell_id != effective.id) {
    return std::unexpected(shell_changed_result(params, *params.expected_command_shell_id,
                                                params.expected_command_shell_dialect, effective.id,
                                                effective.dialect, start));
  }
  return effective.id;
}

}  // namespace kivo::tools
