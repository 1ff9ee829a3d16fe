/*
 * Keeps the turns waiting in each session as rows of `turn_queue` and defines the order in which
 * they are listed. push appends an entry by position, reorder swaps positions among entries
 * without a priority, and prioritize gives an entry a priority, which puts it ahead of those
 * without one. These three read and write in one transaction, because what they write depends on
 * the rows just read. Whole entries are read through one shared column list and row_to_entry.
 */
#include "sessions/queue.hpp"

#include <fmt/format.h>

#include "sessions/records.hpp"
#include "support/error.hpp"
#include "support/record_reader.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace kivo::turn_queue {
namespace {

// row_to_entry reads these columns by index, from id at 0 to priority at 11, so a change of order
// here must be made there too. As a string literal it joins with the WHERE or ORDER BY that
// follows it, and the trailing space keeps the words apart.
#define KIVO_QUEUE_COLUMNS                                                                     \
  "SELECT id, session_id, principal, idempotency_key, input_hash, content, attachments_json, " \
  "permission_mode, position, created_at, session_message_id, priority FROM turn_queue "

// Prioritized entries first, in the order they were prioritized; then the rest by position.
#define KIVO_QUEUE_ORDER "(priority IS NULL) ASC, priority ASC, position ASC"

// Built on the first call and shared by later ones. A missing id is filled in by push, and a
// missing idempotencyKey skips its check for repeats.
const record::Record<QueuedTurnInput>& input_shape() {
  static const record::Record<QueuedTurnInput> shape(
      "QueuedTurnInput", {
                             record::optional_text<&QueuedTurnInput::id>("id"),
                             record::text<&QueuedTurnInput::session_id>("sessionId"),
                             record::text<&QueuedTurnInput::principal>("principal"),
                             record::optional_text<&QueuedTurnInput::idempotency_key>("idempotencyKey"),
                             record::text<&QueuedTurnInput::input_hash>("inputHash"),
                             record::text<&QueuedTurnInput::content>("content"),
                             record::optional_text<&QueuedTurnInput::session_message_id>("sessionMessageId"),
                             record::optional_any<&QueuedTurnInput::attachments>("attachments"),
                             record::text<&QueuedTurnInput::permission_mode>("permissionMode"),
                         });
  return shape;
}

// Names the column in the error, as in "turn_queue.content is NULL", so that an incomplete row
// fails instead of passing for an entry with empty text.
std::string required_text(const db::Statement& row, int col, std::string_view name) {
  if (row.is_null(col)) throw Error::format("turn_queue.{} is NULL", name);
  return row.get_text(col);
}

bool session_exists(db::Connection& conn, std::string_view session_id) {
  auto st = conn.prepare("SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1)");
  st.bind(1, session_id);
  return st.step() && st.get_i64(0) != 0;
}

// The turn a queued entry answers must deliver a collaboration message that waits for this
// session; anything else would let a client attach another session's traffic to its turn.
bool queued_message_for(db::Connection& conn, std::string_view message_id, std::string_view session_id) {
  auto st = conn.cached(
      "SELECT EXISTS(SELECT 1 FROM session_collaboration_messages "
      "WHERE id = ?1 AND target_session_id = ?2 AND status = 'queued')");
  st->bind_all(message_id, session_id);
  return st->step() && st->get_i64(0) != 0;
}

// Call it only with a key set; push tests that first. A key counts per session and principal, so
// two principals can use the same one without getting each other's entry.
std::optional<QueuedTurn> entry_by_key(db::Connection& conn, const QueuedTurnInput& input) {
  auto st = conn.cached(KIVO_QUEUE_COLUMNS "WHERE session_id = ?1 AND principal = ?2 AND idempotency_key = ?3");
  st->bind_all(input.session_id, input.principal, *input.idempotency_key);
  if (!st->step()) return std::nullopt;
  return row_to_entry(*st);
}

std::optional<QueuedTurn> entry_by_id(db::Connection& conn, std::string_view entry_id) {
  auto st = conn.cached(KIVO_QUEUE_COLUMNS "WHERE id = ?1");
  st->bind(1, entry_id);
  if (!st->step()) return std::nullopt;
  return row_to_entry(*st);
}

}  // namespace

