// session.queuePush, queueList, queueRemove, queueReorder and queuePrioritize: the per-session
// queue of waiting user turns, which the host only stores.
//
// Push and prioritize map their refusals by text (queue_push_err, queue_prioritize_err); every
// other operation failure is 1000 INTERNAL with its text.
#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
#include "rpc/params.hpp"
#include "sessions/queue.hpp"
#include "state.hpp"

namespace kivo::rpc {
namespace {

// Starts from an explicit array, so an empty queue is sent as [] and not as null.
Json entries_json(const std::vector<turn_queue::QueuedTurn>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(e.to_json());
  return out;
}

Json queue_push(RequestContext& ctx) {
  // The whole parameter object is the queue input, so its fields are checked by input_from_value
  // and not one by one here. A bad input is refused before the lock is taken.
  auto input = turn_queue::input_from_value(ctx.params);
  if (!input) throw RpcFailure(invalid_params(input.error()));
  auto guard = ctx.state->lock();
  // The input is moved into the queue and is spent afterwards; the reply is built from the entry
  // that push returns.
  auto entry = map_errors([&] { return turn_queue::push(guard->db->conn(), std::move(*input)); }, queue_push_err);
  return Json{{"entry", entry.to_json()}};
}

Json queue_list(RequestContext& ctx) {
  // Optional here: without a sessionId the empty value goes to turn_queue::list, which decides
  // what to return.
  auto session_id = opt_str(ctx.params, "sessionId");
  auto guard = ctx.state->lock();
  auto entries = map_errors([&] { return turn_queue::list(guard->db->conn(), session_id); });
  return Json{{"entries", entries_json(entries)}};
}

Json queue_remove(RequestContext& ctx) {
  const std::string id = require_str(ctx.params, "id");
  auto guard = ctx.state->lock();
  const bool removed = map_errors([&] { return turn_queue::remove(guard->db->conn(), id); });
  // False is an ordinary reply; prioritize, by contrast, turns a missing entry into NOT_FOUND.
  return Json{{"removed", removed}};
}

Json queue_reorder(RequestContext& ctx) {
  const std::string id = require_str(ctx.params, "id");
  const std::string direction = require_str(ctx.params, "direction");
  // Gets its value in the two accepted branches; the third throws, so it is never read unset.
  turn_queue::Direction d;
  // The words must match exactly: "Up" is refused like any unknown word, and before the lock is
  // taken.
  if (direction == "up") {
    d = turn_queue::Direction::up;
  } else if (direction == "down") {
    d = turn_queue::Direction::down;
  } else {
    throw RpcFailure(invalid_params("unknown direction: " + direction));
  }
  auto guard = ctx.state->lock();
  const bool moved = map_errors([&] { return turn_queue::reorder(guard->db->conn(), id, d); });
  return Json{{"moved", moved}};
}

Json queue_prioritize(RequestContext& ctx) {
  const std::string id = require_str(ctx.params, "id");
  auto guard = ctx.state->lock();
  auto entry = map_errors([&] { return turn_queue::prioritize(guard->db->conn(), id); }, queue_prioritize_err);
  // Refusals are thrown and go through queue_prioritize_err; an entry that does not exist comes
  // back empty and is answered here.
  if (!entry) throw RpcFailure(1007, "queue entry not found", "NOT_FOUND");
  return Json{{"entry", entry->to_json()}};
}

}  // namespace

void register_session_queue_methods(MethodTable& t) {
  t.add("session.queuePush", queue_push);
  t.add("session.queueList", queue_list);
  t.add("session.queueRemove", queue_remove);
  t.add("session.queueReorder", queue_reorder);
  t.add("session.queuePrioritize", queue_prioritize);
}

}  // namespace kivo::rpc
