/*
 * Hands a tool call to the interface and blocks until an answer, a stop or the deadline turns it
 * into a result. The call is registered under a fresh execution id in the shared state, announced
 * through the line sender, then waited on without holding the state lock. An answer is read member
 * by member; the other endings remove the registration and become failure results.
 */
#include "tools/plugin_tools.hpp"

#include <algorithm>

#include "outbox/notification.hpp"
#include "support/uuid.hpp"

namespace kivo::tools {

ToolsExecuteResult execute_plugin_tool(const StateHandle& state, const outbox::LineSender& out,
                                       const ToolsExecuteParams& params, std::string_view session_mode,
                                       std::stop_token wake) {
  // A plugin slot is held while the interface works; no call may hold one for ever.
  const uint64_t limit_ms = std::min(params.timeout_ms.value_or(kPluginWaitMs), kPluginWaitMs);
  const auto start = std::chrono::steady_clock::now();
  const std::string execution_id = uuid::new_v4();

  // Registered before the notification goes out, so the answer always finds its entry.
  auto wait = [&] {
    auto guard = state->lock();
    return guard->tool_calls.add_plugin_execution(execution_id, params.session_id, params.tool_call_id);
  }();

  Json notice{{"executionId", execution_id},
              {"sessionId", params.session_id},
              {"turnId", params.turn_id ? Json(*params.turn_id) : Json(nullptr)},
              {"toolCallId", params.tool_call_id},
              {"toolName", params.tool_name},
              {"args", params.args},
              {"mode", std::string(session_mode)},
              {"planSafeActions", params.plan_safe_actions ? Json(*params.plan_safe_actions) : Json(nullptr)}};
  out.push(outbox::notification_line("plugins.execute", notice));

  // Either source ends the wait; wait.aborted is checked afterwards to tell an abort from wake.
  CancelAny stop;
  stop.join(wake);
  stop.join(wait.aborted);
  // A timeoutMs of 200000 is cut to 150000 here, while 5000 stays 5000.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  const OneShotWait status = wait.answer.wait(deadline, stop.stop_token());

  if (status == OneShotWait::value) {
    Json answer = wait.answer.take().value_or(Json::object());
    ToolsExecuteResult r;
    r.duration_ms = elapsed_ms(start);
    const Json* ok = json::member(answer, "ok");
    // A missing or non-boolean "ok" counts as failure, so an empty answer ends as TOOL_FAILED with
    // null content.
    r.ok = ok && ok->is_boolean() && ok->get<bool>();
    const Json* content = json::member(answer, "content");
    r.content = content ? *content : Json(nullptr);
    if (!r.ok) {
      r.is_error = true;
      r.error_code = json::string_member(answer, "errorCode").value_or("TOOL_FAILED");
    }
    // tool_call_id is still empty here; run_pipeline fills it in.
    return r;
  }

  {
    auto guard = state->lock();
    guard->tool_calls.remove_plugin_execution(execution_id);
  }
  // A stop that came from wake alone falls through to TOOL_TIMEOUT.
  if (status == OneShotWait::stopped && wait.aborted.cancelled()) {
    return failure_result(params.tool_call_id, "TOOL_ABORTED", "tool aborted", elapsed_ms(start));
  }
  return failure_result(params.tool_call_id, "TOOL_TIMEOUT",
                        "plugin tool dispatch timed out or no desktop runner is attached", elapsed_ms(start));
}

}  // namespace kivo::tools
