// Host services that keep rows in the database: notifications, artifacts and the audit log.
#include "artifacts.hpp"
#include "audit.hpp"
#include "notifications.hpp"
#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
#include "rpc/params.hpp"
#include "support/unicode.hpp"

namespace kivo::rpc {

// The host's one database connection, held by the state. Defined together with the database.

namespace {

// Stands in for both list methods when opt_i64 finds no limit; a limit that is given is handed on
// as it came.
constexpr int64_t kDefaultLimit = 200;

Json notification_list(RequestContext& ctx) {
  const bool unread_only = bool_or(ctx.params, "unreadOnly", false);
  const int64_t limit = opt_i64(ctx.params, "limit").value_or(kDefaultLimit);
  // The guard holds the state lock until the method returns, so the query and the building of the
  // reply run under one lock.
  auto guard = ctx.state->lock();
  auto page = notifications::list(guard->db->conn(), unread_only, limit);
  Json items = Json::array();
  for (const auto& n : page.notifications) items.push_back(n.to_json());
  // The unread count is the one the page carries; it is not counted from the items built here.
  return Json{{"notifications", std::move(items)}, {"unreadCount", page.unread_count}};
}

Json notification_mark_read(RequestContext& ctx) {
  std::string id = require_id(ctx.params);
  // Trimming serves this check only: a blank id is refused before the lock is taken, while " n1 "
  // goes to the database with its spaces.
  if (unicode::trim_whitespace(id).empty()) throw RpcFailure(invalid_params("id required"));
  auto guard = ctx.state->lock();
  // Here ok is the result of mark_read and can be false; markAllRead and clear answer true
  // whenever nothing was thrown.
  return Json{{"ok", notifications::mark_read(guard->db->conn(), id)}};
}

Json notification_mark_all_read(RequestContext& ctx) {
  auto guard = ctx.state->lock();
  notifications::mark_all_read(guard->db->conn());
  return Json{{"ok", true}};
}

Json notification_clear(RequestContext& ctx) {
  auto guard = ctx.state->lock();
  notifications::clear(guard->db->conn());
  return Json{{"ok", true}};
}

Json artifacts_list(RequestContext& ctx) {
  // A missing sessionId is no error; the empty optional goes to the artifact query as it is.
  const auto session_id = opt_str(ctx.params, "sessionId");
  const int64_t limit = opt_i64(ctx.params, "limit").value_or(kDefaultLimit);
  auto guard = ctx.state->lock();
  Json items = Json::array();
  for (const auto& a : artifacts::list(guard->db->conn(), session_id, limit)) items.push_back(a.to_json());
  return Json{{"artifacts", std::move(items)}};
}

Json audit_append(RequestContext& ctx) {
  const std::string kind = opt_str(ctx.params, "kind").value_or("custom");
  const auto session_id = opt_str(ctx.params, "sessionId");
  const Json* given = json::member(ctx.params, "payload");
  // A missing payload is logged as an empty object, but an explicit null stays null. The copy
  // leaves the request's own parameters untouched when it is moved into the log.
  Json payload = given ? *given : Json::object();
  auto guard = ctx.state->lock();
  audit::append_to(guard->db->conn(), kind, session_id, std::move(payload));
  return Json{{"ok", true}};
}

}  // namespace

void register_services_db_methods(MethodTable& t) {
  t.add("notification.list", notification_list);
  t.add("notification.markRead", notification_mark_read);
  t.add("notification.markAllRead", notification_mark_all_read);
  t.add("notification.clear", notification_clear);
  t.add("artifacts.list", artifacts_list);
  t.add("audit.append", audit_append);
}

}  // namespace kivo::rpc
