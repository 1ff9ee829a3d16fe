/*
 * Decides whether a tool call may run unasked and keeps the prompts for calls that must ask. A
 * call first goes through the automatic evaluation, which looks only at its arguments; when that
 * yields nothing, a prompt can be created, which stores the sending end of a one-shot answer and
 * hands the receiving end to the caller. An entry then leaves the map in one of two ways: a take
 * hands its sender to the remover, or expiry answers it with a denial. Creation, listing, taking
 * and expiry share the pending map and must not run concurrently.
 */
#include "tools/permissions.hpp"

#include <algorithm>

#include "plans/mode.hpp"
#include "sessions/records.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace kivo::tools {
namespace {

// Counted in characters, not bytes, and applied to each string separately, so a preview with many
// strings can be much longer.
constexpr size_t kPreviewChars = 2000;

// Grants match the exact tool name within one session; a session with no entry has none.
bool has_grant(const SessionGrants& grants, std::string_view session_id, std::string_view tool_name) {
  auto it = grants.find(std::string(session_id));
  if (it == grants.end()) return false;
  return std::find(it->second.begin(), it->second.end(), tool_name) != it->second.end();
}

bool is_file_change(std::string_view tool_name) { return tool_name == "Edit" || tool_name == "Write"; }

}  // namespace

std::string_view risk_name(Risk r) noexcept {
  switch (r) {
    case Risk::low: return "low";
    case Risk::medium: return "medium";
    case Risk::high: return "high";
  }
  return "medium";
}

std::string_view decision_name(PermissionDecision d) noexcept {
  switch (d) {
    case PermissionDecision::allow_once: return "allow-once";
    case PermissionDecision::allow_session: return "allow-session";
    case PermissionDecision::deny: return "deny";
  }
  // Reached only by a value outside the enum, which is reported as the most restrictive decision.
  return "deny";
}

PermissionDecision decision_from_text(std::optional<std::string_view> text) noexcept {
  // An empty optional compares unequal to both literals and so falls through to the denial.
  if (text == "allow-once") return PermissionDecision::allow_once;
  if (text == "allow-session") return PermissionDecision::allow_session;
  return PermissionDecision::deny;
}

bool is_plugin_tool_name(std::string_view tool_name) noexcept { return tool_name.starts_with("plugin_"); }
bool is_mcp_tool_name(std::string_view tool_name) noexcept { return tool_name.starts_with("mcp_"); }

Json PermissionRequest::to_json() const {
  Json out{{"requestId", request_id}, {"sessionId", session_id},          {"toolCallId", tool_call_id},
           {"toolName", tool_name},   {"risk", std::string(risk_name(risk))}, {"argsPreview", args_preview},
           {"reason", reason},        {"timeoutMs", timeout_ms}};
  if (command_shell_id) out["commandShellId"] = *command_shell_id;
  return out;
}

PermissionClocks PermissionClocks::system() {
  return PermissionClocks{[] { return std::chrono::steady_clock::now(); }, [] { return time::now_ms(); }};
}

// Names are tested before the declared risk, which is read only for plugin tools: an MCP tool
// stays low and Bash stays high whatever is declared. A plugin tool that declares nothing, or an
// unknown word such as "critical", is medium.
Risk PermissionManager::tool_risk_with_declared(std::string_view tool_name,
                                                const std::optional<std::string>& declared_risk) {
  if (tool_name == "Read" || tool_name == "Glob" || tool_name == "Grep" || tool_name == "ScheduledTaskList")
    return Risk::low;
  if (tool_name == "Edit" || tool_name == "Write" || tool_name == "Bash" || tool_name == "PlatformMedia" ||
      tool_name == "GenerateImages")
    return Risk::high;
  if (is_plugin_tool_name(tool_name)) {
    if (declared_risk == "high") return Risk::high;
    if (declared_risk == "low") return Risk::low;
    return Risk::medium;
  }
  if (is_mcp_tool_name(tool_name)) return Risk::low;
  return Risk::medium;
}

