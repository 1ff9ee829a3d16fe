#pragma once
// Plugin ("plugin_…") and MCP ("mcp_…") tools: the interface runs them. The call is sent as
// "plugins.execute" and waits for plugins.resolveExecution, at most the call's timeoutMs
// (150 s when absent, and never longer), ending early when the call is aborted.
#include <stop_token>
#include <string_view>

#include "outbox/line_queue.hpp"
#include "state.hpp"
#include "tools/records.hpp"

namespace kivo::tools {

inline constexpr uint64_t kPluginWaitMs = 150'000;

// Never fails: no answer in time, a closed channel (shutdown) and an abort are results.
// `wake` ends the wait (the host's shutdown); `session_mode` is the session's stored mode.
ToolsExecuteResult execute_plugin_tool(const StateHandle& state, const outbox::LineSender& out,
                                       const ToolsExecuteParams& params, std::string_view session_mode,
                                       std::stop_token wake);

}  // namespace kivo::tools
