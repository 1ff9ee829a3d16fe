#pragma once
// The permission manager: the risk of a tool, the automatic decision whether a call may run
// without asking, and the prompts that ask the user.
//
// A prompt lives 120 seconds. It is held here with the sending end of its one-shot answer;
// whoever removes the entry answers through that sender exactly once (or drops it, which the
// waiting call reads as a denial). The manager does no I/O and no waiting, and is used only
// under the state lock. The clocks are injectable so expiry can be tested without waiting.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/json.hpp"
#include "support/oneshot.hpp"

namespace kivo::tools {

enum class Risk { low, medium, high };
std::string_view risk_name(Risk r) noexcept;

enum class PermissionDecision { allow_once, allow_session, deny };
std::string_view decision_name(PermissionDecision d) noexcept;
// "allow-once" and "allow-session" exactly; anything else (or nothing) is a denial.
PermissionDecision decision_from_text(std::optional<std::string_view> text) noexcept;

inline constexpr std::chrono::milliseconds kPromptLifetime{120'000};

// Session id -> the tool names the user allowed for the rest of that session, in the order
// granted (a name may repeat).
using SessionGrants = std::unordered_map<std::string, std::vector<std::string>>;

struct PermissionRequest {
  std::string request_id;
  std::string session_id;
  std::string tool_call_id;
  std::string tool_name;
  Risk risk = Risk::medium;
  Json args_preview;
  std::string reason;
  uint64_t timeout_ms = kPromptLifetime.count();
  std::optional<std::string> command_shell_id;

  // The params of "permissions.request"; "commandShellId" left out when absent.
  Json to_json() const;
};

struct PermissionClocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<int64_t()> wall_ms;
  // The real clocks.
  static PermissionClocks system();
};

class PermissionManager {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  PermissionManager() : PermissionManager(PermissionClocks::system()) {}
  explicit PermissionManager(PermissionClocks clocks) : clocks_(std::move(clocks)) {}

  static Risk tool_risk_with_declared(std::string_view tool_name, const std::optional<std::string>& declared_risk);

  // allow-once, allow-session or deny; none when the user must be asked. Pure.
  static std::optional<PermissionDecision> evaluate_auto_with_permission_mode_and_risk_and_path(
      std::string_view session_id, std::string_view tool_name, std::string_view session_mode,
      std::string_view permission_mode, const SessionGrants& grants, const std::optional<std::string>& declared_risk,
      const std::optional<std::vector<std::string>>& plan_safe_actions, bool outside_workspace);

  struct Created {
    PermissionRequest request;
    OneShotReceiver<PermissionDecision> answer;
  };
  // Stores a new pending prompt and returns it with the receiving end of its answer.
  Created create_request_with_risk_and_shell(const Json& args, std::string_view session_id,
                                             std::string_view tool_call_id, std::string_view tool_name,
                                             std::string_view reason, const std::optional<std::string>& declared_risk,
                                             const std::optional<std::string>& command_shell_id);

  // Removes every prompt older than the lifetime and answers it deny.
  void expire_stale();

  // The prompts at most 120 s old, of one session or of all, oldest first, as JSON
  // PendingPermission objects (the request's keys plus createdAt, expiresAt, remainingMs).
  Json pending_requests(const std::optional<std::string>& session_id) const;

  // A removed prompt, with what its remover needs to answer it.
  struct Taken {
    PermissionRequest request;
    OneShotSender<PermissionDecision> answer;
    bool expired = false;  // older than the lifetime at removal
  };
  std::optional<Taken> take(std::string_view request_id);
  // The first pending prompt of the call (the map's own order), removed.
  std::optional<Taken> take_for_call(std::string_view session_id, std::string_view tool_call_id);

  size_t size() const noexcept { return pending_.size(); }

 private:
  struct Pending {
    PermissionRequest request;
    OneShotSender<PermissionDecision> answer;
    Instant created;
    int64_t created_ms = 0;
    uint64_t sequence = 0;
  };
  Taken take_entry(std::unordered_map<std::string, Pending>::iterator it);

  PermissionClocks clocks_;
  std::unordered_map<std::string, Pending> pending_;
  uint64_t sequence_ = 0;
};

// The argument preview of a prompt: strings over 2000 characters become their first 2000
// followed by "… (+N chars)", at any depth; other values are kept.
Json preview_value(const Json& value);

// The "reason" shown in a prompt.
std::string_view prompt_reason(std::string_view tool_name, bool outside_workspace) noexcept;

bool is_plugin_tool_name(std::string_view tool_name) noexcept;  // "plugin_…"
bool is_mcp_tool_name(std::string_view tool_name) noexcept;     // "mcp_…"

}  // namespace kivo::tools
