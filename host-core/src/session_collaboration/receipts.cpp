/*
 * Builds the reply message that carries a finished message's outcome back to its sender and stores
 * it under a key made from that message's id. The key is looked up before anything is inserted, so
 * a repeated call yields the stored row.
 */
#include "session_collaboration/receipts.hpp"

#include <limits>

#include "support/uuid.hpp"

namespace kivo::session_collaboration::receipts {
namespace {

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::optional<Message> callback(db::Connection& conn, const Message& m) {
  if (!m.notify_on_completion || m.kind == "completion") return std::nullopt;
  const std::string key = "completion:" + m.id;
  if (auto found = repository::existing(conn, m.plugin_id, m.target_session_id, key)) return found;
  // A sender that is gone gets no receipt; the operation that finished the message goes on.
  auto sender_title = repository::live_title(conn, m.source_session_id);
  if (!sender_title) return std::nullopt;
  Message r;
  r.id = uuid::new_v4();
  r.plugin_id = m.plugin_id;
  // Source and target swap here. The lookup above therefore passes the original target as the
  // receipt's source, and both must name the same session for the key to match.
  r.source_session_id = m.target_session_id;
  r.source_title = m.target_title;
  r.target_session_id = m.source_session_id;
  r.target_title = std::move(*sender_title);
  r.kind = "completion";
  r.content = json::dump(Json{{"error", optional_text(m.error)},
                              {"messageId", m.id},
                              {"result", optional_text(m.result)},
                              {"sessionId", m.target_session_id},
                              {"status", m.status},
                              {"turnId", optional_text(m.turn_id)}});
  r.status = "queued";
  r.notify_on_completion = false;
  r.reply_to_message_id = m.id;
  // The receipt costs one hop, so 8 becomes 7. The lowest int64 value stays as it is, because
  // subtracting from it would overflow.
  r.remaining_hops = m.remaining_hops == std::numeric_limits<int64_t>::min() ? m.remaining_hops : m.remaining_hops - 1;
  r.permission_ceiling = m.permission_ceiling;
  repository::insert(conn, r, key);
  return r;
}

}  // namespace kivo::session_collaboration::receipts
