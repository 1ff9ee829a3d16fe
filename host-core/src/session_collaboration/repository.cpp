/*
 * Translates between database rows and the message values that the collaboration code passes
 * around. Message reads share one column list and one mapper that turns positions into fields, so
 * a row looks the same whichever query found it. In the other direction a row enters together with
 * its idempotency key, and the failure update touches it only while it is still queued. Hop
 * budgets and worker counts are computed from the tables on each call, not kept in memory.
 */
#include "session_collaboration/repository.hpp"

#include "support/error.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"

namespace kivo::session_collaboration {

Json Message::to_json() const {
  Json out{{"id", id},
           {"pluginId", plugin_id},
           {"sourceSessionId", source_session_id},
           {"sourceTitle", source_title},
           {"targetSessionId", target_session_id},
           {"targetTitle", target_title},
           {"kind", kind},
           {"content", content},
           {"status", status},
           {"notifyOnCompletion", notify_on_completion},
           {"createdAt", created_at},
           {"updatedAt", updated_at},
           {"permissionCeiling", permission_ceiling}};
  if (turn_id) out["turnId"] = *turn_id;
  if (reply_to_message_id) out["replyToMessageId"] = *reply_to_message_id;
  if (result) out["result"] = *result;
  if (error) out["error"] = *error;
  return out;
}

Json to_json(const std::vector<Message>& messages) {
  Json out = Json::array();
  for (const auto& m : messages) out.push_back(m.to_json());
  return out;
}

namespace repository {
namespace {

// Takes one row at most, so a query that can match several must put the wanted one first.
std::optional<Message> first(db::CachedStatement& st) {
  if (!st->step()) return std::nullopt;
  return row(*st);
}

std::vector<Message> all(db::CachedStatement& st) {
  std::vector<Message> out;
  while (st->step()) out.push_back(row(*st));
  return out;
}

// The space matters: kSelect ends in the table name, and the tail would otherwise run into it.
std::string sql(std::string_view tail) {
  std::string text(kSelect);
  text += ' ';
  text += tail;
  return text;
}

}  // namespace

// Positions follow kSelect, so a column added or moved there must be moved here too. Position 9 is
// an integer flag where any non-zero value is true, and 14 and 15 are milliseconds turned into
// text.
Message row(const db::Statement& st) {
  Message m;
  m.id = st.text_at(0);
  m.plugin_id = st.text_at(1);
  m.source_session_id = st.text_at(2);
  m.source_title = st.text_at(3);
  m.target_session_id = st.text_at(4);
  m.target_title = st.text_at(5);
  m.kind = st.text_at(6);
  m.content = st.text_at(7);
  m.status = st.text_at(8);
  m.notify_on_completion = st.i64_at(9) != 0;
  m.turn_id = st.opt_text_at(10);
  m.reply_to_message_id = st.opt_text_at(11);
  m.result = st.opt_text_at(12);
  m.error = st.opt_text_at(13);
  m.created_at = time::ms_to_ts(st.i64_at(14));
  m.updated_at = time::ms_to_ts(st.i64_at(15));
  m.remaining_hops = st.i64_at(16);
  m.permission_ceiling = st.text_at(17);
  return m;
}

std::optional<Message> get(db::Connection& conn, std::string_view id) {
  auto st = conn.cached(sql("WHERE id = ?1"));
  st->bind(1, id);
  return first(st);
}

std::optional<Message> existing(db::Connection& conn, std::string_view plugin_id, std::string_view source_session_id,
                                std::string_view idempotency_key) {
  // The key is only a filter: kSelect does not read it and Message has no field for it, so a
  // caller must rebuild it to find the row.
  auto st = conn.cached(sql("WHERE plugin_id = ?1 AND source_session_id = ?2 AND idempotency_key = ?3"));
  st->bind_all(plugin_id, source_session_id, idempotency_key);
  return first(st);
}

std::optional<Message> latest_incoming(db::Connection& conn, std::string_view target_session_id,
                                       const std::optional<std::string>& turn_id) {
  // A null ?2 switches the turn filter off. Messages created in the same millisecond tie on
  // created_at, and the higher rowid then comes first.
  auto st = conn.cached(
      sql("WHERE target_session_id = ?1 AND (?2 IS NULL OR turn_id = ?2) ORDER BY created_at DESC, rowid DESC "
          "LIMIT 1"));
  st->bind_all(target_session_id, turn_id);
  return first(st);
}

std::vector<Message> pending_callbacks(db::Connection& conn, const std::optional<std::string>& target_session_id) {
  // Receipts past the limit stay queued and come up in a later call once older ones have left that
  // status.
  auto st = conn.cached(
      sql("WHERE kind = 'completion' AND status = 'queued' AND (?1 IS NULL OR target_session_id = ?1) "
          "ORDER BY created_at ASC, rowid ASC LIMIT ?2"));
  st->bind_all(target_session_id, kPendingCallbackLimit);
  return all(st);
}

std::vector<Message> recent(db::Connection& conn, std::string_view session_id, int64_t limit) {
  auto st = conn.cached(
      sql("WHERE source_session_id = ?1 OR target_session_id = ?1 ORDER BY created_at DESC, rowid DESC LIMIT ?2"));
  st->bind_all(session_id, limit);
  return all(st);
}

std::optional<Message> by_turn(db::Connection& conn, std::string_view turn_id) {
  auto st = conn.cached(sql("WHERE turn_id = ?1 LIMIT 1"));
  st->bind(1, turn_id);
  return first(st);
}

// Both times bind the single ?18, so they start out equal. The caller's copy gets them only after
// the statement has run, so a thrown constraint violation leaves its texts unchanged.
void insert(db::Connection& conn, Message& m, std::string_view idempotency_key) {
  const int64_t now = time::now_ms();
  conn.cached(
          "INSERT INTO session_collaboration_messages (id, plugin_id, source_session_id, source_title, "
          "target_session_id, target_title, kind, content, status, notify_on_completion, turn_id, "
          "reply_to_message_id, idempotency_key, remaining_hops, permission_ceiling, result, error, created_at, "
          "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?18)")
      ->bind_all(m.id, m.plugin_id, m.source_session_id, m.source_title, m.target_session_id, m.target_title, m.kind,
                 m.content, m.status, m.notify_on_completion, m.turn_id, m.reply_to_message_id, idempotency_key,
                 m.remaining_hops, m.permission_ceiling, m.result, m.error, now)
      .exec();
  m.created_at = m.updated_at = time::ms_to_ts(now);
}

// A session with deleted_at set counts as gone, the same as one with no row. This form lets the
// caller decide what that means, while `title` turns it into an error.
std::optional<std::string> live_title(db::Connection& conn, std::string_view session_id) {
  auto st = conn.cached("SELECT title FROM sessions WHERE id = ?1 AND deleted_at IS NULL");
  st->bind(1, session_id);
  if (!st->step()) return std::nullopt;
  return st->get_text(0);
}

std::string title(db::Connection& conn, std::string_view session_id) {
  auto t = live_title(conn, session_id);
  if (!t) throw Error("NOT_FOUND: session " + std::string(session_id));
  return std::move(*t);
}

// The status guard keeps a message that has already been claimed or cancelled from being
// overwritten. No receipt is written here.
void fail_queued(db::Connection& conn, std::string_view message_id, std::string_view error) {
  conn.cached(
          "UPDATE session_collaboration_messages SET status = 'failed', error = ?2, updated_at = ?3 "
          "WHERE id = ?1 AND status = 'queued'")
      ->bind_all(message_id, unicode::prefix_chars(error, kMaxErrorChars), time::now_ms())
      .exec();
}

// A chain of messages, each sent from a turn that delivered the one before, loses one hop per
// step: 8, 7 and so on down to 1. The turn that delivers the message with 1 may not send again,
// which stops sessions from prompting each other endlessly.
int64_t remaining_hops(db::Connection& conn, std::string_view source_session_id,
                       const std::optional<std::string>& source_turn_id) {
  if (source_turn_id) {
    // The id alone is not enough: the turn must belong to the sender and still be running, so a
    // finished turn cannot be used to send.
    auto st = conn.cached("SELECT 1 FROM turns WHERE id = ?1 AND session_id = ?2 AND status = 'running'");
    st->bind_all(*source_turn_id, source_session_id);
    if (!st->step()) throw Error("PERMISSION_DENIED: sending turn is no longer active");
  }
  // The join ties a message to the turn that claimed it. Without a turn id, a running turn of the
  // session is matched. No row means that no running turn was started by a message, so the full
  // budget applies.
  auto st = conn.cached(
      "SELECT m.remaining_hops FROM session_collaboration_messages m JOIN turns t ON m.turn_id = t.id "
      "WHERE t.session_id = ?1 AND t.status = 'running' AND (?2 IS NULL OR t.id = ?2) LIMIT 1");
  st->bind_all(source_session_id, source_turn_id);
  if (!st->step()) return kInitialHops;
  const int64_t hops = st->i64_at(0);
  if (hops <= 1) throw Error("LIMIT_EXCEEDED: autonomous communication limit reached; await user input");
  return hops - 1;
}

Json origin(const Message& m) {
  Json out{{"messageId", m.id},
           {"sourceSessionId", m.source_session_id},
           {"sourceTitle", m.source_title},
           {"targetSessionId", m.target_session_id},
           {"kind", m.kind}};
  if (m.reply_to_message_id) out["replyToMessageId"] = *m.reply_to_message_id;
  return out;
}

// The link row alone decides this; whether the worker is busy plays no part.
bool is_worker(db::Connection& conn, std::string_view session_id) {
  auto st = conn.cached("SELECT 1 FROM session_collaboration_links WHERE session_id = ?1");
  st->bind(1, session_id);
  return st->step();
}

void insert_link(db::Connection& conn, std::string_view worker_session_id, std::string_view created_by_session_id,
                 std::string_view plugin_id) {
  conn.cached(
          "INSERT INTO session_collaboration_links (session_id, created_by_session_id, plugin_id, created_at) "
          "VALUES (?1, ?2, ?3, ?4)")
      ->bind_all(worker_session_id, created_by_session_id, plugin_id, time::now_ms())
      .exec();
}

ActiveWorkers active_workers(db::Connection& conn, std::string_view plugin_id, std::string_view source_session_id) {
  // The comparison yields 1 or 0 per link, so its sum counts the workers this session spawned;
  // over no rows SUM is NULL, hence COALESCE. EXISTS keeps a worker with several queued messages
  // at one count. With three busy workers of the plugin, two of them spawned by this session, the
  // result is 2 and 3.
  auto st = conn.cached(
      "SELECT COALESCE(SUM(l.created_by_session_id = ?2), 0), COUNT(*) FROM session_collaboration_links l "
      "WHERE l.plugin_id = ?1 AND (EXISTS (SELECT 1 FROM turns t WHERE t.session_id = l.session_id AND "
      "t.status = 'running') OR EXISTS (SELECT 1 FROM session_collaboration_messages m WHERE "
      "m.target_session_id = l.session_id AND m.status IN ('queued', 'running')))");
  st->bind_all(plugin_id, source_session_id);
  ActiveWorkers out;
  if (st->step()) {
    out.by_source = st->get_i64(0);
    out.by_plugin = st->get_i64(1);
  }
  return out;
}

int64_t queued_count(db::Connection& conn, std::string_view target_session_id) {
  auto st = conn.cached(
      "SELECT COUNT(*) FROM session_collaboration_messages WHERE target_session_id = ?1 AND status = 'queued'");
  st->bind(1, target_session_id);
  // COUNT yields one row even when nothing matches, so the step result is not needed to tell zero
  // apart.
  st->step();
  return st->get_i64(0);
}

}  // namespace repository
}  // namespace kivo::session_collaboration
