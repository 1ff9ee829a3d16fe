// session.fork and session.import: sessions made from a history, the source's or one sent
// by the interface.
//
// fork has fixed answers for a missing or running source; every other failure of either
// operation is 1000 INTERNAL with the error's outermost text.
#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
#include "rpc/message_params.hpp"
#include "rpc/params.hpp"
#include "sessions/fork.hpp"
#include "sessions/import.hpp"
#include "state.hpp"

namespace kivo::rpc {
namespace {

Json session_fork(RequestContext& ctx) {
  const std::string id = require_str(ctx.params, "sessionId");
  auto title = opt_str(ctx.params, "title");
  auto through = opt_str(ctx.params, "throughMessageId");
  auto guard = ctx.state->lock();
  auto result = map_errors([&] { return sessions::fork_session_through(*guard->db, id, title, through); });
  switch (result.kind) {
    case sessions::ForkSessionResult::Kind::not_found:
      throw RpcFailure(1007, "session not found", "NOT_FOUND");
    case sessions::ForkSessionResult::Kind::busy:
      throw RpcFailure(1008, "session is running", "CONFLICT");
    case sessions::ForkSessionResult::Kind::forked:
      break;
  }
  return Json{{"session", result.detail->to_json()}};
}

Json session_import(RequestContext& ctx) {
  auto summary = sessions::session_summary_from_value(require_present(ctx.params, "session"));
  if (!summary) throw RpcFailure(invalid_params(summary.error()));
  auto messages = require_ui_messages(ctx.params);
  auto guard = ctx.state->lock();
  const bool imported = map_errors([&] { return sessions::import_session(*guard->db, *summary, messages); });
  return Json{{"imported", imported}, {"ok", true}, {"skipped", !imported}};
}

}  // namespace

void register_session_fork_methods(MethodTable& t) {
  t.add("session.fork", session_fork);
  t.add("session.import", session_import);
}

}  // namespace kivo::rpc
