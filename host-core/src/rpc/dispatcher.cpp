/*
 * Holds the table from method names to handlers and runs one request through it. handle_request
 * first checks that the handshake is done and the host is not shutting down, then looks up the
 * handler and calls it with a RequestContext. Handlers return JSON or throw, and the two known
 * exception types become the error half of the result. The shared table is filled once by the
 * register functions of each method family.
 */
#include "rpc/dispatcher.hpp"

#include <algorithm>

#include "outbox/notification.hpp"
#include "rpc/config_sync_rpc.hpp"
#include "rpc/errors.hpp"

namespace kivo::rpc {

void MethodTable::add(std::string_view name, Handler handler) { handlers_.emplace(name, handler); }

void MethodTable::add_prefix(std::string_view prefix, Handler handler, MethodNames served) {
  prefixes_.push_back(Prefix{prefix, handler, served});
}

// An exact name wins over a prefix, so one method of a family can have its own handler. Prefixes
// are tried in the order they were added and the first match is taken; a null result means no
// handler.
Handler MethodTable::find(std::string_view name) const {
  if (auto it = handlers_.find(name); it != handlers_.end()) return it->second;
  for (const auto& p : prefixes_) {
    if (name.starts_with(p.prefix)) return p.handler;
  }
  return nullptr;
}

std::vector<std::string> MethodTable::names() const {
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& [name, handler] : handlers_) out.emplace_back(name);
  for (const auto& p : prefixes_) {
    // A prefix without a name function still routes requests through find, but adds nothing to
    // this list.
    if (!p.served) continue;
    for (auto& name : p.served()) out.push_back(std::move(name));
  }
  std::ranges::sort(out);
  return out;
}

void RequestContext::emit(std::string_view method, const Json& params) const {
  notify.push(outbox::notification_line(method, params));
}

const MethodTable& method_table() {
  // Built on the first call; C++ makes that initialisation thread-safe. The table is const
  // afterwards, so lookups need no lock. A new method family must be registered here to be
  // reachable by default.
  static const MethodTable table = [] {
    MethodTable t;
    register_app_methods(t);
    register_settings_methods(t);
    register_project_methods(t);
    register_project_group_methods(t);
    register_session_methods(t);
    register_session_turn_methods(t);
    register_session_fork_methods(t);
    register_session_history_methods(t);
    register_services_methods(t);
    register_services_db_methods(t);
    register_session_queue_methods(t);
    register_search_methods(t);
    register_skill_methods(t);
    register_subagent_methods(t);
    register_mcp_methods(t);
    register_session_collaboration_methods(t);
    register_plan_methods(t);
    register_tool_methods(t);
    register_scheduled_methods(t);
    register_provider_methods(t);
    register_plugin_methods(t);
    register_market_methods(t);
    register_plugin_session_methods(t);
    register_market_install_methods(t);
    register_config_sync_methods(t);
    return t;
  }();
  return table;
}

std::expected<Json, JsonRpcError> handle_request(const StateHandle& state, std::string_view method, Json params,
                                                 const outbox::LineSender& notify, const MethodTable* table) {
  if (method == "market.cancelInstall" || method == "market.install") {
    // A cancel must reach an install while the install holds the state lock for one of its
    // steps, and an install arms its cancel slot before it first waits for that lock, so their
    // gate reads the flags without waiting.
    const AppState& s = state->unlocked();
    if (!s.handshake_done) return std::unexpected(rpc_err(1001, "handshake required", "UNAUTHORIZED"));
    if (s.shutting_down) return std::unexpected(rpc_err(1001, "host is shutting down", "HOST_SHUTTING_DOWN"));
  } else if (method != "app.handshake") {
    // The lock is released at the end of this branch because handlers such as app_health take it
    // themselves. The check therefore holds only for this moment: shutdown may begin before the
    // handler runs.
    auto guard = state->lock();
    if (!guard->handshake_done) return std::unexpected(rpc_err(1001, "handshake required", "UNAUTHORIZED"));
    if (guard->shutting_down) return std::unexpected(rpc_err(1001, "host is shutting down", "HOST_SHUTTING_DOWN"));
  }
  // Looked up after the gate, so an unknown method sent before the handshake gets UNAUTHORIZED,
  // not NOT_FOUND. A caller's table replaces the shared one entirely.
  Handler handler = (table ? *table : method_table()).find(method);
  if (!handler) {
    return std::unexpected(rpc_err(-32601, "method not found: " + std::string(method), "NOT_FOUND"));
  }
  RequestContext ctx{method, params, state, notify};
  try {
    return handler(ctx);
  } catch (RpcFailure& f) {
    // The handler already chose this code and text, so they pass through unchanged. An exception
    // of neither type caught here propagates to the caller.
    return std::unexpected(std::move(f.error()));
  } catch (const Error& e) {
    // A failure with no code of its own: the outermost text, as an internal error.
    return std::unexpected(internal_err(e));
  }
}

}  // namespace kivo::rpc
