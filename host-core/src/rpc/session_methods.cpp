// session.create, get, list, configure, rename, moveProject, delete, and the appends of
// messages and compactions.
//
// The error mapping is chosen per method: configure answers its refusals as bad parameters
// (and plan refusals with their plan code), moveProject has fixed answers for a missing or
// running session, and every other operation failure is 1000 INTERNAL with its text.
#include <algorithm>

#include "plans/approval.hpp"
#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
#include "rpc/message_params.hpp"
#include "rpc/params.hpp"
#include "scratch.hpp"
#include "session_reads.hpp"
#include "sessions/append.hpp"
#include "sessions/manage.hpp"
#include "sessions/read.hpp"
#include "sessions/records.hpp"
#include "state.hpp"
#include "support/unicode.hpp"
#include "transcripts/records.hpp"

namespace kivo::rpc {
namespace {

// The ceiling for contentLimit. A larger request is lowered to it, not refused.
constexpr uint64_t kMaxContentLimit = 262144;

// substr cuts at the end of the text, so a text shorter than the prefix simply compares unequal:
// "PLAN" does not start with "PLAN_".
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Returns the failure instead of throwing it, so that the callers' own throw shows where their
// path ends.
RpcFailure session_not_found() { return RpcFailure(1007, "session not found", "NOT_FOUND"); }

// Shared by create and configure. A missing key and null both mean no level was given; any other
// type and any unknown word are refused, so a returned level has passed is_valid_thinking_level.
std::optional<std::string> thinking_level_param(const Json& params) {
  const Json* v = json::member(params, "thinkingLevel");
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw RpcFailure(invalid_params("thinkingLevel must be a string"));
  std::string level = v->get<std::string>();
  if (!sessions::is_valid_thinking_level(level))
    throw RpcFailure(
        invalid_params("thinkingLevel must be one of off, none, minimal, low, medium, high, xhigh, max, ultra, omit"));
  return level;
}

// Missing and null mean no parent. A blank id is refused, since it would otherwise look like a
// request to inherit from nobody; a good id is returned untrimmed.
std::optional<std::string> permission_parent_param(const Json& params) {
  const Json* v = json::member(params, "inheritPermissionFromSessionId");
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw RpcFailure(invalid_params("inheritPermissionFromSessionId must be a string"));
  std::string id = v->get<std::string>();
  if (unicode::trim_whitespace(id).empty())
    throw RpcFailure(invalid_params("inheritPermissionFromSessionId must not be empty"));
  return id;
}

// A required text that must not be blank; the trimmed text.
std::string require_trimmed(const Json& params, std::string_view key) {
  const Json* v = json::member(params, key);
  if (v && v->is_string()) {
    auto t = unicode::trim_whitespace(v->get_ref<const std::string&>());
    if (!t.empty()) return std::string(t);
  }
  // One answer covers a missing key, a value that is not text and a blank text.
  throw RpcFailure(invalid_params(std::string(key) + " required"));
}

Json session_create(RequestContext& ctx) {
  auto thinking = thinking_level_param(ctx.params);
  auto parent = permission_parent_param(ctx.params);
  // The lock covers both the parent lookup and the insert, so under it the parent's permission
  // mode cannot change between the two steps.
  auto guard = ctx.state->lock();
  auto& conn = guard->db->conn();
  sessions::CreateSessionOptions o;
  if (parent) {
    auto mode = map_errors([&] { return sessions::session_permission_mode(conn, *parent); });
    // An empty mode means the parent does not exist. Creation stops here, so no session is made
    // with a mode other than the one the caller asked to inherit.
    if (!mode) throw RpcFailure(1007, "parent session not found", "NOT_FOUND");
    // Set only when a parent was named; otherwise the option stays empty and
    // create_session_with_options decides.
    o.permission_mode = std::move(mode);
  }
  o.title = opt_str(ctx.params, "title");
  o.mode = opt_str(ctx.params, "mode");
  o.provider_id = opt_str(ctx.params, "providerId");
  o.model_id = opt_str(ctx.params, "modelId");
  o.project_path = opt_str(ctx.params, "projectPath");
  o.thinking_level = std::move(thinking);
  auto summary = map_errors([&] { return sessions::create_session_with_options(conn, o); });
  return Json{{"session", summary.to_json()}};
}

// A non-negative JSON integer, capped; 0 is refused; anything else means no limit.
std::optional<uint64_t> content_limit_param(const Json& params) {
  const Json* v = json::member(params, "contentLimit");
  if (!v || !v->is_number_integer()) return std::nullopt;
  // The JSON library keeps signed and unsigned integers apart. Reading the unsigned kind as
  // uint64_t lets a number beyond the int64_t range be capped properly: 300000 and 2^63 both give
  // 262144.
  if (v->is_number_unsigned()) {
    const auto n = v->get<uint64_t>();
    if (n == 0) throw RpcFailure(invalid_params("session contentLimit must be positive"));
    return std::min(n, kMaxContentLimit);
  }
  const auto n = v->get<int64_t>();
  if (n < 0) return std::nullopt;
  if (n == 0) throw RpcFailure(invalid_params("session contentLimit must be positive"));
  // n is at least 1 here, so the cast keeps its value and a negative number cannot turn into a
  // huge limit.
  return std::min(static_cast<uint64_t>(n), kMaxContentLimit);
}

Json session_get(RequestContext& ctx) {
  const std::string id = require_str(ctx.params, "id");
  sessions::SessionReadOptions o;
  o.message_before = opt_i64(ctx.params, "messageBefore");
  o.message_around = opt_str(ctx.params, "messageAround");
  o.message_limit = opt_i64(ctx.params, "messageLimit");
  // Two ways to choose a window exist and they exclude each other: messageAround needs a
  // messageLimit and no messageBefore. So messageBefore 0 passes, messageLimit 0 is refused, and
  // messageAround on its own is refused.
  if ((o.message_before && *o.message_before < 0) || (o.message_limit && *o.message_limit <= 0) ||
      (o.message_around && (!o.message_limit || o.message_before)))
    throw RpcFailure(
        invalid_params("session read window must use non-negative messageBefore and positive messageLimit"));
  o.content_limit = content_limit_param(ctx.params);
  auto guard = ctx.state->lock();
  // Only messageLimit marks a read as windowed; a request with just messageBefore is still held to
  // the full-read budget.
  const uint64_t budget = o.message_limit ? session_reads::kWindowBudget : session_reads::kFullReadBudget;
  std::optional<sessions::SessionDetail> detail;
  try {
    detail = session_reads::read_with_budget(*guard->db, id, o, budget);
  } catch (const session_reads::SessionReadTooLarge& e) {
    // This handler stands ahead of the general one so that an oversized read keeps its own code,
    // which a caller can tell from an internal failure.
    throw RpcFailure(1002, e.message(), "LIMIT_EXCEEDED");
  } catch (const Error& e) {
    throw RpcFailure(internal_err(e));
  }
  // An unknown id is answered with a null session, where configure and moveProject answer
  // NOT_FOUND.
  return Json{{"session", detail ? detail->to_json() : Json(nullptr)}};
}

Json session_list(RequestContext& ctx) {
  auto guard = ctx.state->lock();
  auto list = map_errors([&] { return sessions::list_sessions(*guard->db); });
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s.to_json());
  return Json{{"sessions", std::move(out)}};
}

Json session_configure(RequestContext& ctx) {
  const std::string id = require_str(ctx.params, "id");
  const std::string mode = require_str(ctx.params, "mode");
  auto thinking = thinking_level_param(ctx.params);
  auto guard = ctx.state->lock();
  std::optional<sessions::SessionSummary> summary;
  try {
    summary = sessions::configure_session_with_thinking(*guard->db, id, mode, opt_str(ctx.params, "providerId"),
                                                        opt_str(ctx.params, "modelId"), thinking,
                                                        opt_str(ctx.params, "permissionMode"));
  } catch (const plans::approval::GateStorageError& e) {
    // A storage fault at the plan gate is not the caller's mistake. It has to be caught before the
    // general handler, which would report it as a bad parameter.
    throw RpcFailure(internal_err(e));
  } catch (const Error& e) {
    // The start of the message decides the code: text beginning with "PLAN_" goes to the plan
    // mapper, any other text becomes a parameter error. Rewording such a message in the sessions
    // code therefore changes the answer.
    if (starts_with(e.message(), "PLAN_")) throw RpcFailure(plan_rpc_err(e));
    throw RpcFailure(invalid_params(e.message()));
  }
  // Refusals arrive as exceptions; an empty summary is the separate case of a session that does
  // not exist.
  if (!summary) throw session_not_found();
  return Json{{"session", summary->to_json()}};
}

Json session_rename(RequestContext& ctx) {
  const std::string id = require_str(ctx.params, "id");
  const std::string raw = require_str(ctx.params, "title");
  std::string title;
  try {
    // Normalising comes before the lock and has its own handler, because a bad title is a
    // parameter error while a failure of the rename itself is internal.
    title = sessions::normalize_session_title(raw);
  } catch (const Error& e) {
    throw RpcFailure(invalid_params(e.message()));
  }
  auto guard = ctx.state->lock();
  const bool ok = map_errors([&] { return sessions::rename_session(guard->db->conn(), id, title); });
  // The result of the rename is passed on as it is, so a false ok is a normal reply and not an
  // error.
  return Json{{"ok", ok}};
}

Json session_move_project(RequestContext& ctx) {
  // Both texts are used trimmed, so " s1 " moves session "s1". The other methods here pass the id
  // on exactly as sent.
  const std::string id = require_trimmed(ctx.params, "sessionId");
  const std::string path = require_trimmed(ctx.params, "projectPath");
  auto guard = ctx.state->lock();
  auto result = map_errors([&] { return sessions::move_session_project(*guard->db, id, path); });
  // Only moved leaves the switch, and the summary is dereferenced after it; a new result kind
  // needs its own case that either throws or brings a summary.
  switch (result.kind) {
    case sessions::MoveSessionResult::Kind::not_found:
      throw session_not_found();
    case sessions::MoveSessionResult::Kind::busy:
      throw RpcFailure(1008, "session is running", "CONFLICT");
    case sessions::MoveSessionResult::Kind::moved:
      break;
  }
  return Json{{"session", result.summary->to_json()}};
}

Json session_delete_method(RequestContext& ctx) {
  const std::string id = require_str(ctx.params, "id");
  auto guard = ctx.state->lock();
  // Takes the whole locked state, where the other operations here get only the database or its
  // connection.
  const bool ok = map_errors([&] { return delete_session(*guard, id); });
  return Json{{"ok", ok}};
}

Json session_append_message(RequestContext& ctx) {
  const std::string session_id = require_str(ctx.params, "sessionId");
  auto message = require_ui_message(ctx.params);
  auto turn_id = opt_str(ctx.params, "turnId");
  auto guard = ctx.state->lock();
  // The message and the turn id are moved into the call and must not be read after it.
  map_errors([&] { sessions::append_message(*guard->db, session_id, std::move(message), std::move(turn_id)); });
  return Json{{"ok", true}};
}

Json session_append_compaction(RequestContext& ctx) {
  const std::string session_id = require_str(ctx.params, "sessionId");
  auto compaction = transcripts::compaction_from_value(require_present(ctx.params, "compaction"));
  // The parser reports failure through its result and not by throwing; the check must come before
  // the dereference below, and its text goes to the caller.
  if (!compaction) throw RpcFailure(invalid_params(compaction.error()));
  auto guard = ctx.state->lock();
  map_errors([&] { sessions::append_compaction(*guard->db, session_id, *compaction); });
  return Json{{"ok", true}};
}

}  // namespace

void register_session_methods(MethodTable& t) {
  t.add("session.create", session_create);
  t.add("session.get", session_get);
  t.add("session.list", session_list);
  t.add("session.configure", session_configure);
  t.add("session.rename", session_rename);
  t.add("session.moveProject", session_move_project);
  t.add("session.delete", session_delete_method);
  t.add("session.appendMessage", session_append_message);
  t.add("session.appendCompaction", session_append_compaction);
}

}  // namespace kivo::rpc
