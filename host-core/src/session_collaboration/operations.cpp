/*
 * Maps a full method name to a handler through one table; the handler reads its JSON params, works
 * on the database and returns JSON. Both ways of queuing a message, to an existing session or to a
 * freshly spawned worker, end in the same function, so mode, permission ceiling, inbox and replay
 * rules hold for both. That function opens no transaction of its own: its callers here wrap it in
 * one, so its checks and its insert belong together.
 */
#include "session_collaboration/operations.hpp"

#include "session_collaboration/params.hpp"
#include "session_collaboration/projections.hpp"
#include "session_collaboration/receipts.hpp"
#include "session_collaboration/settlement.hpp"
#include "session_collaboration/targets.hpp"
#include "sessions/read.hpp"
#include "sessions/records.hpp"
#include "support/error.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace kivo::session_collaboration {
namespace {

constexpr std::string_view kAgentModeRequired = "PERMISSION_DENIED: session communication requires Agent mode";

// A session for which no mode is found counts as not being in Agent mode, because the empty string
// stands in for the missing value.
bool in_agent_mode(db::Connection& conn, std::string_view session_id) {
  return sessions::session_mode(conn, session_id).value_or("") == "agent";
}

// A kind that is absent or not a string falls back to "message"; only a string other than the two
// known kinds is refused.
Json send(db::Database& db, const Json& params) {
  const std::string target = required_text(params, "sessionId");
  std::string kind = "message";
  if (const Json* k = json::member(params, "kind"); k && k->is_string()) {
    if (*k != "task" && *k != "message") throw Error("INVALID_ARGUMENT: invalid message kind");
    kind = k->get<std::string>();
  }
  auto& conn = db.conn();
  // The transaction covers the replay lookup, the inbox count and the insert, so the count that
  // was checked is still the one the new message is added to.
  auto message = db::in_transaction(conn, [&] { return send_record(conn, params, target, kind); });
  return Json{{"message", message.to_json()}};
}

// Creates a worker session under the source and queues the content as its first task.
Json spawn(db::Database& db, const Json& params) {
  const std::string source = required_text(params, "sourceSessionId");
  const std::string plugin = required_text(params, "pluginId");
  const std::string key = required_text(params, "idempotencyKey");
  const std::string content = required_text(params, "content", kMaxContentChars);
  auto& conn = db.conn();
  // The replay must be answered before a worker is made. Left to send_record, a repeated call
  // would arrive with a new worker id that differs from the stored target, and would end in
  // IDEMPOTENCY_CONFLICT instead of the first result.
  if (auto replay = repository::existing(conn, plugin, source, key)) {
    if (replay->content != content || replay->kind != "task") throw Error("IDEMPOTENCY_CONFLICT");
    return Json{{"message", replay->to_json()}, {"sessionId", replay->target_session_id}};
  }
  return db::in_transaction(conn, [&] {
    if (repository::is_worker(conn, source))
      throw Error("PERMISSION_DENIED: workers may message existing sessions but cannot create further workers");
    const auto active = repository::active_workers(conn, plugin, source);
    // The counts exclude the worker about to be made: with 3 active for this source the call
    // passes and makes the fourth, with 4 it is refused.
    if (active.by_source >= kWorkersPerSource || active.by_plugin >= kWorkersPerPlugin)
      throw Error("LIMIT_EXCEEDED: active worker limit reached");
    auto parent = sessions::live_session_summary(conn, source);
    if (!parent) throw Error("NOT_FOUND: parent session");
    sessions::CreateSessionOptions o;
    const auto given_title = optional_text(params, "title");
    // Without a title, the worker is named after the first 80 characters of its task.
    o.title = std::string(unicode::prefix_chars(given_title ? *given_title : content, kWorkerTitleChars));
    o.mode = "agent";
    o.provider_id = optional_text(params, "providerId");
    o.model_id = optional_text(params, "modelId");
    // Project, thinking level and permission mode are inherited from the parent, while provider
    // and model come only from the params.
    o.project_path = parent->project_path;
    o.thinking_level = parent->thinking_level;
    o.permission_mode = parent->permission_mode;
    // The session has to exist before send_record, which reads its mode and refuses a target
    // outside Agent mode. Session, link and task share the transaction so that a refused task does
    // not leave a worker with nothing to do.
    const std::string worker = sessions::create_session_with_options(conn, o).id;
    repository::insert_link(conn, worker, source, plugin);
    auto task = send_record(conn, params, worker, "task");
    return Json{{"message", task.to_json()}, {"sessionId", worker}};
  });
}

Json fail(db::Database& db, const Json& params) {
  const std::string message_id = required_text(params, "messageId");
  auto& conn = db.conn();
  db::in_transaction(conn, [&] {
    const std::string error = required_text(params, "error", repository::kMaxErrorChars);
    repository::fail_queued(conn, message_id, error);
    // The message is read back after the update, and the callback is made only if its stored
    // status is now "failed".
    if (auto m = repository::get(conn, message_id); m && m->status == "failed") receipts::callback(conn, *m);
  });
  // The reply says only that nothing was thrown, not that the message changed state.
  return Json{{"ok", true}};
}

// An unknown id gives a null message, not an error.
Json message(db::Database& db, const Json& params) {
  const std::string message_id = required_text(params, "messageId");
  auto m = repository::get(db.conn(), message_id);
  return Json{{"message", m ? m->to_json() : Json(nullptr)}};
}

Json pending(db::Database& db, const Json& params) {
  return Json{{"messages", to_json(repository::pending_callbacks(db.conn(), optional_text(params, "sessionId")))}};
}

// The callback is null when settling the turn yields no receipt.
Json settle(db::Database& db, const Json& params) {
  const std::string turn_id = required_text(params, "turnId");
  auto receipt = settlement::settle_turn(db.conn(), turn_id);
  return Json{{"callback", receipt ? receipt->to_json() : Json(nullptr)}};
}

Json status(db::Database& db, const Json& params) {
  return projections::summary(db.conn(), required_text(params, "sessionId"));
}

}  // namespace

