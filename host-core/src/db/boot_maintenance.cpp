/*
 * Settles plan, turn and task-run rows still marked as unfinished, trims three growing tables and
 * repairs project paths. It takes every such row to be left over from an earlier process, so it
 * must run before this one starts work of its own. One boot time goes to the statements that stamp
 * or compare times. The closing of unfinished work is a single transaction; the later steps can
 * simply run again at the next start if one of them fails.
 */
#include "db/boot_maintenance.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audit.hpp"
#include "db/projects.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace kivo::db {
namespace {

// A plan_approvals row as read before boot maintenance changes it.
struct PlanWorkRow {
  std::string request_id;
  std::string session_id;
  std::string turn_id;
  std::string tool_call_id;
  std::optional<std::string> execution_id;
  std::string status;
  std::optional<std::string> execution_state;
};

// Shared by the SELECT and the UPDATE, so the rows that get audit records are exactly the rows
// that change.
constexpr std::string_view kPlanWorkCondition =
    " WHERE status = 'pending' OR execution_state IN ('queued', 'running')";

// The old states are read first because the UPDATE overwrites them and the audit records depend on
// them. It opens no transaction: the caller's keeps the update and its records together.
void interrupt_plan_work(Connection& conn, int64_t boot_ms) {
  // Read in the order the rows were written, so the audit records come out in a fixed order.
  std::vector<PlanWorkRow> rows;
  {
    auto st = conn.cached(
        std::string("SELECT request_id, session_id, turn_id, tool_call_id, execution_id, status, execution_state "
                    "FROM plan_approvals") +
        std::string(kPlanWorkCondition) + " ORDER BY rowid");
    while (st->step()) {
      rows.push_back({st->get_text(0), st->get_text(1), st->get_text(2), st->get_text(3), st->get_opt_text(4),
                      st->get_text(5), st->get_opt_text(6)});
    }
  }
  // Every CASE reads the values the row had before this update.
  conn.prepare(std::string(R"(UPDATE plan_approvals SET
  status = CASE WHEN status = 'pending' THEN 'interrupted' ELSE status END,
  resolved_at = CASE WHEN status = 'pending' THEN ?1 ELSE resolved_at END,
  execution_state = CASE WHEN execution_state IN ('queued', 'running') THEN 'interrupted' ELSE execution_state END,
  updated_at = ?1,
  version = version + 1,
  error_code = CASE
    WHEN status = 'pending' THEN 'PLAN_APPROVAL_INTERRUPTED'
    WHEN execution_state IN ('queued', 'running') THEN 'PLAN_EXECUTION_INTERRUPTED'
    ELSE error_code END)") + std::string(kPlanWorkCondition))
      .bind(1, boot_ms)
      .exec();
  for (const auto& r : rows) {
    if (r.status == "pending") {
      audit::append_to(conn, "plan_approval_interrupted", r.session_id,
                   Json{{"proposalId", r.request_id},
                        {"sessionId", r.session_id},
                        {"turnId", r.turn_id},
                        {"toolCallId", r.tool_call_id},
                        {"status", "interrupted"},
                        {"errorCode", "PLAN_APPROVAL_INTERRUPTED"},
                        {"reason", "host_restart"}});
    }
    // Not an else: a pending row with a queued execution gets both records, while its error_code
    // holds only PLAN_APPROVAL_INTERRUPTED, the first CASE that matches. A null state equals
    // neither text.
    if (r.execution_state == "running" || r.execution_state == "queued") {
      audit::append_to(conn, "plan_execution_interrupted", r.session_id,
                   Json{{"proposalId", r.request_id},
                        {"sessionId", r.session_id},
                        {"executionId", r.execution_id ? Json(*r.execution_id) : Json(nullptr)},
                        {"errorCode", "PLAN_EXECUTION_INTERRUPTED"},
                        {"reason", "host_restart"}});
    }
  }
}

}  // namespace

void boot_maintenance(Connection& conn) { boot_maintenance(conn, time::now_ms()); }

void boot_maintenance(Connection& conn, int64_t boot_ms) {
  try {
    conn.exec_batch("CREATE INDEX IF NOT EXISTS idx_turns_ended_at ON turns(ended_at DESC)");
  } catch (const Error&) {
    // Only a help for queries by end time; its absence changes no outcome.
  }

  {
    Transaction tx(conn);
    // COALESCE keeps an error code the turn already had.
    conn.prepare(
            "UPDATE turns SET status = 'aborted', error_code = COALESCE(error_code, 'TURN_ABORTED'), ended_at = ?1 "
            "WHERE status = 'running'")
        .bind(1, boot_ms)
        .exec();
    conn.prepare("UPDATE task_runs SET status = 'aborted', ended_at = ?1 WHERE status = 'running'")
        .bind(1, boot_ms)
        .exec();
    interrupt_plan_work(conn, boot_ms);
    tx.commit();
  }

  // The limit is strict: with a boot time of 10000000000 the cutoff is 2224000000, and a row
  // stamped exactly that stays.
  conn.prepare("DELETE FROM audit_log WHERE ts < ?1").bind(1, boot_ms - kAuditRetentionMs).exec();
  // Rows are numbered per task from the newest start, so of 103 runs those numbered 101 to 103 go.
  conn.prepare(
          "DELETE FROM task_runs WHERE id IN (SELECT id FROM (SELECT id, ROW_NUMBER() OVER "
          "(PARTITION BY task_id ORDER BY started_at DESC) AS rn FROM task_runs) WHERE rn > ?1)")
      .bind(1, kTaskRunsKeptPerTask)
      .exec();
  // SQLite accepts OFFSET only after LIMIT, and -1 means no limit. With 205 rows the 5 oldest go;
  // id settles equal times.
  conn.prepare(
          "DELETE FROM notifications WHERE id IN (SELECT id FROM notifications "
          "ORDER BY created_at DESC, id DESC LIMIT -1 OFFSET ?1)")
      .bind(1, kNotificationsKept)
      .exec();

  // One page goes back per step of the pragma: it is stepped until it is done.
  try {
    conn.prepare("PRAGMA incremental_vacuum").exec();
  } catch (const Error&) {
    // Free pages that stay are reused by later writes; nothing depends on their return.
  }

  fix_extended_length_project_paths(conn);
}

void fix_extended_length_project_paths(Connection& conn) {
  // Collected before the loop, which changes the table being read.
  std::vector<std::pair<int64_t, std::string>> rows;
  {
    auto st = conn.prepare("SELECT id, path FROM projects WHERE path LIKE '//?/%'");
    while (st.step()) rows.emplace_back(st.get_i64(0), st.get_text(1));
  }
  for (const auto& [id, path] : rows) {
    auto normalized = normalize_project_path(path);
    if (!normalized || *normalized == path) continue;
    // Looked up afresh for each row: if two rows normalize to one path, the first is renamed and
    // the second finds it here and merges.
    std::optional<int64_t> existing;
    {
      auto st = conn.prepare("SELECT id FROM projects WHERE path = ?1");
      st.bind(1, *normalized);
      if (st.step()) existing = st.get_i64(0);
    }
    if (existing) {
      // References move before the row goes, so none points at a deleted project. After a stop in
      // between, the row still has its old path and the next start finishes the merge.
      conn.prepare("UPDATE sessions SET project_id = ?1 WHERE project_id = ?2").bind_all(*existing, id).exec();
      conn.prepare("UPDATE scheduled_tasks SET project_id = ?1 WHERE project_id = ?2").bind_all(*existing, id).exec();
      conn.prepare("DELETE FROM projects WHERE id = ?1").bind(1, id).exec();
    } else {
      conn.prepare("UPDATE projects SET path = ?1 WHERE id = ?2").bind_all(*normalized, id).exec();
    }
  }
}

}  // namespace kivo::db