Json QueuedTurn::to_json() const {
  Json out = {
      {"id", id},           {"sessionId", session_id},           {"principal", principal}, {"inputHash", input_hash},
      {"content", content}, {"permissionMode", permission_mode}, {"position", position},   {"createdAt", created_at},
  };
  if (idempotency_key) out["idempotencyKey"] = *idempotency_key;
  if (session_message_id) out["sessionMessageId"] = *session_message_id;
  if (attachments) out["attachments"] = *attachments;
  if (priority) out["priority"] = *priority;
  return out;
}

std::expected<QueuedTurnInput, std::string> input_from_value(Json value) {
  return input_shape().from_value(std::move(value));
}

QueuedTurn row_to_entry(const db::Statement& row) {
  QueuedTurn e;
  e.id = required_text(row, 0, "id");
  e.session_id = required_text(row, 1, "session_id");
  e.principal = required_text(row, 2, "principal");
  e.idempotency_key = row.get_opt_text(3);
  e.input_hash = required_text(row, 4, "input_hash");
  e.content = required_text(row, 5, "content");
  // Stored text that does not parse leaves attachments absent; the rest of the entry still loads.
  if (auto text = row.get_opt_text(6)) {
    if (auto parsed = json::parse_strict(*text)) e.attachments = std::move(*parsed);
  }
  e.permission_mode = required_text(row, 7, "permission_mode");
  if (row.is_null(8)) throw Error("turn_queue.position is NULL");
  e.position = row.get_i64(8);
  if (row.is_null(9)) throw Error("turn_queue.created_at is NULL");
  e.created_at = time::ms_to_ts(row.get_i64(9));
  e.session_message_id = row.get_opt_text(10);
  e.priority = row.get_opt_i64(11);
  return e;
}

QueuedTurn push(db::Connection& conn, QueuedTurnInput input) {
  if (!sessions::is_valid_permission_mode(input.permission_mode)) throw Error(std::string(kInvalidPermissionMode));
  return db::in_transaction(conn, [&] {
    if (!session_exists(conn, input.session_id)) throw Error("session not found: " + input.session_id);
    if (input.idempotency_key) {
      // A repeated request gets the entry stored the first time. This comes before the message and
      // capacity checks, so a retry still succeeds when the queue has filled up since or the
      // message is no longer 'queued'. The same key with another input_hash is a conflict. Once
      // the entry is removed, its key matches nothing and a repeat is queued anew.
      if (auto stored = entry_by_key(conn, input)) {
        if (stored->input_hash != input.input_hash) throw Error(std::string(kIdempotencyConflict));
        return std::move(*stored);
      }
    }
    if (input.session_message_id && !queued_message_for(conn, *input.session_message_id, input.session_id))
      throw Error(std::string(kUnknownSessionMessage));

    int64_t count = 0;
    int64_t max_position = 0;
    {
      // The next position comes from MAX, not from the count, since removals leave gaps: with
      // positions 1 and 3 left, the new entry gets 4, where count + 1 would give a second 3.
      // COALESCE turns the NULL of an empty queue into 0, so its first entry gets 1.
      auto st = conn.prepare("SELECT COUNT(*), COALESCE(MAX(position), 0) FROM turn_queue WHERE session_id = ?1");
      st.bind(1, input.session_id);
      if (st.step()) {
        count = st.get_i64(0);
        max_position = st.get_i64(1);
      }
    }
    if (count >= kMaxEntriesPerSession) throw Error(std::string(kQueueFull));

    QueuedTurn e;
    // A blank id counts as none; another is stored as given, surrounding spaces included.
    e.id = input.id && !unicode::trim_whitespace(*input.id).empty() ? *input.id : uuid::new_v4();
    std::optional<std::string> attachments_json;
    if (input.attachments) attachments_json = json::dump(*input.attachments);
    const int64_t created_ms = time::now_ms();
    e.position = max_position + 1;

    conn.prepare(
            "INSERT INTO turn_queue (id, session_id, principal, idempotency_key, input_hash, content, "
            "attachments_json, permission_mode, position, created_at, session_message_id) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)")
        .bind_all(e.id, input.session_id, input.principal, input.idempotency_key, input.input_hash, input.content,
                  attachments_json, input.permission_mode, e.position, created_ms, input.session_message_id)
        .exec();

    // The input is moved from only now, after the insert has used its values.
    e.session_id = std::move(input.session_id);
    e.principal = std::move(input.principal);
    e.idempotency_key = std::move(input.idempotency_key);
    e.input_hash = std::move(input.input_hash);
    e.content = std::move(input.content);
    e.session_message_id = std::move(input.session_message_id);
    e.attachments = std::move(input.attachments);
    e.permission_mode = std::move(input.permission_mode);
    e.created_at = time::ms_to_ts(created_ms);
    return e;
  });
}