// The order of the checks matters: replay first, then the refusals, then the insert.
Message send_record(db::Connection& conn, const Json& params, std::string_view target_session_id,
                    std::string_view kind) {
  const std::string source = required_text(params, "sourceSessionId");
  const std::string plugin = required_text(params, "pluginId");
  const std::string content = required_text(params, "content", kMaxContentChars);
  const std::string key = required_text(params, "idempotencyKey");
  const bool notify = json::bool_member(params, "notifyOnCompletion").value_or(true);

  // Looking for a replay before the other checks lets a retry get its first message back even if
  // the inbox has filled up or a session has left Agent mode since.
  if (auto replay = repository::existing(conn, plugin, source, key)) {
    // The flag is compared after its default is applied: a retry that omits notifyOnCompletion
    // matches a first call that sent true, and conflicts with one that sent false.
    if (replay->target_session_id == target_session_id && replay->content == content && replay->kind == kind &&
        replay->notify_on_completion == notify)
      return std::move(*replay);
    throw Error("IDEMPOTENCY_CONFLICT: key was already used for another message");
  }
  if (source == target_session_id) throw Error("INVALID_ARGUMENT: cannot send a session message to itself");
  if (!in_agent_mode(conn, source) || !in_agent_mode(conn, target_session_id))
    throw Error(std::string(kAgentModeRequired));
  // The sender's mode at this moment is used twice, to check the target and as the ceiling
  // recorded in the message.
  const std::string ceiling = effective_mode(conn, source);
  check_target(conn, target_session_id, ceiling);
  // With 7 messages queued this one becomes the eighth; with 8 it is refused.
  if (repository::queued_count(conn, target_session_id) >= kInboxLimit)
    throw Error("AGENT_BUSY: target session inbox is full");

  Message m;
  m.id = uuid::new_v4();
  m.plugin_id = plugin;
  m.source_session_id = source;
  m.source_title = repository::title(conn, source);
  m.target_session_id = std::string(target_session_id);
  m.target_title = repository::title(conn, target_session_id);
  m.kind = std::string(kind);
  m.content = content;
  m.status = "queued";
  m.notify_on_completion = notify;
  m.permission_ceiling = ceiling;
  m.remaining_hops = repository::remaining_hops(conn, source, optional_text(params, "sourceTurnId"));
  repository::insert(conn, m, key);
  return m;
}

namespace {

using Op = Json (*)(db::Database&, const Json&);
struct Route {
  std::string_view name;
  Op op;
};

// Names are stored without the prefix. The lambdas adapt functions that take a connection to the
// common signature. Dispatch and the published name list both walk this table, so a new row is
// enough to serve and announce a method.
constexpr Route kRoutes[] = {
    {"spawn", spawn},
    {"send", send},
    {"fail", fail},
    {"message", message},
    {"pending", pending},
    {"settle", settle},
    {"cancel", [](db::Database& d, const Json& p) { return settlement::cancel(d.conn(), p); }},
    {"list", [](db::Database& d, const Json&) { return projections::list(d.conn()); }},
    {"result", [](db::Database& d, const Json& p) { return projections::result(d.conn(), p); }},
    {"status", status},
};

}  // namespace

// "session.collaboration.send" is cut to "send" and looked up; a name without the prefix ends in
// the same error as an unknown operation.
Json handle(db::Database& db, std::string_view method, const Json& params) {
  if (method.starts_with(kMethodPrefix)) {
    const std::string_view op = method.substr(kMethodPrefix.size());
    for (const auto& r : kRoutes) {
      if (r.name == op) return r.op(db, params);
    }
  }
  throw Error("NOT_FOUND: unknown session collaboration operation");
}

std::vector<std::string> method_names() {
  std::vector<std::string> out;
  for (const auto& r : kRoutes) out.push_back(std::string(kMethodPrefix) + std::string(r.name));
  return out;
}

}  // namespace kivo::session_collaboration
