/*
 * Keeps the record of touched files in the database through cached statements on the caller's
 * connection. Recording upserts one row stamped with the current time; listing joins the rows to
 * their sessions for the title and turns each into an Artifact by column position. One row reader
 * serves both list queries, so their five columns have to stay in the same order.
 */
#include "artifacts.hpp"

#include <algorithm>

#include "support/error.hpp"
#include "support/time.hpp"

namespace kivo::artifacts {
namespace {

std::string required_text(const db::Statement& st, int col, std::string_view name) {
  if (st.is_null(col)) throw Error::format("invalid column type Null at index: {}, name: {}", col, name);
  return st.get_text(col);
}

Artifact read_row(const db::Statement& st) {
  Artifact a;
  a.session_id = required_text(st, 0, "session_id");
  // The title is the one column that may be NULL here; to_json then writes null for it and keeps
  // the key.
  a.session_title = st.get_opt_text(1);
  a.path = required_text(st, 2, "path");
  a.op = required_text(st, 3, "op");
  if (st.is_null(4)) throw Error("invalid column type Null at index: 4, name: updated_at");
  a.updated_at = st.get_i64(4);
  return a;
}

}  // namespace

Json Artifact::to_json() const {
  return Json{{"sessionId", session_id},
              {"sessionTitle", session_title ? Json(*session_title) : Json(nullptr)},
              {"path", path},
              {"op", op},
              {"updatedAt", time::ms_to_ts(updated_at)}};
}

void record_on(db::Connection& conn, std::string_view session_id, std::string_view path, std::string_view op,
               const std::optional<std::string>& turn_id) {
  // The conflict clause needs a unique index on (session_id, path). A "write" in turn t1 followed
  // by an "edit" without a turn id leaves one row with op "edit", turn id t1 and the later time.
  conn.cached(
          "INSERT INTO artifacts (session_id, path, op, turn_id, updated_at)\n"
          "             VALUES (?1, ?2, ?3, ?4, ?5)\n"
          "             ON CONFLICT(session_id, path) DO UPDATE SET\n"
          "               op = excluded.op,\n"
          "               turn_id = COALESCE(excluded.turn_id, artifacts.turn_id),\n"
          "               updated_at = excluded.updated_at")
      ->bind_all(session_id, path, op, turn_id, time::now_ms())
      .exec();
}

std::vector<Artifact> list(db::Connection& conn, const std::optional<std::string>& session_id, int64_t limit) {
  // SQLite reads a negative LIMIT as no limit at all, so the lower bound matters: -1 and 0 become
  // 1, and 9999 becomes 500.
  const int64_t clamped = std::clamp<int64_t>(limit, 1, kMaxListLimit);
  std::vector<Artifact> out;
  if (session_id) {
    auto st = conn.cached(
        "SELECT a.session_id, s.title, a.path, a.op, a.updated_at\n"
        "             FROM artifacts a JOIN sessions s ON s.id = a.session_id\n"
        "             WHERE a.session_id = ?1\n"
        "             ORDER BY a.updated_at DESC LIMIT ?2");
    st->bind_all(*session_id, clamped);
    while (st->step()) out.push_back(read_row(*st));
  } else {
    auto st = conn.cached(
        "SELECT a.session_id, s.title, a.path, a.op, a.updated_at\n"
        "             FROM artifacts a JOIN sessions s ON s.id = a.session_id\n"
        "             ORDER BY a.updated_at DESC LIMIT ?1");
    st->bind(1, clamped);
    while (st->step()) out.push_back(read_row(*st));
  }
  return out;
}

}  // namespace kivo::artifacts
