// Boot maintenance, the collaboration recovery that follows it, and
// the project path normalisation the path repair uses.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/boot_maintenance.hpp"
#include "db/database.hpp"
#include "db/projects.hpp"
#include "db_fixtures.hpp"
#include "host_client.hpp"
#include "host_database.hpp"
#include "session_collaboration/settlement.hpp"
#include "support/time.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;
using db::Database;

// A fixed clock in milliseconds, passed to boot_maintenance as the current time, so closing stamps
// and the audit cut-off can be compared exactly.
constexpr int64_t kBoot = 1'800'000'000'000;

// Flattens a result into one string to compare: columns joined by "|", rows by a line feed, with
// none at the end. No rows give "". The row order is the query's own, so a query with several rows
// needs an ORDER BY.
std::string rows(db::Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  std::string out;
  while (st.step()) {
    if (!out.empty()) out += "\n";
    for (int i = 0; i < st.column_count(); ++i) {
      if (i) out += "|";
      // A null column prints as NULL, so it stays distinct from an empty text.
      out += st.is_null(i) ? "NULL" : st.get_text(i);
    }
  }
  return out;
}

// A database left by a process that stopped in the middle of everything.
void seed(db::Connection& c) {
  // Projects 2 and 3 spell the same folder D:/x in two ways, so the repair has to merge them,
  // while project 1 has no twin and can be renamed. taskA gets 101 runs and the notifications come
  // to 2 + 199 = 201, each one over its limit. n-a and n-b share the oldest time, which makes the
  // trim choose between equals.
  c.exec_batch(R"(
INSERT INTO projects (id, path, name, created_at, last_opened_at) VALUES
  (1, '//?/C:/work/app', 'app', 1, 1), (2, '//?/D:/x', 'x', 1, 1), (3, 'D:/x', 'x', 1, 1),
  (4, '//?/UNC/server/share', 'share', 1, 1), (5, '/plain', 'plain', 1, 1);
INSERT INTO sessions (id, project_id, created_at, updated_at) VALUES
  ('s1', 2, 1, 1), ('s2', 2, 1, 1), ('s3', 3, 1, 1), ('s4', 1, 1, 1), ('s5', NULL, 1, 1);
INSERT INTO turns (id, session_id, status, error_code, started_at, ended_at) VALUES
  ('t-run', 's1', 'running', NULL, 10, NULL),
  ('t-run-err', 's2', 'running', 'PROVIDER_DOWN', 10, NULL),
  ('t-done', 's1', 'completed', NULL, 5, 8);
INSERT INTO scheduled_tasks (id, title, prompt, project_id, created_at, updated_at) VALUES
  ('taskA', 'A', 'a', 2, 1, 1), ('taskB', 'B', 'b', NULL, 1, 1);
INSERT INTO task_runs (id, task_id, status, error_code, started_at, ended_at) VALUES
  ('r-run', 'taskB', 'running', NULL, 50, NULL),
  ('r-run-err', 'taskB', 'running', 'E1', 51, NULL),
  ('r-done', 'taskB', 'completed', NULL, 1, 2);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 101)
  INSERT INTO task_runs (id, task_id, status, started_at, ended_at) SELECT 'a-' || i, 'taskA', 'completed', i, i FROM n;
INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, status, execution_id,
                            execution_state, created_at, updated_at, version, error_code) VALUES
  ('pa1', 's1', 't-run', 'c1', '{}', 'pending', NULL, NULL, 1, 1, 1, NULL),
  ('pa2', 's2', 't-run-err', 'c2', '{}', 'approved', 'exec-2', 'running', 1, 1, 3, NULL),
  ('pa3', 's3', 't-x', 'c3', '{}', 'pending', NULL, 'queued', 1, 1, 1, NULL),
  ('pa4', 's4', 't-y', 'c4', '{}', 'approved', 'exec-4', 'completed', 1, 7, 2, NULL),
  ('pa5', 's5', 't-z', 'c5', '{}', 'rejected', NULL, NULL, 1, 7, 2, 'OLD');
