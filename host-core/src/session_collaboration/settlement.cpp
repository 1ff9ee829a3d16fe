#include "session_collaboration/settlement.hpp"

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

}  // namespace kivo::session_collaboration::settlement
