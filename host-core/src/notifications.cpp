/*
 * Stores and reads the notifications that finished turns leave behind. insert_for_terminal_turn
 * copies the session's title into the new row, so listing needs no join, and trims old rows after
 * each real insert. Listing and trimming share one order, creation time then id, so the rows kept
 * are those a full listing shows first. The read state is a nullable time: NULL means unread, and
 * the marking functions preserve a time already set.
 */
#include "notifications.hpp"

#include <algorithm>

#include "support/error.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace kivo::notifications {
namespace {

// The id breaks ties between rows of the same millisecond, keeping the order stable. list() reads
// the columns by position, so both queries must select them in the same order.
constexpr std::string_view kListAll =
    "SELECT n.id, n.kind, n.session_id, n.session_title, n.turn_id, n.error_code,\n"
    "            n.created_at, n.read_at\n"
    "     FROM notifications n\n"
    "             ORDER BY n.created_at DESC, n.id DESC LIMIT ?1";
constexpr std::string_view kListUnread =
    "SELECT n.id, n.kind, n.session_id, n.session_title, n.turn_id, n.error_code,\n"
    "            n.created_at, n.read_at\n"
    "     FROM notifications n\n"
    "             WHERE n.read_at IS NULL\n"
    "             ORDER BY n.created_at DESC, n.id DESC LIMIT ?1";

// A NULL in a column that must hold a value fails the read rather than becoming "" or 0.
std::string required_text(const db::Statement& st, int col, std::string_view name) {
  if (st.is_null(col)) throw Error::format("invalid column type Null at index: {}, name: {}", col, name);
  return st.get_text(col);
}

int64_t required_i64(const db::Statement& st, int col, std::string_view name) {
  if (st.is_null(col)) throw Error::format("invalid column type Null at index: {}, name: {}", col, name);
  return st.get_i64(col);
}

}  // namespace

Json Notification::to_json() const {
  return Json{{"id", id},
              {"kind", kind},
              {"sessionId", session_id},
              {"sessionTitle", session_title},
              {"turnId", turn_id},
              {"errorCode", error_code ? Json(*error_code) : Json(nullptr)},
              {"createdAt", time::ms_to_ts(created_at)},
              {"readAt", read_at ? Json(time::ms_to_ts(*read_at)) : Json(nullptr)}};
}

std::optional<Notification> insert_for_terminal_turn(db::Connection& conn, std::string_view turn_id,
                                                     std::string_view status,
                                                     const std::optional<std::string>& error_code) {
  std::string kind;
  if (status == "completed") {
    kind = "task.completed";
  } else if (status == "error") {
    kind = "task.failed";
  } else {
    // Other ways for a turn to end leave no notification and touch no table.
    return std::nullopt;
  }

  std::string session_id, title;
  {
    auto st = conn.cached(
        "SELECT t.session_id, s.title\n"
        "             FROM turns t JOIN sessions s ON s.id = t.session_id\n"
        "             WHERE t.id = ?1");
    st->bind(1, turn_id);
    // The inner join also yields no row when the turn's session is missing, so that case ends here
    // too.
    if (!st->step()) return std::nullopt;
    session_id = required_text(*st, 0, "session_id");
    title = required_text(*st, 1, "title");
  }

  Notification n;
  n.id = uuid::new_v4();
  n.kind = std::move(kind);
  n.session_id = std::move(session_id);
  n.session_title = std::move(title);
  n.turn_id = std::string(turn_id);
  n.error_code = error_code;
  n.created_at = time::now_ms();

  // The conflict clause makes a repeated call for the same turn harmless: the first row stays as
  // it is and the count of inserted rows is 0.
  const int64_t inserted =
      conn.cached(
              "INSERT INTO notifications\n"
              "                (id, kind, session_id, session_title, turn_id, error_code, created_at)\n"
              "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
              "             ON CONFLICT(turn_id) DO NOTHING")
          ->bind_all(n.id, n.kind, n.session_id, n.session_title, n.turn_id, n.error_code, n.created_at)
          .exec();
  // Returning here also skips the trim, as the table has not grown.
  if (inserted == 0) return std::nullopt;

  // In SQLite, LIMIT -1 means no limit and is needed to give an OFFSET. The subquery skips the
  // newest kKeep rows and yields the rest: with 203 rows, the 3 oldest are deleted.
  conn.cached(
          "DELETE FROM notifications\n"
          "         WHERE id IN (\n"
          "           SELECT id FROM notifications\n"
          "           ORDER BY created_at DESC, id DESC\n"
          "           LIMIT -1 OFFSET ?1\n"
          "         )")
      ->bind(1, kKeep)
      .exec();
  return n;
}

ListResult list(db::Connection& conn, bool unread_only, int64_t limit) {
  // A limit of 0 or -5 becomes 1 and 1000 becomes 200. Without the lower bound, a negative limit
  // would make SQLite return every row.
  const int64_t clamped = std::clamp<int64_t>(limit, 1, kMaxListLimit);
  ListResult out;
  {
    auto st = conn.cached(unread_only ? kListUnread : kListAll);
    st->bind(1, clamped);
    while (st->step()) {
      Notification n;
      n.id = required_text(*st, 0, "id");
      n.kind = required_text(*st, 1, "kind");
      n.session_id = required_text(*st, 2, "session_id");
      n.session_title = required_text(*st, 3, "session_title");
      n.turn_id = required_text(*st, 4, "turn_id");
      // Of the columns read, only the error code and the read time may be NULL; the required_
      // helpers throw on it.
      n.error_code = st->get_opt_text(5);
      n.created_at = required_i64(*st, 6, "created_at");
      n.read_at = st->get_opt_i64(7);
      out.notifications.push_back(std::move(n));
    }
  }
  // Counted separately, because the rows above may be cut by the limit or include read ones.
  auto count = conn.cached("SELECT COUNT(*) FROM notifications WHERE read_at IS NULL");
  if (count->step()) out.unread_count = count->get_i64(0);
  return out;
}

bool mark_read(db::Connection& conn, std::string_view id) {
  // COALESCE keeps the first read time. SQLite counts a matched row as changed even when its value
  // stays the same, so marking a read notification again still returns true.
  const int64_t changed = conn.cached("UPDATE notifications SET read_at = COALESCE(read_at, ?1) WHERE id = ?2")
                              ->bind_all(time::now_ms(), id)
                              .exec();
  return changed > 0;
}

void mark_all_read(db::Connection& conn) {
  // The filter leaves the times of already read rows alone.
  conn.cached("UPDATE notifications SET read_at = ?1 WHERE read_at IS NULL")->bind(1, time::now_ms()).exec();
}

void clear(db::Connection& conn) { conn.cached("DELETE FROM notifications")->exec(); }

}  // namespace kivo::notifications