INSERT INTO notifications (id, kind, session_id, session_title, turn_id, created_at) VALUES
  ('n-a', 'task.completed', 's1', 'S', 'n-a', 0), ('n-b', 'task.completed', 's1', 'S', 'n-b', 0);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 198)
  INSERT INTO notifications (id, kind, session_id, session_title, turn_id, created_at)
  SELECT printf('n-%03d', i), 'task.failed', 's2', 'S', printf('n-%03d', i), 1000 + i FROM n;
)");
  // Two rows on either side of the retention edge: 'keep' lies exactly on the cut-off and 'drop'
  // is one millisecond older.
  c.prepare("INSERT INTO audit_log (ts, kind, payload_json) VALUES (?1, 'keep', '{}'), (?2, 'drop', '{}')")
      .bind_all(kBoot - db::kAuditRetentionMs, kBoot - db::kAuditRetentionMs - 1)
      .exec();
}

class BootMaintenance : public ::testing::Test {
 protected:
  // Seeds after open_host_database has returned. That call runs boot maintenance itself, so rows
  // put in earlier would already be closed and trimmed before a test makes its own call.
  void SetUp() override { seed(c); }
  // The order of these members matters: db opens a file inside dir, and c refers into db.
  // Destruction runs backwards, so the database goes before its folder.
  TempDir dir;
  Database db = open_host_database(dir.path() / "kivo.sqlite");
  db::Connection& c = db.conn();
};