// Entries at position 1 without a priority, 2 with priority 2 and 3 with priority 1 come out as 3,
// 2, 1. Without a session id, sessions follow one another by id, each in that order.
std::vector<QueuedTurn> list(db::Connection& conn, const std::optional<std::string>& session_id) {
  std::vector<QueuedTurn> out;
  if (session_id) {
    auto st = conn.cached(KIVO_QUEUE_COLUMNS "WHERE session_id = ?1 ORDER BY " KIVO_QUEUE_ORDER);
    st->bind(1, *session_id);
    while (st->step()) out.push_back(row_to_entry(*st));
  } else {
    auto st = conn.cached(KIVO_QUEUE_COLUMNS "ORDER BY session_id ASC, " KIVO_QUEUE_ORDER);
    while (st->step()) out.push_back(row_to_entry(*st));
  }
  return out;
}

// False when no row has the id. The remaining entries keep their positions.
bool remove(db::Connection& conn, std::string_view entry_id) {
  return conn.cached("DELETE FROM turn_queue WHERE id = ?1")->bind(1, entry_id).exec() > 0;
}

// Trades positions with the nearest unprioritized entry in that direction; gaps do not matter.
// With positions 1, 2 and 4, moving the last one up gives it 2 and its neighbour 4. An unknown id,
// a prioritized entry or one already at the end returns false before anything is written.
bool reorder(db::Connection& conn, std::string_view entry_id, Direction direction) {
  db::Transaction tx(conn);
  std::string session_id;
  int64_t position = 0;
  {
    auto st = conn.cached("SELECT session_id, position, priority FROM turn_queue WHERE id = ?1");
    st->bind(1, entry_id);
    if (!st->step()) return false;
    if (!st->is_null(2)) return false;  // prioritized entries stay where they are
    session_id = st->get_text(0);
    position = st->get_i64(1);
  }
  std::string neighbour_id;
  int64_t neighbour_position = 0;
  {
    auto st = conn.cached(
        direction == Direction::up
            ? "SELECT id, position FROM turn_queue WHERE session_id = ?1 AND priority IS NULL AND position < ?2 "
              "ORDER BY position DESC LIMIT 1"
            : "SELECT id, position FROM turn_queue WHERE session_id = ?1 AND priority IS NULL AND position > ?2 "
              "ORDER BY position ASC LIMIT 1");
    st->bind_all(session_id, position);
    if (!st->step()) return false;
    neighbour_id = st->get_text(0);
    neighbour_position = st->get_i64(1);
  }
  {
    // Between the two updates both rows hold the same position, so they must be committed
    // together. SQLite takes new bindings only after a reset, hence the one before the second
    // pair.
    auto st = conn.cached("UPDATE turn_queue SET position = ?1 WHERE id = ?2");
    st->bind_all(neighbour_position, entry_id).exec();
    st->reset();
    st->bind_all(position, neighbour_id).exec();
  }
  tx.commit();
  return true;
}

// Puts the entry behind those prioritized earlier in its session: with priorities 1 and 2 present
// it gets 3, and the first one gets 1. An unknown id gives nullopt, while a second call for the
// same entry throws, so its place among the prioritized does not shift.
std::optional<QueuedTurn> prioritize(db::Connection& conn, std::string_view entry_id) {
  db::Transaction tx(conn);
  std::string session_id;
  {
    auto st = conn.cached("SELECT session_id, priority FROM turn_queue WHERE id = ?1");
    st->bind(1, entry_id);
    if (!st->step()) return std::nullopt;
    if (!st->is_null(1)) throw Error(std::string(kAlreadyPrioritized));
    session_id = st->get_text(0);
  }
  int64_t next = 1;
  {
    auto st = conn.prepare("SELECT COALESCE(MAX(priority), 0) + 1 FROM turn_queue WHERE session_id = ?1");
    st.bind(1, session_id);
    if (st.step()) next = st.get_i64(0);
  }
  conn.cached("UPDATE turn_queue SET priority = ?1 WHERE id = ?2")->bind_all(next, entry_id).exec();
  // Read back before the commit, so the result carries the new priority and a missing row throws
  // while the change is still uncommitted.
  auto entry = entry_by_id(conn, entry_id);
  if (!entry) throw Error("queue entry vanished while prioritizing");
  tx.commit();
  return entry;
}

}  // namespace kivo::turn_queue
