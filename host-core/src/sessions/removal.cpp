#include "sessions/removal.hpp"

namespace kivo::sessions {

bool session_has_running_turn(db::Connection& conn, std::string_view session_id) {
  auto st = conn.cached("SELECT EXISTS(SELECT 1 FROM turns WHERE session_id = ?1 AND status = 'running')");
  st->bind(1, session_id);
  st->step();
  return st->get_i64(0) != 0;
}

bool delete_session_row(db::Connection& conn, std::string_view session_id) {
  auto st = conn.cached("DELETE FROM sessions WHERE id = ?1");
  return st->bind(1, session_id).exec() > 0;
}

}  // namespace kivo::sessions
