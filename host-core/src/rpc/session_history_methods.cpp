// session.replaceMessages, session.truncateFrom and the revision methods: saveRevision,
// listRevisions, saveActiveRevision, activateRevision.
//
// Parameters are read before the state lock is taken. truncateFrom maps its NOT_FOUND and
// INVALID_PARAMS refusals to their codes; every other operation failure, a provenance refusal
// included, is 1000 INTERNAL with its text.
#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
#include "rpc/message_params.hpp"
#include "rpc/params.hpp"
#include "sessions/history.hpp"
#include "sessions/revisions.hpp"
#include "state.hpp"
#include "support/unicode.hpp"

namespace kivo::rpc {
namespace {

Json session_replace_messages(RequestContext& ctx) {
  const std::string session_id = require_str(ctx.params, "sessionId");
  auto messages = require_ui_messages(ctx.params);
  auto guard = ctx.state->lock();
  // The messages were already parsed in full before the lock, so a malformed list is refused
  // before the stored transcript is touched.
  map_errors([&] { sessions::rewrite_transcript(*guard->db, session_id, messages, {}); });
  return Json{{"ok", true}};
}

Json session_truncate_from(RequestContext& ctx) {
  const std::string session_id = require_str(ctx.params, "sessionId");
  // Stays empty when fromMessageId is missing or blank: "  m7 " becomes "m7", while "   " counts
  // as not given. The text is copied into its own string because raw ends with the block and from
  // is used after it.
  std::optional<std::string> from;
  if (auto raw = opt_str(ctx.params, "fromMessageId")) {
    auto trimmed = unicode::trim_whitespace(*raw);
    if (!trimmed.empty()) from = std::string(trimmed);
  }
  const auto before = opt_i64(ctx.params, "truncateBefore");
  auto guard = ctx.state->lock();
  // to_json runs inside the lambda, so the whole reply is built before map_errors returns and the
  // guard is released.
  return map_errors([&] { return sessions::truncate_from(*guard->db, session_id, from, before).to_json(); },
                    truncate_rpc_err);
}

Json session_save_revision(RequestContext& ctx) {
  const std::string session_id = require_str(ctx.params, "sessionId");
  const std::string root = require_str(ctx.params, "rootUserId");
  auto messages = require_ui_messages(ctx.params);
  const Json* make_active_raw = json::member(ctx.params, "makeActive");
  // Only a literal true switches this on; a missing key, null, 1 or the text "true" all read as
  // false, without an error.
  const bool make_active = make_active_raw && make_active_raw->is_boolean() && make_active_raw->get<bool>();
  auto guard = ctx.state->lock();
  const auto index = opt_i64(ctx.params, "revisionIndex");
  auto summary = map_errors([&] {
    // The index picks the operation: with one, that existing revision is refreshed from the
    // messages; without one, a new revision is saved. makeActive matters only to the second case
    // and is ignored when an index is given.
    return index ? sessions::refresh_message_revision(*guard->db, session_id, root, *index, messages)
                 : sessions::save_message_revision(*guard->db, session_id, root, messages, make_active);
  });
  return Json{{"revision", summary.to_json()}};
}

Json session_list_revisions(RequestContext& ctx) {
  const std::string session_id = require_str(ctx.params, "sessionId");
  const std::string root = require_str(ctx.params, "rootUserId");
  auto guard = ctx.state->lock();
  auto list = map_errors([&] { return sessions::list_message_revisions(*guard->db, session_id, root); });
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s.to_json());
  return Json{{"revisions", std::move(out)}};
}

Json session_save_active_revision(RequestContext& ctx) {
  const std::string session_id = require_str(ctx.params, "sessionId");
  auto guard = ctx.state->lock();
  auto saved = map_errors([&] { return sessions::save_active_branch_revision(*guard->db, session_id); });
  // An empty result means no revision was saved; the caller sees that as null, not as an error.
  return Json{{"saved", saved ? saved->to_json() : Json(nullptr)}};
}

Json session_activate_revision(RequestContext& ctx) {
  const std::string session_id = require_str(ctx.params, "sessionId");
  const std::string root = require_str(ctx.params, "rootUserId");
  const auto index = opt_i64(ctx.params, "revisionIndex");
  // The test is for presence, not for truth, so index 0 passes. Whether such a revision exists is
  // left to activate_message_revision.
  if (!index) throw RpcFailure(invalid_params("revisionIndex required"));
  // Stays empty when the request has no prefix key, and the activation then receives an empty
  // list.
  std::vector<sessions::UiMessage> prefix;
  // Only a missing key means no prefix; null is a value that does not read as a list.
  if (const Json* raw = json::member(ctx.params, "prefix")) prefix = read_ui_messages(*raw);
  auto guard = ctx.state->lock();
  // The activation gives back a list of messages, and the reply carries that list, not the prefix
  // that was sent.
  auto messages = map_errors(
      [&] { return sessions::activate_message_revision(*guard->db, session_id, root, *index, prefix); });
  return Json{{"messages", sessions::to_value(messages)}};
}

}  // namespace

// The names are the wire contract with the interface, so a handler can be renamed freely but its
// string cannot.
void register_session_history_methods(MethodTable& t) {
  t.add("session.replaceMessages", session_replace_messages);
  t.add("session.truncateFrom", session_truncate_from);
  t.add("session.saveRevision", session_save_revision);
  t.add("session.listRevisions", session_list_revisions);
  t.add("session.saveActiveRevision", session_save_active_revision);
  t.add("session.activateRevision", session_activate_revision);
}

}  // namespace kivo::rpc
