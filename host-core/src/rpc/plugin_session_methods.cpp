// plugin.session.* and plugin.usage.listTurns: the sessions a plugin imported, and the page of
// completed turns.
//
// "pluginId" (any JSON string) is read before the lock; the three writing methods then pass a
// per-plugin rate window, counted whether or not the operation succeeds. The operations read
// every other parameter themselves; their failures go through plugin_session_rpc_err.
#include "plugin_sessions/import.hpp"
#include "plugin_sessions/usage_turns.hpp"
#include "plugin_sessions/views.hpp"
#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
#include "rpc/params.hpp"
#include "state.hpp"
#include "support/logging.hpp"

namespace kivo::rpc {
namespace {

constexpr std::string_view kPluginSessionMethodsLog = "kivo_desktop_host_core::rpc";

using Operation = Json (*)(db::Database&, std::string_view, const Json&);

struct RateRule {
  RateWindow AppState::*window;
  size_t limit;
  std::string_view refusal;
};

// `op` runs with the state and the plugin id, under the lock, past the rate window.
template <typename Op>
Json run(RequestContext& ctx, const RateRule* rule, Op&& op) {
  const std::string plugin_id = require_str(ctx.params, "pluginId");
  auto guard = ctx.state->lock();
  if (rule && !((*guard).*(rule->window)).allow(plugin_id, rule->limit))
    throw RpcFailure(1006, std::string(rule->refusal), "RATE_LIMITED");
  return map_errors([&] { return op(*guard, plugin_id); }, plugin_session_rpc_err);
}

constexpr RateRule kImportRate{&AppState::plugin_import_rate, 10, "plugin import rate exceeded"};
constexpr RateRule kBatchRate{&AppState::plugin_import_batch_rate, 5, "plugin batch import rate exceeded"};
constexpr RateRule kDeleteRate{&AppState::plugin_delete_rate, 20, "plugin delete rate exceeded"};

template <Operation Op, const RateRule* Rule = nullptr>
Json method(RequestContext& ctx) {
  return run(ctx, Rule, [&](AppState& st, const std::string& plugin_id) { return Op(*st.db, plugin_id, ctx.params); });
}

// A purge deletes the session as session.delete does, side data included.
Json session_delete(RequestContext& ctx) {
  return run(ctx, &kDeleteRate, [&](AppState& st, const std::string& plugin_id) {
    return plugin_sessions::delete_session(*st.db, plugin_id, ctx.params,
                                           [&st](std::string_view id) { return delete_session(st, id); });
  });
}

Json usage_list_turns(RequestContext& ctx) {
  const std::string plugin_id = require_str(ctx.params, "pluginId");
  auto guard = ctx.state->lock();
  Json page = map_errors([&] { return plugin_usage::list_turns_page(*guard->db, ctx.params); },
                         plugin_session_rpc_err);
  const Json* turns = json::member(page, "turns");
  log::debug(kPluginSessionMethodsLog, "plugin usage rpc served",
             {{"method", "plugin.usage.listTurns"},
              {"plugin_id", plugin_id},
              {"count", turns && turns->is_array() ? turns->size() : 0}});
  return page;
}

}  // namespace

void register_plugin_session_methods(MethodTable& t) {
  t.add("plugin.session.list", method<plugin_sessions::list>);
  t.add("plugin.session.get", method<plugin_sessions::get>);
  t.add("plugin.session.import", method<plugin_sessions::import, &kImportRate>);
  t.add("plugin.session.importBatch", method<plugin_sessions::import_batch, &kBatchRate>);
  t.add("plugin.session.rename", method<plugin_sessions::rename>);
  t.add("plugin.session.delete", session_delete);
  t.add("plugin.session.listMessages", method<plugin_sessions::list_messages>);
  t.add("plugin.usage.listTurns", usage_list_turns);
}

}  // namespace kivo::rpc
