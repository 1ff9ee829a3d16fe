/*
 * Keeps track of tool calls that wait for something: a permission answer, a running bash command
 * or a plugin's reply. Bash and plugin calls get a cancel token when they register, and later
 * methods answer or cancel through the stored counterpart. Entries are found by request or
 * execution id, or by session and call id, so that one call or a whole session can be stopped.
 * None of the methods here takes a lock, so callers have to serialise them.
 */
#include "tools/call_state.hpp"

#include <algorithm>

namespace kivo::tools {

void ToolCallState::register_pending_permission(std::string_view request_id, std::string_view session_id,
                                                std::string_view tool_call_id) {
  // A second index beside `permissions`, which lets a request be found by its session and call;
  // the two have to be cleared together.
  permission_requests_.insert_or_assign(std::string(request_id), key(session_id, tool_call_id));
}

std::expected<void, std::string> ToolCallState::resolve_permission(std::string_view request_id,
                                                                   PermissionDecision decision) {
  auto taken = permissions.take(request_id);
  permission_requests_.erase(std::string(request_id));
  if (!taken) return std::unexpected(std::string("NOT_FOUND"));
  // The waiting call is still answered, with a denial whatever the decision was, while the caller
  // learns that it came too late.
  if (taken->expired) {
    taken->answer.send(PermissionDecision::deny);
    return std::unexpected(std::string("PERMISSION_TIMEOUT"));
  }
  taken->answer.send(decision);
  return {};
}

bool ToolCallState::cancel_pending_permission(std::string_view session_id, std::string_view tool_call_id) {
  if (permission_requests_.empty()) return false;
  auto it = std::find_if(permission_requests_.begin(), permission_requests_.end(), [&](const auto& entry) {
    return entry.second.first == session_id && entry.second.second == tool_call_id;
  });
  if (it == permission_requests_.end()) return false;
  permission_requests_.erase(it);
  auto taken = permissions.take_for_call(session_id, tool_call_id);
  if (!taken) return false;
  taken->answer.send(PermissionDecision::deny);
  return true;
}

std::expected<CancelToken, std::string> ToolCallState::register_bash_cancellation(std::string_view session_id,
                                                                                  std::string_view tool_call_id,
                                                                                  bool shutting_down) {
  if (shutting_down) return std::unexpected(std::string("HOST_SHUTTING_DOWN"));
  prune_bash_abort_tombstones();
  CallKey k = key(session_id, tool_call_id);
  // Checked before the tombstone is consumed, so a refused duplicate leaves a queued abort in
  // place.
  if (bash_cancellations_.contains(k)) return std::unexpected(std::string("TOOL_BUSY"));
  const bool aborted_early = tombstones_.erase(k) > 0;
  CancelSource& source = bash_cancellations_[std::move(k)];
  // The abort arrived before the command was registered, so the token is handed out already
  // cancelled.
  if (aborted_early) source.cancel();
  return source.token();
}

ToolCallState::AbortOutcome ToolCallState::abort_or_queue_bash(std::string_view session_id,
                                                               std::string_view tool_call_id) {
  prune_bash_abort_tombstones();
  CallKey k = key(session_id, tool_call_id);
  // A source nobody listens to counts as not running; the abort is then stored as a tombstone for
  // the next registration of the same call.
  if (auto it = bash_cancellations_.find(k); it != bash_cancellations_.end() && it->second.has_listeners()) {
    it->second.cancel();
    return {true, false};
  }
  tombstones_.insert_or_assign(std::move(k), monotonic_());
  return {false, true};
}

void ToolCallState::clear_bash_cancellation(std::string_view session_id, std::string_view tool_call_id) {
  CallKey k = key(session_id, tool_call_id);
  bash_cancellations_.erase(k);
  tombstones_.erase(k);
}

void ToolCallState::prune_bash_abort_tombstones() {
  if (tombstones_.empty()) return;
  const Instant now = monotonic_();
  std::erase_if(tombstones_, [&](const auto& entry) { return now - entry.second >= kAbortTombstoneLifetime; });
  // abort_or_queue_bash prunes before it inserts, so the map can hold one entry above the cap
  // until the next prune drops the oldest.
  while (tombstones_.size() > kMaxAbortTombstones) {
    auto oldest = std::min_element(tombstones_.begin(), tombstones_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    tombstones_.erase(oldest);
  }
}

ToolCallState::PluginWait ToolCallState::add_plugin_execution(std::string_view execution_id,
                                                              std::string_view session_id,
                                                              std::string_view tool_call_id) {
  auto [sender, receiver] = make_oneshot<Json>();
  PluginExecution e{std::move(sender), CancelSource{}, std::string(session_id), std::string(tool_call_id)};
  auto& stored = plugin_executions_.insert_or_assign(std::string(execution_id), std::move(e)).first->second;
  return PluginWait{std::move(receiver), stored.abort.token()};
}

std::optional<OneShotSender<Json>> ToolCallState::take_plugin_execution(std::string_view execution_id) {
  auto it = plugin_executions_.find(std::string(execution_id));
  if (it == plugin_executions_.end()) return std::nullopt;
  // Moved out before the erase destroys the entry; a second take for the same id finds nothing, so
  // one registration yields its sender at most once.
  OneShotSender<Json> sender = std::move(it->second.answer);
  plugin_executions_.erase(it);
  return sender;
}

void ToolCallState::remove_plugin_execution(std::string_view execution_id) {
  plugin_executions_.erase(std::string(execution_id));
}

bool ToolCallState::abort_plugin_executions(std::string_view session_id, std::string_view tool_call_id) {
  bool found = false;
  for (auto& [id, e] : plugin_executions_) {
    if (e.session_id == session_id && e.tool_call_id == tool_call_id) {
      // The entry stays in the map; dropping it is left to take_plugin_execution or
      // remove_plugin_execution.
      e.abort.cancel();
      found = true;
    }
  }
  return found;
}

void ToolCallState::forget_session(std::string_view session_id) {
  session_grants.erase(std::string(session_id));
  for (auto it = permission_requests_.begin(); it != permission_requests_.end();) {
    if (it->second.first != session_id) {
      ++it;
      continue;
    }
    // Uses the key stored in the entry, so it must run before the erase below.
    if (auto taken = permissions.take(it->first)) taken->answer.send(PermissionDecision::deny);
    it = permission_requests_.erase(it);
  }
  for (auto& [k, source] : bash_cancellations_) {
    // Cancelled but not erased, unlike in shutdown(): the entry keeps the call busy for
    // register_bash_cancellation until clear_bash_cancellation removes it.
    if (k.first == session_id) source.cancel();
  }
  std::erase_if(tombstones_, [&](const auto& entry) { return entry.first.first == session_id; });
  for (auto& [id, e] : plugin_executions_) {
    if (e.session_id == session_id) e.abort.cancel();
  }
}

void ToolCallState::shutdown() {
  for (auto& [k, source] : bash_cancellations_) source.cancel();
  bash_cancellations_.clear();
  for (const auto& [request_id, call] : permission_requests_) {
    if (auto taken = permissions.take(request_id)) taken->answer.send(PermissionDecision::deny);
  }
  permission_requests_.clear();
  tombstones_.clear();
  plugin_executions_.clear();
}

}  // namespace kivo::tools