// The order of the rules is the policy. The contract-mode denial comes first, so neither "auto"
// nor an earlier grant can override it. For example, Read outside the workspace skips the low-risk
// rule: it is allowed once under "auto", allowed by a grant for Read, and otherwise gives none, so
// the user is asked.
std::optional<PermissionDecision> PermissionManager::evaluate_auto_with_permission_mode_and_risk_and_path(
    std::string_view session_id, std::string_view tool_name, std::string_view session_mode,
    std::string_view permission_mode, const SessionGrants& grants, const std::optional<std::string>& declared_risk,
    const std::optional<std::vector<std::string>>& plan_safe_actions, bool outside_workspace) {
  if (sessions::is_contract_mode(session_mode)) {
    // A non-empty action list only gets a plugin tool past this gate. The rules below still
    // decide, so a medium-risk plugin tool without "auto" or a grant still ends in a question.
    const bool plan_safe_plugin =
        is_plugin_tool_name(tool_name) && plan_safe_actions && !plan_safe_actions->empty();
    if (!plans::plan_mode_allows(tool_name) && !plan_safe_plugin) return PermissionDecision::deny;
  }
  // Low risk and accept-edits excuse a call only inside the workspace; outside it, only "auto" or
  // a grant does.
  if (!outside_workspace) {
    if (tool_risk_with_declared(tool_name, declared_risk) == Risk::low) return PermissionDecision::allow_once;
    if (permission_mode == "accept-edits" && is_file_change(tool_name)) return PermissionDecision::allow_once;
  }
  if (permission_mode == "auto") return PermissionDecision::allow_once;
  if (has_grant(grants, session_id, tool_name)) return PermissionDecision::allow_session;
  return std::nullopt;
}

PermissionManager::Created PermissionManager::create_request_with_risk_and_shell(
    const Json& args, std::string_view session_id, std::string_view tool_call_id, std::string_view tool_name,
    std::string_view reason, const std::optional<std::string>& declared_risk,
    const std::optional<std::string>& command_shell_id) {
  Pending p;
  p.request.request_id = uuid::new_v4();
  p.request.session_id = std::string(session_id);
  p.request.tool_call_id = std::string(tool_call_id);
  p.request.tool_name = std::string(tool_name);
  p.request.risk = tool_risk_with_declared(tool_name, declared_risk);
  p.request.args_preview = preview_value(args);
  p.request.reason = std::string(reason);
  p.request.command_shell_id = command_shell_id;
  // The sender stays with the pending entry and the receiver goes to the caller, so whoever
  // removes the entry holds the only means to answer.
  auto [sender, receiver] = make_oneshot<PermissionDecision>();
  p.answer = std::move(sender);
  p.sequence = ++sequence_;
  // Two clocks on purpose: the monotonic one decides expiry, so changing the system time can't
  // shorten or extend a prompt, while the wall clock supplies the displayed times and the sort
  // order.
  p.created = clocks_.monotonic();
  p.created_ms = clocks_.wall_ms();
  // Copied before p is moved into the map, since both the key and the returned value are needed
  // after the move.
  PermissionRequest request = p.request;
  pending_.insert_or_assign(request.request_id, std::move(p));
  return Created{std::move(request), std::move(receiver)};
}

