// The methods that describe the host itself: handshake, version, health, global shortcut.
#include <chrono>

#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
#include "rpc/host_info.hpp"

namespace kivo::rpc {
namespace {

// The client's version: a non-negative JSON integer, its low 32 bits; anything else is 0.
uint32_t client_protocol_version(const Json& params) {
  const Json* v = json::member(params, "protocolVersion");
  if (!v) return 0;
  if (auto u = json::as_u64(*v)) return static_cast<uint32_t>(*u);
  return 0;
}

Json app_handshake(RequestContext& ctx) {
  uint32_t client = client_protocol_version(ctx.params);
  if (client != kProtocolVersion) {
    throw RpcFailure(1011, fmt::format("protocol mismatch: client={} host={}", client, kProtocolVersion),
                     "PROTOCOL_MISMATCH");
  }
  {
    auto guard = ctx.state->lock();
    guard->handshake_done = true;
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
  auto elapsed = std::chrono::steady_clock::now() - guard->started_at;
  auto uptime_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return Json{{"ok", true},
              {"protocolVersion", kProtocolVersion},
              {"toolBudget", guard->tool_budget->snapshot().to_json()},
              {"uptimeMs", uptime_ms},
              {"version", kHostVersion}};
}

// The host registers no global shortcut; the binding is read and ignored.
Json keyboard_set_global_shortcut(RequestContext&) { return Json{{"enabled", false}}; }

}  // namespace

void register_app_methods(MethodTable& t) {
  t.add("app.handshake", app_handshake);
  t.add("app.getVersion", app_get_version);
  t.add("app.health", app_health);
  t.add("keyboard.setGlobalShortcut", keyboard_set_global_shortcut);
}

}  // namespace kivo::rpc
