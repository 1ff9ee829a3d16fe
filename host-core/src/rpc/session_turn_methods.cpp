// session.beginTurn, endTurn, saveInflightMessage and recoverInflightMessages.
#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
#include "rpc/message_params.hpp"
#include "rpc/params.hpp"
#include "session_collaboration/settlement.hpp"
#include "sessions/inflight.hpp"
#include "sessions/turns.hpp"
#include "state.hpp"

namespace kivo::rpc {
namespace {

Json session_begin_turn(RequestContext& ctx) {
  const std::string session_id = require_str(ctx.params, "sessionId");
  auto guard = ctx.state->lock();
  auto provider_id = opt_str(ctx.params, "providerId");
  auto model_id = opt_str(ctx.params, "modelId");
  auto message_id = opt_str(ctx.params, "sessionMessageId");
  auto& conn = guard->db->conn();
  // A sessionMessageId sends the start through the collaboration settlement, which ties the turn
  // to that message; without one a plain turn begins. Both paths share one mapper, so a failure of
  // a plain turn is also answered by session_collaboration_rpc_err.
  auto turn_id = map_errors(
      [&] {
        if (message_id)
          return session_collaboration::settlement::begin_turn(conn, session_id, *message_id, provider_id, model_id);
        return sessions::begin_turn(conn, session_id, provider_id, model_id);
      },
      session_collaboration_rpc_err);
  return Json{{"turnId", turn_id}};
}

Json session_end_turn(RequestContext& ctx) {
  const std::string turn_id = require_str(ctx.params, "turnId");
  // Holds when status is missing or is not text; only a text value is checked against the known
  // words.
  std::string status = "completed";
  if (const Json* v = json::member(ctx.params, "status"); v && v->is_string()) {
    auto known = sessions::normalize_turn_status(v->get_ref<const std::string&>());
    // An unknown word would otherwise be reported to the user as a completed task.
    if (!known) throw RpcFailure(invalid_params("status must be one of completed, error, aborted"));
    // The normalised word is stored, not the one that was sent.
    status = *known;
  }
  auto guard = ctx.state->lock();
  auto error_code = opt_str(ctx.params, "errorCode");
  std::optional<Json> usage;
  // Any value under the key is copied, null included, so an explicit null stays distinct from no
  // usage at all.
  if (const Json* v = json::member(ctx.params, "usage")) usage = *v;
  const Json* notify = json::member(ctx.params, "createNotification");
  // On unless the request says a literal false: a missing key, null or the text "false" still
  // creates the notification.
  const bool create_notification = !(notify && notify->is_boolean() && !notify->get<bool>());
  const Json* recover = json::member(ctx.params, "recoverInflight");
  // The opposite default: only a literal true turns recovery on, so a caller that does not know
  // the key gets none.
  const bool recover_inflight = recover && recover->is_boolean() && recover->get<bool>();
  // Ending the turn, the notification and the recovery are requested in a single call, and its
  // result tells which of them took place.
  auto result = map_errors([&] {
    return sessions::end_turn_settling(*guard->db, turn_id, status, error_code, usage, create_notification,
                                       recover_inflight);
  });
  Json out{{"ok", result.ended}};
  // These two keys are added only when there is something to report, so the interface must test
  // for their presence and not expect null.
  if (result.notification) out["notification"] = result.notification->to_json();
  if (result.recovered) out["recovered"] = sessions::to_value(*result.recovered);
  return out;
}

Json session_save_inflight_message(RequestContext& ctx) {
  const std::string session_id = require_str(ctx.params, "sessionId");
  auto message = require_ui_message(ctx.params);
  auto turn_id = opt_str(ctx.params, "turnId");
  auto guard = ctx.state->lock();
  const bool saved =
      map_errors([&] { return sessions::save_inflight_message(*guard->db, session_id, turn_id, message); });
  // ok says only that the call went through; saved tells whether the message was stored.
  return Json{{"ok", true}, {"saved", saved}};
}

// Reads no parameters, so recovery cannot be limited to one session from here. Only the number of
// recovered messages is sent back, not the messages themselves.
Json session_recover_inflight_messages(RequestContext& ctx) {
  auto guard = ctx.state->lock();
  auto recovered = map_errors([&] { return sessions::recover_inflight_messages(*guard->db, true); });
  return Json{{"ok", true}, {"count", recovered.size()}};
}

}  // namespace

void register_session_turn_methods(MethodTable& t) {
  t.add("session.beginTurn", session_begin_turn);
  t.add("session.endTurn", session_end_turn);
  t.add("session.saveInflightMessage", session_save_inflight_message);
  t.add("session.recoverInflightMessages", session_recover_inflight_messages);
}

}  // namespace kivo::rpc
