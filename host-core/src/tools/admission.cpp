/*
 * Turns a budget refusal into a logged warning and a failed tool result, with the elapsed time
 * measured from `start`.
 */
#include "tools/admission.hpp"

#include "support/logging.hpp"

namespace kivo::tools {
namespace {
constexpr std::string_view kTarget = "kivo_desktop_host_core::rpc";
}  // namespace

ToolsExecuteResult overloaded_result(const ToolBudgetRefusal& refusal, std::string_view tool_call_id,
                                     std::string_view tool_name, std::string_view session_id,
                                     std::chrono::steady_clock::time_point start,
                                     const std::optional<std::string>& command_shell_id) {
  log::warn(kTarget, "tool admission rejected",
            {{"tool", tool_name}, {"session_id", session_id}, {"error_code", ToolBudgetRefusal::kCode}});
  // The code is the same for all three kinds of refusal, a stopped wait included; only the message
  // tells them apart.
  return failure_result(tool_call_id, ToolBudgetRefusal::kCode, refusal.message(), elapsed_ms(start), false,
                        command_shell_id);
}

}  // namespace kivo::tools
