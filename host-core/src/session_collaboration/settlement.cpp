#include "session_collaboration/settlement.hpp"

#include "session_collaboration/targets.hpp"
#include "sessions/turns.hpp"
#include "support/error.hpp"
#include "support/time.hpp"

namespace kivo::session_collaboration::settlement {

void recover(db::Connection& conn) {
  conn.prepare(
          "UPDATE session_collaboration_messages SET status = 'interrupted', error = ?1, updated_at = ?2 "
          "WHERE status = 'running' OR (status = 'queued' AND NOT EXISTS "
          "(SELECT 1 FROM turn_queue WHERE turn_queue.session_message_id = session_collaboration_messages.id))")
      .bind_all(kInterruptedByRestart, time::now_ms())
      .exec();
}

std::string begin_turn(db::Connection& conn, std::string_view session_id, std::string_view message_id,
                       const std::optional<std::string>& provider_id, const std::optional<std::string>& model_id) {
  constexpr std::string_view kClaimed = "CONFLICT: session message already claimed or settled";
  return db::in_transaction(conn, [&] {
    std::string target, status, ceiling;
    {
      auto st = conn.prepare(
          "SELECT target_session_id, status, permission_ceiling FROM session_collaboration_messages WHERE id = ?1");
      st.bind(1, message_id);
      if (!st.step()) throw Error("NOT_FOUND: session message");
      target = st.get_text(0);
      status = st.get_text(1);
      ceiling = st.get_text(2);
    }
    if (target != session_id) throw Error("PERMISSION_DENIED: message belongs to another session");
    if (status != "queued") throw Error(std::string(kClaimed));
    check_target(conn, session_id, ceiling);
    std::string turn_id = sessions::begin_turn(conn, session_id, provider_id, model_id);
    const int64_t changed =
        conn.prepare(
                "UPDATE session_collaboration_messages SET status = 'running', turn_id = ?2, updated_at = ?3 "
                "WHERE id = ?1 AND status = 'queued'")
            .bind_all(message_id, turn_id, time::now_ms())
            .exec();
    if (changed == 0) throw Error(std::string(kClaimed));
    return turn_id;
  });
}

}  // namespace kivo::session_collaboration::settlement
