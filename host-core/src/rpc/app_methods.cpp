// The methods that describe the host itself: handshake, version, health, the first-run
// checklist, global shortcut.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>

#include "db/kv.hpp"
#include "db/projects.hpp"
#include "db/settings.hpp"
#include "providers/repository.hpp"
#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
#include "rpc/host_info.hpp"
#include "sessions/manage.hpp"

namespace kivo::rpc {
namespace {

// The client's version: a non-negative JSON integer, its low 32 bits; anything else is 0.
uint32_t client_protocol_version(const Json& params) {
  const Json* v = json::member(params, "protocolVersion");
  if (!v) return 0;
  if (auto u = json::as_u64(*v)) return static_cast<uint32_t>(*u);
  return 0;
}

// A JSON integer, or a text of an optional sign and decimal digits, within the i64 range.
std::optional<int64_t> stored_project_id(const Json& value) {
  // The loop proves that only digits follow the optional sign, so from_chars cannot be handed a
  // second sign: "+-5" stops at the '-' and gives nothing. An empty text or a lone sign gives
  // nothing either, because no digits remain after the sign.
  if (auto n = json::as_i64(value)) return n;
  if (!value.is_string()) return std::nullopt;
  const std::string& s = value.get_ref<const std::string&>();
  size_t digits = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (digits == s.size()) return std::nullopt;
  for (size_t i = digits; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  int64_t out = 0;
  // from_chars accepts a leading '-' but not a '+', so only the plus is stepped over: "+42" is
  // parsed from "42", while "-7" is passed whole.
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(first, s.data() + s.size(), out);
  // Digits alone do not guarantee a fit: "9223372036854775808" is one past the largest int64_t, so
  // from_chars reports out of range and the id counts as absent.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

// The workspace of the last session, from the stored current project. Whatever goes wrong on
// the way leaves the workspace as it is: the handshake never fails for it.
void restore_workspace(AppState& state) {
  // Runs with the state lock already held by app_handshake, so it must not take the lock itself.
  // Each early return, like a caught Error, comes before workspace.set, so a missing row, an
  // unusable id or an empty path changes nothing.
  try {
    auto& conn = state.db->conn();
    auto stored = db::kv_get(conn, db::kAppNamespace, db::kCurrentProjectKey);
    if (!stored) return;
    auto id = stored_project_id(*stored);
    if (!id) return;
    auto path = db::project_path(conn, *id);
    if (path && !path->empty()) state.workspace.set(std::filesystem::path(*path));
  } catch (const Error&) {
  }
}

Json app_handshake(RequestContext& ctx) {
  uint32_t client = client_protocol_version(ctx.params);
  // Checked before the lock is taken, so a mismatched client leaves handshake_done and the
  // workspace untouched. A missing or non-integer version arrives here as 0 and is compared like
  // any other number.
  if (client != kProtocolVersion) {
    throw RpcFailure(1011, fmt::format("protocol mismatch: client={} host={}", client, kProtocolVersion),
                     "PROTOCOL_MISMATCH");
  }
  {
    // The flag and the workspace change under one lock, so a request whose gate waits for that
    // lock finds the workspace lookup finished once it sees the handshake done. The scope ends
    // before the reply is built, which needs no state.
    auto guard = ctx.state->lock();
    guard->handshake_done = true;
    restore_workspace(*guard);
  }
  Json caps = Json::array();
  for (auto name : kCapabilities) caps.push_back(std::string(name));
  return Json{{"capabilities", std::move(caps)}, {"protocolVersion", kProtocolVersion}, {"version", kHostVersion}};
}

Json app_get_version(RequestContext&) {
  return Json{{"name", kHostName}, {"protocolVersion", kProtocolVersion}, {"version", kHostVersion}};
}

Json app_health(RequestContext& ctx) {
  auto guard = ctx.state->lock();
  // The steady clock keeps uptime unaffected by changes to the system time. The cast below drops
  // the fraction: 1999 microseconds is reported as 1 ms.
  auto elapsed = std::chrono::steady_clock::now() - guard->started_at;
  auto uptime_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return Json{{"ok", true},
              {"protocolVersion", kProtocolVersion},
              {"toolBudget", guard->tool_budget->snapshot().to_json()},
              {"uptimeMs", uptime_ms},
              {"version", kHostVersion}};
}

Json onboarding_step(std::string_view id, std::string_view title, std::string_view action, bool done) {
  return Json{{"id", id}, {"title", title}, {"done", done}, {"action", action}};
}

Json app_get_onboarding(RequestContext& ctx) {
  auto guard = ctx.state->lock();
  auto& conn = guard->db->conn();
  return map_errors([&] {
    const auto settings = db::get_setting(conn, db::kAppSettingsKey);
    // Checklist counts as not dismissed when the setting is absent or holds no usable flag.
    const bool dismissed = settings && json::bool_member(*settings, "onboardingDismissed").value_or(false);
    const auto listed = providers::list_providers(conn, *guard->secrets, true);
    const bool any_provider = !listed.empty();
    // One provider with a secret completes the step, even if others in the list have none.
    const bool any_secret = std::ranges::any_of(listed, [](const auto& p) { return p.has_secret; });
    const bool workspace_set = guard->workspace.get().has_value();
    const bool any_session = sessions::session_count(conn) > 0;
    const bool any_plugin = !guard->plugins->entries().empty();
    Json steps = Json::array({
        onboarding_step("provider", "Add a model provider", "settings.providers", any_provider),
        onboarding_step("secret", "Save your API key", "settings.providers", any_secret),
        onboarding_step("project", "Open a project folder", "project.open", workspace_set),
        onboarding_step("prompt", "Send your first prompt", "chat.focus", any_session),
        onboarding_step("plugin", "Load a development plugin (optional)", "plugins.open", any_plugin),
    });
    // The project and plugin steps are listed but do not keep the checklist open. With a provider,
    // a secret and one session it is hidden even if no folder is set; with no session yet it
    // shows, unless dismissed.
    const bool show = !dismissed && (!any_provider || !any_secret || !any_session);
    return Json{{"showChecklist", show}, {"steps", std::move(steps)}};
  });
}

// The host registers no global shortcut; the binding is read and ignored.
Json keyboard_set_global_shortcut(RequestContext&) { return Json{{"enabled", false}}; }

}  // namespace

void register_app_methods(MethodTable& t) {
  // handle_request compares against this exact name to let the handshake past its gate. Renaming
  // it here alone would make the handshake itself require a finished handshake.
  t.add("app.handshake", app_handshake);
  t.add("app.getVersion", app_get_version);
  t.add("app.health", app_health);
  t.add("app.getOnboarding", app_get_onboarding);
  t.add("keyboard.setGlobalShortcut", keyboard_set_global_shortcut);
}

}  // namespace kivo::rpc
