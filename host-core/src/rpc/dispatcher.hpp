#pragma once
// The dispatcher: the handshake gate, then the method table.
//
// Each method is one line of the table, bound to a handler that reads its parameters, does
// its work (taking the state lock itself where it needs it) and returns the result. Errors
// leave a handler as exceptions and are mapped here, at the edge.
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "outbox/line_queue.hpp"
#include "rpc/envelope.hpp"
#include "state.hpp"
#include "support/json.hpp"

namespace kivo::rpc {

struct RequestContext {
  std::string_view method;
  Json& params;
  const StateHandle& state;
  const outbox::LineSender& notify;

  // Queues a notification; it reaches the interface before this request's response.
  void emit(std::string_view method, const Json& params) const;
};

using Handler = Json (*)(RequestContext&);
// The whole method names a prefix family serves, read from the family's own routes.
using MethodNames = std::vector<std::string> (*)();

class MethodTable {
 public:
  void add(std::string_view name, Handler handler);
  // Every name that begins with `prefix` (nothing after it included) goes to one handler,
  // which reads the whole name from the context; `served` lists the names it answers.
  void add_prefix(std::string_view prefix, Handler handler, MethodNames served);
  Handler find(std::string_view name) const;
  size_t size() const { return handlers_.size(); }
  // Every method name served, the prefix families' included, sorted.
  std::vector<std::string> names() const;

 private:
  struct Prefix {
    std::string_view prefix;
    Handler handler;
    MethodNames served;
  };
  std::unordered_map<std::string_view, Handler> handlers_;
  std::vector<Prefix> prefixes_;
};

// The one table of the host, built on first use.
const MethodTable& method_table();

// Serves one request. Every failure comes back as a JsonRpcError; exceptions other than the
// host's own error types escape, and the request task answers them as internal failures.
// `table` defaults to the host's own.
std::expected<Json, JsonRpcError> handle_request(const StateHandle& state, std::string_view method, Json params,
                                                 const outbox::LineSender& notify, const MethodTable* table = nullptr);

// Method families; each adds its methods to the table.
void register_app_methods(MethodTable& table);
void register_settings_methods(MethodTable& table);
void register_project_methods(MethodTable& table);
void register_project_group_methods(MethodTable& table);
void register_session_methods(MethodTable& table);
void register_session_turn_methods(MethodTable& table);
// session.fork, session.import.
void register_session_fork_methods(MethodTable& table);
// session.replaceMessages, truncateFrom and the revision methods.
void register_session_history_methods(MethodTable& table);
// secrets.*, session.getScratchPath.
void register_services_methods(MethodTable& table);
// notification.*, artifacts.list, audit.append.
void register_services_db_methods(MethodTable& table);
// session.queuePush, queueList, queueRemove, queueReorder, queuePrioritize.
void register_session_queue_methods(MethodTable& table);
// search.query, search.sessions, search.context, stats.getTokenUsageHistory.
void register_search_methods(MethodTable& table);
// skills.*, agents.*, mcp.*.
void register_skill_methods(MethodTable& table);
void register_subagent_methods(MethodTable& table);
void register_mcp_methods(MethodTable& table);
// The "session.collaboration." prefix.
void register_session_collaboration_methods(MethodTable& table);
// plans.enter, submit, resolve, pending, abort, queuedExecutions, claimExecution,
// finishExecution.
void register_plan_methods(MethodTable& table);
// tools.execute, tools.list, tools.abort, permissions.*, commandShells.list,
// plugins.resolveExecution.
void register_tool_methods(MethodTable& table);
// Every "scheduled." name.
void register_scheduled_methods(MethodTable& table);
// providers.*.
void register_provider_methods(MethodTable& table);
// plugins.* (but plugins.resolveExecution, a tool method).
void register_plugin_methods(MethodTable& table);
// market.refresh, market.search, market.getDetail.
void register_market_methods(MethodTable& table);
// plugin.session.*, plugin.usage.listTurns.
void register_plugin_session_methods(MethodTable& table);
// market.install, market.cancelInstall, market.checkUpdates, market.applyUpdates.
void register_market_install_methods(MethodTable& table);

}  // namespace kivo::rpc