TEST_F(BootMaintenance, ClosesWhatWasLeftRunningTrimsAndRepairsPaths) {
  db::boot_maintenance(c, kBoot);
  const std::string boot = std::to_string(kBoot);

  // An error code already on the turn survives; TURN_ABORTED only fills an empty one. The finished
  // turn keeps its end time of 8.
  EXPECT_EQ(rows(c, "SELECT id, status, error_code, ended_at FROM turns ORDER BY id"),
            "t-done|completed|NULL|8\n"
            "t-run|aborted|TURN_ABORTED|" + boot + "\n"
            "t-run-err|aborted|PROVIDER_DOWN|" + boot);
  // Unlike turns, an aborted task run gets no default code: r-run stays NULL, and r-run-err keeps
  // E1.
  EXPECT_EQ(rows(c, "SELECT id, status, error_code, ended_at FROM task_runs WHERE task_id = 'taskB' ORDER BY id"),
            "r-done|completed|NULL|2\n"
            "r-run|aborted|NULL|" + boot + "\n"
            "r-run-err|aborted|E1|" + boot);

  // pa3 is both pending and queued, so its approval and its execution are interrupted together,
  // yet its version rises by one only, from 1 to 2, and the approval's error code is the one kept.
  // pa2 was already approved: just its execution is interrupted, and resolved_at stays NULL. pa4
  // and pa5 were settled and keep their version and time.
  EXPECT_EQ(rows(c, "SELECT request_id, status, execution_state, error_code, version, updated_at, resolved_at "
                    "FROM plan_approvals ORDER BY request_id"),
            "pa1|interrupted|NULL|PLAN_APPROVAL_INTERRUPTED|2|" + boot + "|" + boot + "\n"
            "pa2|approved|interrupted|PLAN_EXECUTION_INTERRUPTED|4|" + boot + "|NULL\n"
            "pa3|interrupted|interrupted|PLAN_APPROVAL_INTERRUPTED|2|" + boot + "|" + boot + "\n"
            "pa4|approved|completed|NULL|2|7|NULL\n"
            "pa5|rejected|NULL|OLD|2|7|NULL");
  // The audit trail has one row per interruption, not per approval, so pa3 appears twice, its
  // approval before its execution. It never got an execution id, which is written as a JSON null
  // rather than left out.
  EXPECT_EQ(rows(c, "SELECT kind, session_id, payload_json FROM audit_log WHERE kind LIKE 'plan_%' ORDER BY id"),
            "plan_approval_interrupted|s1|"
            R"({"errorCode":"PLAN_APPROVAL_INTERRUPTED","proposalId":"pa1","reason":"host_restart","sessionId":"s1",)"
            R"("status":"interrupted","toolCallId":"c1","turnId":"t-run"})"
            "\nplan_execution_interrupted|s2|"
            R"({"errorCode":"PLAN_EXECUTION_INTERRUPTED","executionId":"exec-2","proposalId":"pa2",)"
            R"("reason":"host_restart","sessionId":"s2"})"
            "\nplan_approval_interrupted|s3|"
            R"({"errorCode":"PLAN_APPROVAL_INTERRUPTED","proposalId":"pa3","reason":"host_restart","sessionId":"s3",)"
            R"("status":"interrupted","toolCallId":"c3","turnId":"t-x"})"
            "\nplan_execution_interrupted|s3|"
            R"({"errorCode":"PLAN_EXECUTION_INTERRUPTED","executionId":null,"proposalId":"pa3",)"
            R"("reason":"host_restart","sessionId":"s3"})");

  // Retention: exactly 90 days old stays; a task keeps its 100 newest runs; 200 notifications.
  EXPECT_EQ(rows(c, "SELECT kind FROM audit_log WHERE kind NOT LIKE 'plan_%'"), "keep");
  EXPECT_EQ(count_rows(c, "task_runs", "task_id = 'taskA'"), 100);
  // a-1 has the smallest start time of the 101 runs, so it is the one to go.
  EXPECT_EQ(count_rows(c, "task_runs", "id = 'a-1'"), 0);
  // The limit counts per task: taskB's three runs are untouched by taskA's surplus.
  EXPECT_EQ(count_rows(c, "task_runs", "task_id = 'taskB'"), 3);
  EXPECT_EQ(count_rows(c, "notifications"), 200);
  // One of 201 has to go, and n-a and n-b tie at time 0. The later of the two, n-b, stays.
  EXPECT_EQ(rows(c, "SELECT id FROM notifications WHERE created_at = 0"), "n-b");

  // Paths: renamed, merged into the existing project, or left alone.
  EXPECT_EQ(rows(c, "SELECT id, path FROM projects ORDER BY id"),
            "1|C:/work/app\n3|D:/x\n4|//?/UNC/server/share\n5|/plain");
  // Sessions s1 and s2 move from the merged project 2 to project 3 before their old project is
  // lost to them; s5 had no project and still has none.
  EXPECT_EQ(rows(c, "SELECT id, project_id FROM sessions ORDER BY id"), "s1|3\ns2|3\ns3|3\ns4|1\ns5|NULL");
  EXPECT_EQ(rows(c, "SELECT id, project_id FROM scheduled_tasks ORDER BY id"), "taskA|3\ntaskB|NULL");
}

// The same clock is used twice, so the audit row on the edge of retention stays on the edge. A row
// closed again would show in its version, its times or a further audit row.
TEST_F(BootMaintenance, ASecondRunFindsNothingToDo) {
  db::boot_maintenance(c, kBoot);
  const char* kViews[] = {"SELECT * FROM turns ORDER BY id", "SELECT * FROM task_runs ORDER BY id",
                          "SELECT * FROM plan_approvals ORDER BY request_id", "SELECT * FROM audit_log ORDER BY id",
                          "SELECT * FROM notifications ORDER BY id", "SELECT * FROM projects ORDER BY id",
                          "SELECT * FROM sessions ORDER BY id"};
  std::vector<std::string> before;
  for (auto v : kViews) before.push_back(rows(c, v));
  db::boot_maintenance(c, kBoot);
  for (size_t i = 0; i < std::size(kViews); ++i) EXPECT_EQ(rows(c, kViews[i]), before[i]) << kViews[i];
}

