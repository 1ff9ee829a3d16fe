#pragma once
// The result that refuses a tool call the budget could not admit (ToolBudget::acquire).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "tool_budget.hpp"
#include "tools/records.hpp"

namespace kivo::tools {

// HOST_OVERLOADED for a full queue or a wait that ran out, logged as "tool admission
// rejected"; `denied` false, the call's shell id when it has one.
ToolsExecuteResult overloaded_result(const ToolBudgetRefusal& refusal, std::string_view tool_call_id,
                                     std::string_view tool_name, std::string_view session_id,
                                     std::chrono::steady_clock::time_point start,
                                     const std::optional<std::string>& command_shell_id);

}  // namespace kivo::tools
