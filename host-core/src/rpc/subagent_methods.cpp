// agents.*: sub-agent definitions and the switched-off built-in sub-agents.
#include "rpc/capability_params.hpp"
#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
#include "rpc/params.hpp"

namespace kivo::rpc {
namespace {

using capabilities::UserSubagentRegistry;

// Answers the agents.* requests by parsing the params and making one registry call per request,
// with the result wrapped in a JSON object. Definitions are handled by id, while the built-in
// sub-agents have their own pair of methods that list the disabled ones and switch one on or off.
// This helper gives the handlers only the subagents member and supplies the sub-agent error
// mapper. Parsing comes before it, so bad params are refused with the registry untouched.
template <class Fn>
Json with_subagents(RequestContext& ctx, Fn&& fn) {
  return with_capabilities(ctx, subagent_err, [&](auto& c) { return fn(c.subagents); });
}

Json agents_list(RequestContext& ctx) {
  // Takes no filter from the params: the scan result goes out whole, whereas agents.active passes
  // a project on.
  return with_subagents(ctx, [&](UserSubagentRegistry& r) { return Json{{"subagents", records_json(r.scan())}}; });
}

Json agents_active(RequestContext& ctx) {
  const auto project = opt_str(ctx.params, "projectPath");
  return with_subagents(ctx, [&](UserSubagentRegistry& r) { return Json{{"subagents", records_json(r.active_for(project))}}; });
}

Json agents_read(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  return with_subagents(ctx, [&](UserSubagentRegistry& r) {
    auto found = r.read(id);
    // An id without a definition gives two nulls instead of an error, so the reply has the same
    // keys either way.
    if (!found) return Json{{"subagent", nullptr}, {"body", nullptr}};
    return Json{{"subagent", found->first.to_json()}, {"body", found->second}};
  });
}

Json agents_create(RequestContext& ctx) {
  const auto input = parse_subagent_input(ctx.params);
  return with_subagents(ctx, [&](UserSubagentRegistry& r) { return Json{{"subagent", r.create(input).to_json()}}; });
}

Json agents_update(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  const auto input = parse_subagent_input(ctx.params);
  // No record from the registry becomes a null "subagent"; create has no such case and converts
  // its record directly.
  return with_subagents(ctx,
                        [&](UserSubagentRegistry& r) { return Json{{"subagent", record_or_null(r.update(id, input))}}; });
}

Json agents_remove(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  return with_subagents(ctx, [&](UserSubagentRegistry& r) { return Json{{"ok", r.remove(id)}}; });
}

Json agents_set_enabled(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  // Leaving out "enabled" means false, so such a request disables the sub-agent.
  const bool enabled = bool_or(ctx.params, "enabled", false);
  return with_subagents(
      ctx, [&](UserSubagentRegistry& r) { return Json{{"subagent", record_or_null(r.set_enabled(id, enabled))}}; });
}

Json agents_set_scope(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  const auto scope = parse_scope(ctx.params);
  return with_subagents(ctx,
                        [&](UserSubagentRegistry& r) { return Json{{"subagent", record_or_null(r.set_scope(id, scope))}}; });
}

Json agents_disabled_builtins(RequestContext& ctx) {
  return with_subagents(ctx, [&](UserSubagentRegistry& r) {
    // Asks for the global level only; the params are not read, so a project sent along has no
    // effect.
    return Json{{"disabled", r.builtins().disabled_ids("subagent-builtins", capabilities::CapabilityLevel::global)}};
  });
}

Json agents_set_builtin_enabled(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  const bool enabled = bool_or(ctx.params, "enabled", false);
  return with_subagents(ctx, [&](UserSubagentRegistry& r) {
    // The "id" is the one the registry returns, not the text from the request, while "enabled"
    // repeats the value that was asked for.
    return Json{{"id", r.set_builtin_enabled(id, enabled)}, {"enabled", enabled}};
  });
}

}  // namespace

void register_subagent_methods(MethodTable& table) {
  table.add("agents.list", agents_list);
  table.add("agents.active", agents_active);
  table.add("agents.read", agents_read);
  table.add("agents.create", agents_create);
  table.add("agents.update", agents_update);
  table.add("agents.remove", agents_remove);
  table.add("agents.setEnabled", agents_set_enabled);
  table.add("agents.setScope", agents_set_scope);
  table.add("agents.disabledBuiltins", agents_disabled_builtins);
  table.add("agents.setBuiltinEnabled", agents_set_builtin_enabled);
}

}  // namespace kivo::rpc
