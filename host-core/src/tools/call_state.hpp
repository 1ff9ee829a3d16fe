#pragma once
// The short-lived bookkeeping that tool calls share with the requests that answer, abort or
// list them: pending permission prompts and their index by call, the session grants, the
// cancellation tokens of running Bash (and PlatformMedia, GenerateImages) calls with the
// tombstones of aborts that came first, and the plugin tool calls waiting for the interface.
//
// One value lives in AppState and is used only under the state lock; no operation waits.
// The waiting calls hold the receiving ends (a prompt's answer, a token, a plugin answer) and
// wait on them with the lock released.
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "support/cancel.hpp"
#include "support/json.hpp"
#include "support/oneshot.hpp"
#include "tools/permissions.hpp"

namespace kivo::tools {

inline constexpr std::chrono::seconds kAbortTombstoneLifetime{60};
inline constexpr size_t kMaxAbortTombstones = 1024;

class ToolCallState {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  ToolCallState() : ToolCallState(PermissionClocks::system()) {}
  explicit ToolCallState(PermissionClocks clocks) : permissions(clocks), monotonic_(std::move(clocks.monotonic)) {}

  PermissionManager permissions;
  SessionGrants session_grants;

  // --- permission prompts ---

  // Indexes a prompt under its call, so it can be withdrawn by session and tool call.
  void register_pending_permission(std::string_view request_id, std::string_view session_id,
                                   std::string_view tool_call_id);
  // Answers a pending prompt. "NOT_FOUND" when none is pending under the id;
  // "PERMISSION_TIMEOUT" (and the waiter gets deny) when it is older than 120 s.
  std::expected<void, std::string> resolve_permission(std::string_view request_id, PermissionDecision decision);
  // Withdraws the call's prompt, answered deny. True when one was pending.
  bool cancel_pending_permission(std::string_view session_id, std::string_view tool_call_id);

  // --- cancellation tokens ---

  // A new token for the call; "HOST_SHUTTING_DOWN" or "TOOL_BUSY" (a token of the same call
  // is registered). An abort that came less than 60 s before makes the token start cancelled.
  std::expected<CancelToken, std::string> register_bash_cancellation(std::string_view session_id,
                                                                     std::string_view tool_call_id,
                                                                     bool shutting_down);
  struct AbortOutcome {
    bool aborted = false;  // a token with a listener was cancelled
    bool queued = false;   // a tombstone was left for a call that has not registered yet
  };
  AbortOutcome abort_or_queue_bash(std::string_view session_id, std::string_view tool_call_id);
  void clear_bash_cancellation(std::string_view session_id, std::string_view tool_call_id);
  // Drops tombstones 60 s old or more, then the oldest beyond 1024.
  void prune_bash_abort_tombstones();

  // --- plugin tool calls waiting for the interface ---

  struct PluginWait {
    OneShotReceiver<Json> answer;
    CancelToken aborted;  // set by tools.abort for the call, or when its session is deleted
  };
  // Registers a waiting execution under its id (an entry with the same id is dropped).
  PluginWait add_plugin_execution(std::string_view execution_id, std::string_view session_id,
                                  std::string_view tool_call_id);
  // Removes the execution and hands over its sender; none when it is not pending.
  std::optional<OneShotSender<Json>> take_plugin_execution(std::string_view execution_id);
  void remove_plugin_execution(std::string_view execution_id);
  // Ends the waits of the call's executions. True when there was one.
  bool abort_plugin_executions(std::string_view session_id, std::string_view tool_call_id);

  // --- whole sessions and the host ---

  // A deleted session leaves nothing behind: its grants go, its prompts are withdrawn
  // (deny), its tokens and plugin waits are cancelled and its tombstones dropped.
  void forget_session(std::string_view session_id);
  // Shutdown: every token cancelled and dropped, every indexed prompt denied, the index and
  // the tombstones emptied, every plugin wait closed.
  void shutdown();

  size_t tombstone_count() const noexcept { return tombstones_.size(); }
  size_t plugin_execution_count() const noexcept { return plugin_executions_.size(); }

 private:
  using CallKey = std::pair<std::string, std::string>;  // (session id, tool call id)
  static CallKey key(std::string_view session_id, std::string_view tool_call_id) {
    return {std::string(session_id), std::string(tool_call_id)};
  }

  struct PluginExecution {
    OneShotSender<Json> answer;
    CancelSource abort;
    std::string session_id;
    std::string tool_call_id;
  };

  std::function<Instant()> monotonic_;
  std::unordered_map<std::string, CallKey> permission_requests_;  // request id -> call
  std::map<CallKey, CancelSource> bash_cancellations_;
  std::map<CallKey, Instant> tombstones_;
  std::unordered_map<std::string, PluginExecution> plugin_executions_;
};

}  // namespace kivo::tools