TEST_F(BootMaintenance, AFailingAuditAppendRollsBackTheWholeTransaction) {
  // The seeded plan approvals make maintenance append audit rows, so this trigger fails it after
  // there is something to interrupt.
  c.exec_batch("CREATE TRIGGER no_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'audit down'); END;");
  try {
    db::boot_maintenance(c, kBoot);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain_text(), "audit down");
  }
  // The counts are the seeded ones: t-run and t-run-err, r-run and r-run-err, pa1 and pa3.
  EXPECT_EQ(count_rows(c, "turns", "status = 'running'"), 2);
  EXPECT_EQ(count_rows(c, "task_runs", "status = 'running'"), 2);
  EXPECT_EQ(count_rows(c, "plan_approvals", "status = 'pending'"), 2);
  EXPECT_EQ(count_rows(c, "audit_log", "kind = 'drop'"), 1);  // the deletes come after the commit
  // A transaction left open here would swallow whatever the connection did next.
  EXPECT_FALSE(c.in_transaction());
}

TEST_F(BootMaintenance, AFailingRetentionDeleteKeepsWhatCameBefore) {
  // Failing at the notifications shows the order of the steps: audit rows and task runs are
  // trimmed before them, paths are repaired after.
  c.exec_batch("CREATE TRIGGER keep_notes BEFORE DELETE ON notifications BEGIN SELECT RAISE(ABORT, 'no'); END;");
  EXPECT_THROW(db::boot_maintenance(c, kBoot), Error);
  // The closing of running work was committed on its own, so a later failure cannot undo it.
  EXPECT_EQ(count_rows(c, "turns", "status = 'running'"), 0);
  EXPECT_EQ(count_rows(c, "audit_log", "kind = 'drop'"), 0);
  EXPECT_EQ(count_rows(c, "task_runs", "task_id = 'taskA'"), 100);
  EXPECT_EQ(count_rows(c, "notifications"), 201);
  // In LIKE only "%" and "_" are wildcards, so the "?" matches itself and the pattern finds
  // project 1 under its old path.
  EXPECT_EQ(count_rows(c, "projects", "path LIKE '//?/C%'"), 1);  // the path repair did not run
}

TEST(BootMaintenanceVacuum, EveryFreePageGoesBack) {
  TempDir dir;
  const fs::path path = dir.path() / "kivo.sqlite";
  {
    auto db = open_host_database(path);
    // 3000 rows of 2000 characters, about 6 MB, all stamped 1 and so long past retention. The
    // inner scope closes the database so the later open counts as a new start.
    db.conn().exec_batch(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
        " INSERT INTO audit_log (ts, kind, payload_json) SELECT 1, 'old', printf('%.2000c', 'x') FROM n;");
  }
  int64_t pages_before = 0;
  {
    // A plain Connection, unlike open_host_database, leaves the old rows in place, so this
    // measures the full file. With no free pages yet, any found later would come from the
    // deletion.
    auto c = db::Connection::open(path);
    pages_before = query_int(c, "PRAGMA page_count");
    EXPECT_EQ(query_int(c, "PRAGMA freelist_count"), 0);
  }
  // The next start deletes the old rows and returns their pages.
  auto db = open_host_database(path);
  EXPECT_EQ(count_rows(db.conn(), "audit_log"), 0);
  // Deleting rows alone only moves their pages to the free list and leaves the file as long as
  // before. An empty list together with a smaller page count proves the pages left the file.
  EXPECT_EQ(query_int(db.conn(), "PRAGMA freelist_count"), 0);
  EXPECT_LT(query_int(db.conn(), "PRAGMA page_count"), pages_before / 4);
}

