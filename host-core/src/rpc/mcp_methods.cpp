// mcp.*: MCP server settings at the global and project levels. The host runs no server, so
// the lists carry an empty `statuses`.
#include "rpc/capability_params.hpp"
#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
#include "rpc/params.hpp"

namespace kivo::rpc {
namespace {

using capabilities::McpServerRegistry;

Json server_list(const std::vector<capabilities::McpServerRecord>& list) {
  return Json{{"servers", records_json(list)}, {"statuses", Json::array()}};
}

// Runs fn on the server registry and hands scope_err along as the mapper, under which MCP_INVALID
// is 1015, CAPABILITY_INVALID 1018 and other texts 1000. The handlers read their parameters before
// calling this, so a bad one is refused before the registry is reached.
template <class Fn>
Json with_servers(RequestContext& ctx, Fn&& fn) {
  return with_capabilities(ctx, scope_err, [&](auto& c) { return fn(c.mcp); });
}

Json mcp_list(RequestContext& ctx) {
  const auto q = parse_capability_query(ctx.params);
  return with_servers(ctx, [&](McpServerRegistry& r) { return server_list(r.list(q.level, q.project)); });
}

// Takes a project path alone, with no level, and answers in the same shape as mcp.list.
Json mcp_active(RequestContext& ctx) {
  const auto project = opt_str(ctx.params, "projectPath");
  return with_servers(ctx, [&](McpServerRegistry& r) { return server_list(r.active_for(project)); });
}

Json mcp_upsert(RequestContext& ctx) {
  const auto input = parse_mcp_server_input(ctx.params);
  return with_servers(ctx, [&](McpServerRegistry& r) { return Json{{"server", r.upsert(input).to_json()}}; });
}

// The registry's own result becomes "ok"; this handler does not turn it into an error.
Json mcp_remove(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  const auto q = parse_capability_query(ctx.params);
  return with_servers(ctx, [&](McpServerRegistry& r) { return Json{{"ok", r.remove(id, q.level, q.project)}}; });
}

Json mcp_set_enabled(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  // The fallback is false, so a call that leaves "enabled" out asks for the server to be disabled.
  const bool enabled = bool_or(ctx.params, "enabled", false);
  const auto q = parse_capability_query(ctx.params);
  return with_servers(ctx, [&](McpServerRegistry& r) {
    return Json{{"server", record_or_null(r.set_enabled(id, enabled, q.level, q.project))}};
  });
}

// The record goes through record_or_null, as in mcp.setEnabled, whereas upsert and transfer call
// to_json on theirs directly.
Json mcp_set_scope(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  const auto scope = parse_scope(ctx.params);
  return with_servers(ctx, [&](McpServerRegistry& r) { return Json{{"server", record_or_null(r.set_scope(id, scope))}}; });
}

// Both ends are read by the same parser, told apart by the names "from" and "to".
Json mcp_transfer(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  const auto from = parse_capability_target(ctx.params, "from");
  const auto to = parse_capability_target(ctx.params, "to");
  return with_servers(ctx, [&](McpServerRegistry& r) { return Json{{"server", r.transfer(id, from, to).to_json()}}; });
}

}  // namespace

// The table keeps views of these names, not copies, so they must outlive it, as string literals
// do.
void register_mcp_methods(MethodTable& table) {
  table.add("mcp.list", mcp_list);
  table.add("mcp.active", mcp_active);
  table.add("mcp.upsert", mcp_upsert);
  table.add("mcp.remove", mcp_remove);
  table.add("mcp.setEnabled", mcp_set_enabled);
  table.add("mcp.setScope", mcp_set_scope);
  table.add("mcp.transfer", mcp_transfer);
}

}  // namespace kivo::rpc
