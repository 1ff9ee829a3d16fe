#pragma once
// The command-shell check of Bash calls and its failed results.
//
// A Bash call names the shell it expects (id and dialect); when the shell in effect differs,
// or none is usable, the call is answered with a failed tool result, not an RPC error. The
// check runs twice per call: before anything else, and again right before the shell starts.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tools/records.hpp"
#include "tools/shell.hpp"

namespace kivo {
struct AppState;
}

namespace kivo::tools {

// The catalogue for the app setting "defaultCommandShell" (a non-string counts as unset).
// Under the state lock; an unreadable setting throws its kivo::Error.
shell::ShellCatalog command_shell_catalog(AppState& state);

ToolsExecuteResult shell_failure_result(const ToolsExecuteParams& params, std::string_view code,
                                        std::string_view message, const std::optional<std::string>& shell_id,
                                        std::chrono::steady_clock::time_point start);

ToolsExecuteResult shell_changed_result(const ToolsExecuteParams& params, std::string_view expected_id,
                                        const std::optional<std::string>& expected_dialect,
                                        std::string_view effective_id, std::string_view effective_dialect,
                                        std::chrono::steady_clock::time_point start);

// The shell the call may run in (its effective id), or the failed result to answer.
std::expected<std::string, ToolsExecuteResult> check_command_shell(const ToolsExecuteParams& params,
                                                                   const shell::ShellCatalog& catalog,
                                                                   std::chrono::steady_clock::time_point start);

}  // namespace kivo::tools