TEST(CollaborationRecovery, InterruptsRunningAndLostMessagesOnly) {
  TempDir dir;
  auto db = open_host_database(dir.path() / "kivo.sqlite");
  auto& c = db.conn();
  // The two queued messages differ in one thing that matters: m-queued-turn is named by a
  // turn_queue row and can still run, while nothing in the queue refers to m-queued-lost.
  c.exec_batch(R"(
INSERT INTO sessions (id, created_at, updated_at) VALUES ('a', 1, 1), ('b', 1, 1);
INSERT INTO session_collaboration_messages (id, plugin_id, source_session_id, source_title, target_session_id,
  target_title, kind, content, status, idempotency_key, remaining_hops, permission_ceiling, created_at, updated_at)
VALUES
  ('m-running', 'p', 'a', 'A', 'b', 'B', 'task', 'x', 'running', 'k1', 1, 'ask', 1, 1),
  ('m-queued-turn', 'p', 'a', 'A', 'b', 'B', 'task', 'x', 'queued', 'k2', 1, 'ask', 1, 1),
  ('m-queued-lost', 'p', 'a', 'A', 'b', 'B', 'message', 'x', 'queued', 'k3', 1, 'ask', 1, 1),
  ('m-done', 'p', 'a', 'A', 'b', 'B', 'task', 'x', 'completed', 'k4', 1, 'ask', 1, 1),
  ('m-failed', 'p', 'a', 'A', 'b', 'B', 'task', 'x', 'failed', 'k5', 1, 'ask', 1, 1);
INSERT INTO turn_queue (id, session_id, principal, input_hash, content, session_message_id, permission_mode,
  position, created_at) VALUES ('q', 'b', 'plugin:p', 'h', 'x', 'm-queued-turn', 'ask', 0, 1);
)");
  // recover takes no clock, so the test notes the time first and compares. The last column is 1
  // for a row stamped since then and 0 for one still at its seeded time of 1.
  const int64_t t0 = time::now_ms();
  session_collaboration::settlement::recover(c);
  EXPECT_EQ(rows(c, "SELECT id, status, ifnull(error, '-'), updated_at >= " + std::to_string(t0) +
                        " FROM session_collaboration_messages ORDER BY id"),
            "m-done|completed|-|0\n"
            "m-failed|failed|-|0\n"
            "m-queued-lost|interrupted|Execution interrupted by application restart|1\n"
            "m-queued-turn|queued|-|0\n"
            "m-running|interrupted|Execution interrupted by application restart|1");
}

TEST(CollaborationRecovery, ADatabaseErrorFailsTheOpen) {
  TempDir dir;
  const fs::path path = dir.path() / "kivo.sqlite";
  { auto db = open_host_database(path); }
  // The running message forces recovery to update a row, and the trigger makes that update fail.
  exec_sql(path,
           "CREATE TRIGGER stuck BEFORE UPDATE ON session_collaboration_messages BEGIN SELECT RAISE(ABORT, 'stuck'); END;"
           "INSERT INTO sessions (id, created_at, updated_at) VALUES ('a', 1, 1);"
           "INSERT INTO session_collaboration_messages (id, plugin_id, source_session_id, source_title, "
           "target_session_id, target_title, kind, content, status, idempotency_key, remaining_hops, "
           "permission_ceiling, created_at, updated_at) VALUES ('m', 'p', 'a', 'A', 'a', 'A', 'task', 'x', 'running', "
           "'k', 1, 'ask', 1, 1);");
  // Recovery runs inside the open, and its error must reach the caller instead of yielding a
  // database with stale messages.
  try {
    open_host_database(path);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain_text(), "stuck");
  }
}

TEST(ProjectPaths, NormalizeProjectPath) {
  // Outer blanks go, the wide space U+3000 included, and a blank path gives no value. Backslashes
  // become slashes and trailing slashes are cut, except where the slash is the root: "C:/" keeps
  // its own, since "C:" means something else on Windows. The "//?/" prefix is dropped before a
  // drive but kept before UNC.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"  /a/b/  ", "/a/b"},  {"/", "/"},           {"//", "/"},
      {"a//", "a"},           {"C:\\work\\", "C:/work"}, {"C:/", "C:/"},
      {"\\\\?\\C:\\x", "C:/x"}, {"\\\\?\\UNC\\srv\\x", "//?/UNC/srv/x"}, {"   ", std::nullopt},
      {"//?/C:/", "C:/"},     {"\u3000/x/\u3000", "/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(db::normalize_project_path(in), out) << in;
}

}  // namespace
}  // namespace kivo::testing
