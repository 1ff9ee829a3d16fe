// search.query, search.sessions, search.context and stats.getTokenUsageHistory.
//
// Every parameter has a default. The session searches refuse bad input with 1001
// INVALID_ARGUMENT before the state lock; every failure of the operations themselves is 1000
// INTERNAL with its text, except a usage range too wide to list, which is a bad parameter.
#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
#include "rpc/params.hpp"
#include "sessions/search.hpp"
#include "sessions/search_match.hpp"
#include "sessions/usage_history.hpp"
#include "state.hpp"
#include "support/unicode.hpp"

namespace kivo::rpc {
namespace {

// Exactly 500 characters pass and 501 are refused. The message in search_sessions spells the
// number out, so the two must change together.
constexpr size_t kMaxQueryChars = 500;

std::string str_or_empty(const Json& params, std::string_view key) { return opt_str(params, key).value_or(""); }

// Counts characters, not bytes: 500 two-byte characters take 1000 bytes and still pass.
bool too_long(std::string_view query) { return unicode::char_count(query) > kMaxQueryChars; }

Json search_sessions(RequestContext& ctx) {
  const std::string query = str_or_empty(ctx.params, "query");
  if (too_long(query)) throw RpcFailure(1001, "query exceeds 500 characters", "INVALID_ARGUMENT");
  // Paging starts at 0 by default; a given offset goes to the search without a range check here.
  const int64_t offset = opt_i64(ctx.params, "offset").value_or(0);
  auto guard = ctx.state->lock();
  return map_errors([&] { return session_search::search(*guard->db, query, offset); }).to_json();
}

Json search_context(RequestContext& ctx) {
  const std::string session_id = str_or_empty(ctx.params, "sessionId");
  const std::string message_id = str_or_empty(ctx.params, "messageId");
  const std::string query = str_or_empty(ctx.params, "query");
  const auto direction = session_search::parse_direction(opt_str(ctx.params, "direction").value_or("around"));
  // Four checks share one message, so the client cannot tell which failed. Both ids must be
  // non-empty, but an empty query is accepted. The *direction below relies on this test, since an
  // unknown direction name parses to an empty optional.
  if (session_id.empty() || message_id.empty() || too_long(query) || !direction)
    throw RpcFailure(1001, "invalid search context", "INVALID_ARGUMENT");
  auto guard = ctx.state->lock();
  auto found = map_errors(
      [&] { return session_search::context(*guard->db, session_id, message_id, *direction, query); });
  // Bad input was refused above, so an empty result here means that the message was not found, and
  // it gets its own code.
  if (!found) throw RpcFailure(1007, "message not found", "NOT_FOUND");
  return found->to_json();
}

Json search_query(RequestContext& ctx) {
  // A "query" member of any type wins over "q".
  const bool has_query = json::member(ctx.params, "query") != nullptr;
  // With {"query": "a", "q": "b"} the search is for "a"; "q" is read only when "query" is absent.
  const std::string query = str_or_empty(ctx.params, has_query ? "query" : "q");
  const int64_t limit = opt_i64(ctx.params, "limit").value_or(20);
  auto guard = ctx.state->lock();
  auto hits = map_errors([&] { return sessions::search_messages(*guard->db, query, limit); });
  Json list = Json::array();
  for (const auto& h : hits) list.push_back(h.to_json());
  return Json{{"hits", std::move(list)}};
}

Json token_usage_history(RequestContext& ctx) {
  const std::string bucket = opt_str(ctx.params, "bucket").value_or("day");
  auto guard = ctx.state->lock();
  // Either end of the range may be missing; the empty optional is passed on, and no default date
  // is filled in here.
  const auto start = opt_i64(ctx.params, "startDate");
  const auto end = opt_i64(ctx.params, "endDate");
  // The handler catches for itself instead of using map_errors because two failures need different
  // codes. Keep the specific catch first: handlers are tried in order, and a more general match
  // ahead of it would win.
  try {
    return sessions::get_token_usage_history(guard->db->conn(), start, end, bucket);
  } catch (const sessions::UsageRangeTooLarge& e) {
    throw RpcFailure(invalid_params(e.message()));
  } catch (const Error& e) {
    throw RpcFailure(internal_err(e));
  }
}

}  // namespace

// The usage history is registered here too, although its name belongs to the "stats." family and
// not to "search.".
void register_search_methods(MethodTable& t) {
  t.add("search.query", search_query);
  t.add("search.sessions", search_sessions);
  t.add("search.context", search_context);
  t.add("stats.getTokenUsageHistory", token_usage_history);
}

}  // namespace kivo::rpc