void PermissionManager::expire_stale() {
  const Instant now = clocks_.monotonic();
  for (auto it = pending_.begin(); it != pending_.end();) {
    // Strictly greater, so a prompt exactly 120 seconds old is still live. pending_requests and
    // take_entry use the same comparison; change all three together, or a listed prompt could be
    // reported as expired when taken.
    if (now - it->second.created > kPromptLifetime) {
      // The answer goes out before the erase, which destroys the sender.
      it->second.answer.send(PermissionDecision::deny);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

Json PermissionManager::pending_requests(const std::optional<std::string>& session_id) const {
  const Instant now = clocks_.monotonic();
  std::vector<const Pending*> live;
  for (const auto& [id, p] : pending_) {
    // This method is const, so expired prompts are only hidden here; they stay in the map until
    // taken or until expire_stale runs.
    if (now - p.created > kPromptLifetime) continue;
    if (session_id && p.request.session_id != *session_id) continue;
    // The pointers refer into pending_, which nothing changes before the function returns.
    live.push_back(&p);
  }
  std::sort(live.begin(), live.end(), [](const Pending* a, const Pending* b) {
    // The sequence number settles prompts created in the same millisecond, which the unordered map
    // would otherwise return in arbitrary order.
    return std::tie(a->created_ms, a->sequence) < std::tie(b->created_ms, b->sequence);
  });
  Json out = Json::array();
  for (const Pending* p : live) {
    // Measured on the monotonic clock: a prompt created 45 seconds ago has 75000 ms left.
    // expiresAt is wall time, so the two can disagree after the system clock is changed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kPromptLifetime - (now - p->created));
    const int64_t remaining = std::max<int64_t>(0, left.count());
    Json item = p->request.to_json();
    item["createdAt"] = time::ms_to_ts(p->created_ms);
    item["expiresAt"] = time::ms_to_ts(p->created_ms + kPromptLifetime.count());
    item["remainingMs"] = static_cast<uint64_t>(remaining);
    out.push_back(std::move(item));
  }
  return out;
}

// Everything needed is moved or read out before the erase, which invalidates the iterator. An
// expired entry is only flagged, not answered: the caller holds the sender and must deal with it.
PermissionManager::Taken PermissionManager::take_entry(std::unordered_map<std::string, Pending>::iterator it) {
  Taken t{std::move(it->second.request), std::move(it->second.answer),
          clocks_.monotonic() - it->second.created > kPromptLifetime};
  pending_.erase(it);
  return t;
}

std::optional<PermissionManager::Taken> PermissionManager::take(std::string_view request_id) {
  auto it = pending_.find(std::string(request_id));
  // Also the result for an id that was already taken or expired, so a second answer to the same
  // prompt finds nothing to send through.
  if (it == pending_.end()) return std::nullopt;
  return take_entry(it);
}

std::optional<PermissionManager::Taken> PermissionManager::take_for_call(std::string_view session_id,
                                                                         std::string_view tool_call_id) {
  // The map is keyed by request id, so finding a call takes a full scan. It must return right
  // after take_entry, as the iterator is no longer valid then.
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->second.request.session_id == session_id && it->second.request.tool_call_id == tool_call_id)
      return take_entry(it);
  }
  return std::nullopt;
}

Json preview_value(const Json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.size() <= kPreviewChars) return value;  // bytes bound characters from above
    const size_t chars = unicode::char_count(s);
    if (chars <= kPreviewChars) return value;
    const size_t cut = unicode::prefix_chars(s, kPreviewChars).size();
    // A string of 2005 characters keeps its first 2000 and ends in "… (+5 chars)". The cut is a
    // byte offset on a character boundary, so no sequence is split.
    return Json(s.substr(0, cut) + "\u2026 (+" + std::to_string(chars - kPreviewChars) + " chars)");
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(preview_value(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    // Only values are shortened; keys are copied whole.
    for (const auto& [key, item] : value.items()) out[key] = preview_value(item);
    return out;
  }
  return value;
}

// The first match wins, so an Edit outside the workspace is explained by its location rather than
// as a file change. Names that match nothing, such as PlatformMedia, get the last text.
std::string_view prompt_reason(std::string_view tool_name, bool outside_workspace) noexcept {
  if (outside_workspace) return "Accesses a path outside the session workspace";
  if (is_file_change(tool_name)) return "Modifies files in your workspace";
  if (tool_name == "Bash") return "Runs a shell command in your workspace";
  if (is_mcp_tool_name(tool_name)) return "MCP server tool requires approval";
  if (is_plugin_tool_name(tool_name)) return "Plugin-provided tool requires approval";
  return "High-risk tool requires approval";
}

}  // namespace kivo::tools
