/*
 * Deletes one session row by id, whether live or trashed, through a cached statement.
 */
#include "sessions/removal.hpp"

namespace kivo::sessions {

bool delete_session_row(db::Connection& conn, std::string_view session_id) {
  auto st = conn.cached("DELETE FROM sessions WHERE id = ?1");
  return st->bind(1, session_id).exec() > 0;
}

}  // namespace kivo::sessions
