// Migrations: every version from 7 to 19 reaches version 20 on a fixture with rows in it, with
// the schema of a new database, every row kept, and a verified backup of each starting version;
// the data checks refuse what the migrations refuse and leave the version and the backup as they
// were.
#include <gtest/gtest.h>

#include <set>

#include "db/database.hpp"
#include "db/migration_backup.hpp"
#include "db_fixtures.hpp"
#include "host_client.hpp"
#include "host_database.hpp"
#include "support/time.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;
using db::Database;

// Built by the first call and shared by the later tests in the process. Only the list of strings
// outlives the lambda: db is declared after d, so the database is closed before its folder is
// removed.
const std::vector<std::string>& fresh_shape() {
  static const std::vector<std::string> shape = [] {
    TempDir d;
    auto db = open_host_database(d.path() / "kivo.sqlite");
    return schema_shape(db.conn());
  }();
  return shape;
}

// The backups a migration from `from` leaves: its own version, 8 after 7, then 15 to 19.
std::set<int> expected_backups(int from) {
  // From 7 the set is 7, 8 and 15 to 19; from 12 it is 12 and 15 to 19; from 17 it is 17, 18 and
  // 19. The steps from 10 to 14 leave no backup unless the migration starts there.
  std::set<int> out{from};
  if (from == 7) out.insert(8);
  // The lower bound keeps a start at 17 from expecting backups of 15 and 16. For a start at 15 or
  // later the first number is already in the set, which drops the duplicate.
  for (int v = std::max(from, 15); v <= 19; ++v) out.insert(v);
  return out;
}

// Bare names from this one folder, without a descent into subfolders, so the result can be
// compared with a list written by hand.
std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Opens the database only for its failure. An open that succeeds gives the marker "<opened>",
// which no expected message equals, so the mismatch shows what happened. The database is a
// discarded temporary and is closed again before the return.
std::string migration_open_error(const fs::path& path) {
  try {
    open_host_database(path);
  } catch (const Error& e) {
    return e.chain_text();
  }
  return "<opened>";
}

std::string row(db::Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  if (!st.step()) return "<none>";
  std::string out;
  for (int i = 0; i < st.column_count(); ++i) {
    if (i) out += "|";
    out += st.is_null(i) ? "NULL" : st.get_text(i);
  }
  return out;
}

// Both ends count, because a stamp can fall in the same millisecond as either clock reading.
bool within(int64_t v, int64_t t0, int64_t t1) { return v >= t0 && v <= t1; }

// What each fixture's rows look like after the migration and one boot maintenance.
void check_rows(int from, db::Connection& c, int64_t t0, int64_t t1) {
  // Turns: the running one is ended, by the step 9 to 10 or by boot maintenance.
  EXPECT_EQ(row(c, "SELECT status, error_code FROM turns WHERE id = 't2'"), "aborted|TURN_ABORTED");
  // The end time is stamped during the open, so only the span between the two clock readings is
  // known.
  EXPECT_TRUE(within(query_int(c, "SELECT ended_at FROM turns WHERE id = 't2'"), t0, t1));
  // This turn had already ended. Its exact old end time shows that the cleanup of running turns
  // passed it by.
  EXPECT_EQ(row(c, "SELECT status, error_code, ended_at FROM turns WHERE id = 't3'"), "error|PROVIDER_ERROR|1700000002600");
  EXPECT_EQ(row(c, "SELECT status, error_code FROM task_runs WHERE id = 'run2'"), "aborted|NULL");

  // Sessions: modes, thinking levels and soft deletion as the fixture had them (chat -> plan).
  EXPECT_EQ(row(c, "SELECT mode, thinking_level, permission_mode, deleted_at FROM sessions WHERE id = 's3'"),
            std::string(from == 7 ? "plan" : "goal") + "|" + (from == 19 ? "xhigh" : "low") + "|auto|" +
                (from >= 14 ? "1700000003000" : "NULL"));
  // The same values are expected from every starting version, so a step that restamps the session
  // or loses its last_seq fails here.
  EXPECT_EQ(row(c, "SELECT title, project_id, pinned, last_seq, created_at, updated_at FROM sessions WHERE id = 's1'"),
            "First|1|1|3|1700000001000|1700000002000");

  // App settings and scheduled task configuration: rewritten only by the migration from 7.
  if (from == 7) {
    // The JSON is compared as text, so the order of the keys and the missing spaces count too.
    EXPECT_EQ(query_text(c, "SELECT value_json FROM kv WHERE ns = 'app'"),
              R"({"defaultCommandShell":"bash","defaultMode":"plan","theme":"dark"})");
    // A rewritten row also gets a new time; the other branch expects the old one to the
    // millisecond.
    EXPECT_TRUE(within(query_int(c, "SELECT updated_at FROM kv WHERE ns = 'app'"), t0, t1));
    EXPECT_EQ(query_text(c, "SELECT config_json FROM scheduled_tasks WHERE id = 'task1'"), R"({"mode":"plan","model":"m1"})");
    EXPECT_TRUE(within(query_int(c, "SELECT updated_at FROM scheduled_tasks WHERE id = 'task1'"), t0, t1));
  } else {
    // The time behind the bar belongs to the expected text. It would differ if a step wrote the
    // row back, even with the same JSON.
    EXPECT_EQ(row(c, "SELECT value_json, updated_at FROM kv WHERE ns = 'app'"),
              R"({"defaultCommandShell":"bash","defaultMode":"agent","theme":"dark"}|1700000000000)");
    EXPECT_EQ(row(c, "SELECT config_json, updated_at FROM scheduled_tasks WHERE id = 'task1'"),
              R"({"mode":"agent","model":"m1"}|1700000000000)");
  }

  // Plan approvals.
  if (from == 7) {
    EXPECT_EQ(count_rows(c, "plan_approvals"), 0);
  } else if (from == 8) {
    // The title and the question come out as empty strings, not NULL: the two empty places between
    // "2" and "plan" are those columns.
    EXPECT_EQ(row(c, "SELECT status, error_code, version, title, question, kind FROM plan_approvals "
                     "WHERE request_id = 'pa-pending'"),
              "interrupted|PLAN_APPROVAL_INTERRUPTED|2|||plan");
    const int64_t updated = query_int(c, "SELECT updated_at FROM plan_approvals WHERE request_id = 'pa-pending'");
    EXPECT_TRUE(within(updated, t0, t1));
    // The interruption stamps both columns with the same value, so equality is checked here and
    // the range only once above.
    EXPECT_EQ(query_int(c, "SELECT resolved_at FROM plan_approvals WHERE request_id = 'pa-pending'"), updated);
    // An approval that was already decided keeps its action, feedback and times; version 1 shows
    // that the restart handling did not touch it.
    EXPECT_EQ(row(c, "SELECT status, action, target_permission_mode, feedback, version, updated_at, resolved_at, "
                     "expires_at FROM plan_approvals WHERE request_id = 'pa-approved'"),
              "approved|approve|accept-edits|fine|1|1700000001700|1700000001700|1700000003400");
    // A rejected proposal has no resolution time after the migration, unlike the approved one
    // above.
    EXPECT_EQ(row(c, "SELECT status, version, updated_at, resolved_at FROM plan_approvals WHERE request_id = 'pa-rejected'"),
              "rejected|1|1700000002500|NULL");
  } else {
    // The step 9 to 10 gives the pending approval an expiry; boot maintenance interrupts it.
    EXPECT_EQ(row(c, "SELECT status, error_code, version, expires_at, kind FROM plan_approvals "
                     "WHERE request_id = 'pa-pending'"),
              std::string("interrupted|PLAN_APPROVAL_INTERRUPTED|2|") + (from == 9 ? "1700001802000" : "NULL") + "|" +
                  (from >= 11 ? "goal" : "plan"));
    // The pending approval is resolved by this open, so its time lies in the span. The approval
    // checked next was resolved earlier and keeps its old time.
    EXPECT_TRUE(within(query_int(c, "SELECT resolved_at FROM plan_approvals WHERE request_id = 'pa-pending'"), t0, t1));
    // Only the execution is interrupted: the status stays approved and resolved_at still tells
    // when the approval was given.
    EXPECT_EQ(row(c, "SELECT status, execution_state, error_code, version, resolved_at FROM plan_approvals "
                     "WHERE request_id = 'pa-running'"),
              "approved|interrupted|PLAN_EXECUTION_INTERRUPTED|4|1700000001700");
    // The inner query fixes the order of the records before they are joined into one string. The
    // payload keys are in alphabetical order, and the text must match exactly.
    EXPECT_EQ(row(c, "SELECT group_concat(kind || ' ' || payload_json, '; ') FROM "
                     "(SELECT kind, payload_json FROM audit_log WHERE kind LIKE 'plan_%' ORDER BY id)"),
              "plan_approval_interrupted "
              R"({"errorCode":"PLAN_APPROVAL_INTERRUPTED","proposalId":"pa-pending","reason":"host_restart",)"
              R"("sessionId":"s2","status":"interrupted","toolCallId":"call-1","turnId":"t2"}; )"
              "plan_execution_interrupted "
              R"({"errorCode":"PLAN_EXECUTION_INTERRUPTED","executionId":"exec-1","proposalId":"pa-running",)"
              R"("reason":"host_restart","sessionId":"s1"})");
  }
  // From 9 on, two of the three records are the plan records compared above. From 8 the
  // interrupted approval adds nothing: the count is the same 1 as from 7, where there is no
  // approval.
  EXPECT_EQ(count_rows(c, "audit_log"), from >= 9 ? 3 : 1);

  // The turn queue and what later versions added to it.
  EXPECT_EQ(count_rows(c, "turn_queue"), from >= 15 ? 2 : 0);
  if (from >= 15) {
    // The link to the collaboration message is expected only from 16 on. A queue row from 15 comes
    // through with NULL in that column instead of being dropped.
    EXPECT_EQ(row(c, "SELECT content, session_message_id, priority FROM turn_queue WHERE id = 'q2'"),
              std::string("delivered task|") + (from >= 16 ? "cm-queued-with-turn" : "NULL") + "|NULL");
    // A queue row from before 18 gets NULL as its priority, not a number.
    EXPECT_EQ(row(c, "SELECT priority FROM turn_queue WHERE id = 'q1'"), from >= 18 ? "5" : "NULL");
  }

  // Collaboration messages: recovery keeps only the queued one that a queued turn delivers.
  if (from >= 16) {
    // The ifnull is needed: joining text with NULL gives NULL, and group_concat leaves NULL out,
    // so a message without an error would vanish from the list. The message cm-queued-with-turn
    // survives because the queue row q2 checked above names it.
    EXPECT_EQ(row(c, "SELECT group_concat(id || ' ' || status || ' ' || ifnull(error, '-'), '; ') FROM "
                     "(SELECT * FROM session_collaboration_messages ORDER BY id)"),
              "cm-done completed -; "
              "cm-queued-lost interrupted Execution interrupted by application restart; "
              "cm-queued-with-turn queued -; "
              "cm-running interrupted Execution interrupted by application restart");
  } else {
    EXPECT_EQ(count_rows(c, "session_collaboration_messages"), 0);
  }
  EXPECT_EQ(row(c, "SELECT owner_plugin_id FROM providers WHERE id = 'p1'"), "NULL");
  // Before 17 no provider row has an owner, so the count is 0 there; from 17 on the owner must
  // come through the later steps.
  EXPECT_EQ(count_rows(c, "providers", "owner_plugin_id = 'acme.plugin'"), from >= 17 ? 1 : 0);

  // The message index still searches.
  auto search = [&](const char* needle) {
    // The index knows a message by its integer mid, not by its text id, so a rebuild of messages
    // that renumbered mid would return the wrong message or none. The aggregate gives one row even
    // without a match, with NULL in it, which is why the lambda tests for NULL as well.
    auto st = c.prepare("SELECT group_concat(m.id) FROM messages_fts JOIN messages m ON m.mid = messages_fts.rowid "
                        "WHERE messages_fts MATCH ?1");
    st.bind(1, needle);
    return st.step() && !st.is_null(0) ? st.get_text(0) : std::string();
  };
  EXPECT_EQ(search("\"trigram\""), "m-2");
  // The needle starts inside one word and ends inside the next. Only an index of character triples
  // finds that; one built of whole words would not.
  EXPECT_EQ(search("\"ration wor\""), "m-1");

  // The widened thinking levels, and foreign keys enforced again.
  c.exec_batch("INSERT INTO sessions (id, thinking_level, created_at, updated_at) VALUES ('s-new', 'ultra', 1, 1)");
  // The insert before this one names the same columns and went in, so it is the value 'huge' that
  // is refused here.
  EXPECT_THROW(c.exec_batch("INSERT INTO sessions (id, thinking_level, created_at, updated_at) VALUES ('s-x', 'huge', 1, 1)"),
               Error);
  // The connection must enforce foreign keys for this to throw. It also shows that turns still
  // refers to sessions after the rebuild.
  EXPECT_THROW(c.exec_batch("INSERT INTO turns (id, session_id, started_at) VALUES ('t-x', 'no-such-session', 1)"), Error);
}

// The parameter is the starting version. The class holds no state; each case makes its own folder
// and database.
class Migration : public ::testing::TestWithParam<int> {};

// Counts the rows of the old database, opens it once so that the whole chain of steps runs, then
// compares the schema, the row counts, the values and the files with what that starting version
// should give.
TEST_P(Migration, ReachesVersion20WithEveryRowAndABackupOfEachStep) {
  const int from = GetParam();
  TempDir dir;
  const fs::path path = dir.path() / "kivo.sqlite";
  load_db_fixture(path, from);
  std::map<std::string, int64_t> before;
  {
    // The block closes this connection before the migration starts, which then has the file to
    // itself.
    auto c = db::Connection::open(path);
    before = row_counts(c);
    // The comparison of shapes below means something: every old version differs.
    EXPECT_NE(shape_difference(schema_shape(c), fresh_shape()), "");
  }

  // The two readings enclose the open, so a time written by a migration step or by boot
  // maintenance must lie between them.
  const int64_t t0 = time::now_ms();
  auto db = open_host_database(path);
  const int64_t t1 = time::now_ms();
  auto& c = db.conn();

  EXPECT_EQ(query_int(c, "PRAGMA user_version"), 20);
  // This setting belongs to the connection and is not stored in the file, so it has to be read on
  // the very connection that ran the migration.
  EXPECT_EQ(query_int(c, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query_text(c, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_text(c, "PRAGMA integrity_check"), "ok");
  // One row for each broken reference. The integrity check above does not look at foreign keys, so
  // this is a check of its own.
  EXPECT_EQ(count_rows(c, "pragma_foreign_key_check"), 0);
  // Guards the comparison that follows: two empty shapes would be equal and prove nothing.
  EXPECT_GT(fresh_shape().size(), 250u);
  EXPECT_EQ(shape_difference(schema_shape(c), fresh_shape()), "");

  // Every row is still there (boot maintenance adds audit records, checked with the rows).
  auto after = row_counts(c);
  // A table that is missing afterwards reads as 0 from the map and fails against its old count. If
  // it was empty before, the comparison of shapes above catches the loss.
  for (const auto& [table, n] : before) {
    // These tables exist only in old versions and are dropped on the way, rows included.
    if (table.starts_with("a2a_")) {
      EXPECT_FALSE(after.contains(table)) << table;
    } else if (table != "audit_log") {
      EXPECT_EQ(after[table], n) << table;
    }
  }
  // Comes after the row counts, because it inserts a session of its own at the end.
  check_rows(from, c, t0, t1);

  // A verified backup of every starting version, and nothing else left beside the database.
  std::set<std::string> expected_files = {"kivo.sqlite", "kivo.sqlite-wal", "kivo.sqlite-shm"};
  for (int v : expected_backups(from)) {
    const fs::path bak = db::migration_backup_path(path, v);
    expected_files.insert(bak.filename().string());
    // This must stop the test: Connection::open creates a file that does not exist, so going on
    // would put an empty database where the backup is missing.
    ASSERT_TRUE(fs::exists(bak)) << bak;
    auto b = db::Connection::open(bak);
    EXPECT_EQ(query_int(b, "PRAGMA user_version"), v) << bak;
    EXPECT_EQ(query_text(b, "PRAGMA integrity_check"), "ok") << bak;
  }
  // The comparison works both ways: a temporary copy left behind or a backup of another version
  // fails it like a missing one. The "-wal" and "-shm" files are expected because db is still
  // open.
  EXPECT_EQ(files_in(dir.path()), expected_files);
}

// The upper end of the range is left out, so this makes thirteen cases, FromV7 to FromV19.
INSTANTIATE_TEST_SUITE_P(EveryOldVersion, Migration, ::testing::Range(7, 20),
                         [](const auto& info) { return "FromV" + std::to_string(info.param); });

// The fixture of version 17 has the table with two rows; it is dropped first, so the migration
// meets a database that lacks a table its version should have.
TEST(MigrationEdges, AVersion17DatabaseWithoutTurnQueueGetsTheTable) {
  TempDir dir;
  const fs::path path = dir.path() / "kivo.sqlite";
  load_db_fixture(path, 17);
  exec_sql(path, "DROP TABLE turn_queue;");
  auto db = open_host_database(path);
  EXPECT_EQ(query_int(db.conn(), "PRAGMA user_version"), 20);
  // Compares the whole schema, so the table must come back with its indexes as in a new database.
  EXPECT_EQ(shape_difference(schema_shape(db.conn()), fresh_shape()), "");
  EXPECT_EQ(count_rows(db.conn(), "turn_queue"), 0);
  // With no queued turn left, recovery interrupts every queued collaboration message.
  EXPECT_EQ(count_rows(db.conn(), "session_collaboration_messages", "status = 'queued'"), 0);
}

// The steps 15 to 16, 16 to 17 and 17 to 18 are committed one by one, so the failure of the next
// step leaves the file at 18 and not at 15. The second start continues from there.
TEST(MigrationEdges, AFailedStepKeepsTheLastCommittedVersionAndTheNextStartGoesOn) {
  TempDir dir;
  const fs::path path = dir.path() / "kivo.sqlite";
  load_db_fixture(path, 15);
  // Something in the way of the sessions rebuild of the step 18 to 19.
  exec_sql(path, "CREATE TABLE sessions_v19 (x);");
  const std::string bak18 = db::migration_backup_path(path, 18).string();
  // The message is SQLite's own, without the text about the remaining backup that a failed step
  // from 7 to 8 puts in front.
  EXPECT_EQ(migration_open_error(path), "table sessions_v19 already exists");
  {
    auto c = db::Connection::open(path);
    EXPECT_EQ(query_int(c, "PRAGMA user_version"), 18);
    // Turns refer to sessions, so both tables are counted: a half-done rebuild of sessions could
    // show in either.
    EXPECT_EQ(count_rows(c, "sessions"), 3);
    EXPECT_EQ(count_rows(c, "turns"), 3);
  }
  // The backup of 18 is there although its step failed, because it is made before the step starts.
  // Version 19 was never reached, so it has none.
  for (int v : {15, 16, 17, 18}) EXPECT_TRUE(fs::exists(db::migration_backup_path(path, v))) << v;
  EXPECT_FALSE(fs::exists(db::migration_backup_path(path, 19)));

  exec_sql(path, "DROP TABLE sessions_v19;");
  auto db = open_host_database(path);
  EXPECT_EQ(query_int(db.conn(), "PRAGMA user_version"), 20);
  EXPECT_EQ(query_int(db.conn(), "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(shape_difference(schema_shape(db.conn()), fresh_shape()), "");
  // The backups of 15 to 17 are still those of the first start; the one of 19 can only come from
  // the second.
  for (int v = 15; v <= 19; ++v) EXPECT_TRUE(fs::exists(db::migration_backup_path(path, v))) << v;
}

// A data check that refuses: the open fails with the exact text; the version, the rows and
// the backup of the starting version stay.
struct Refusal {
  // Selects the fixture and the name of the backup, and is the version the file must still have
  // after the refusal.
  int from;
  // SQL that spoils one record of the fixture before the open.
  const char* setup;
  std::string expected;   // the whole error chain; {bak} is the backup's path; a final "*"
                          // stands for the JSON reader's own text
  const char* unchanged;  // a query whose answer the failed migration must not change
};

// A check that fails in the step from 7 to 8 is reported with the step and the path of the backup
// in front; from 9 the message of the check stands alone.
TEST(MigrationChecks, RefusalsNameTheRecordAndLeaveTheDatabaseAsItWas) {
  const std::string kModes = "expected 'agent', 'plan' or 'goal'";
  const Refusal cases[] = {
      {9, "UPDATE sessions SET mode = 'review' WHERE id = 's2'",
       "session 's2' has invalid mode 'review'; " + kModes, "SELECT mode FROM sessions WHERE id = 's2'"},
      {7, "UPDATE sessions SET mode = 'review' WHERE id = 's1'",
       "apply schema v7 to v8 migration; backup {bak} remains: session 's1' has invalid mode 'review'; " + kModes,
       "SELECT group_concat(mode) FROM (SELECT mode FROM sessions ORDER BY id)"},
      {7, R"(UPDATE kv SET value_json = '{"defaultCommandShell":"cmd","defaultMode":"chat"}' WHERE ns = 'app')",
       "apply schema v7 to v8 migration; backup {bak} remains: "
       "app settings defaultCommandShell 'cmd' is unavailable on this platform",
       "SELECT value_json FROM kv WHERE ns = 'app'"},
      {9, R"(UPDATE kv SET value_json = '{"defaultCommandShell":"cmd"}' WHERE ns = 'app')",
       "app settings defaultCommandShell 'cmd' is unavailable on this platform", "SELECT value_json FROM kv"},
      {9, R"(UPDATE kv SET value_json = '{"defaultCommandShell":"zsh"}' WHERE ns = 'app')",
       "app settings defaultCommandShell has unknown shell ID 'zsh'", "SELECT value_json FROM kv"},
      {9, R"(UPDATE kv SET value_json = '{"defaultCommandShell":3}' WHERE ns = 'app')",
       "app settings defaultCommandShell must be a string", "SELECT value_json FROM kv"},
      {9, R"(UPDATE kv SET value_json = '[1]' WHERE ns = 'app')",
       "app settings JSON must be an object during migration", "SELECT value_json FROM kv"},
      {9, R"(UPDATE kv SET value_json = '{"theme":' WHERE ns = 'app')",
       "app settings JSON is malformed during migration: *",
       "SELECT value_json FROM kv"},
      {9, R"(UPDATE kv SET value_json = '{"defaultMode":"review"}' WHERE ns = 'app')",
       "app settings.defaultMode has invalid mode 'review'; " + kModes, "SELECT value_json FROM kv"},
      {9, R"(UPDATE kv SET value_json = '{"defaultMode":5}' WHERE ns = 'app')",
       "app settings.defaultMode must be the string 'agent', 'plan' or 'goal'", "SELECT value_json FROM kv"},
      {9, R"(UPDATE scheduled_tasks SET config_json = '[]' WHERE id = 'task2')",
       "scheduled task 'task2' config_json must be an object", "SELECT config_json FROM scheduled_tasks WHERE id = 'task2'"},
      {9, R"(UPDATE scheduled_tasks SET config_json = 'nope' WHERE id = 'task1')",
       "scheduled task 'task1' config_json is malformed: *",
       "SELECT config_json FROM scheduled_tasks WHERE id = 'task1'"},
      {9, R"(UPDATE scheduled_tasks SET config_json = '{"mode":"review"}' WHERE id = 'task1')",
       "scheduled task 'task1' config_json.mode has invalid mode 'review'; " + kModes,
       "SELECT config_json FROM scheduled_tasks WHERE id = 'task1'"},
      {9, R"(UPDATE scheduled_tasks SET config_json = '{"mode":7}' WHERE id = 'task1')",
       "scheduled task 'task1' config_json.mode must be the string 'agent', 'plan' or 'goal'",
       "SELECT config_json FROM scheduled_tasks WHERE id = 'task1'"},
      // A task rewritten before the failing one is rolled back with it.
      {7, R"(UPDATE scheduled_tasks SET config_json = '{"mode":"bad"}' WHERE id = 'task2')",
       "apply schema v7 to v8 migration; backup {bak} remains: "
       "scheduled task 'task2' config_json.mode has invalid mode 'bad'; " + kModes,
       "SELECT group_concat(config_json || updated_at) FROM (SELECT * FROM scheduled_tasks ORDER BY id)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    TempDir dir;
    const fs::path path = dir.path() / "kivo.sqlite";
    load_db_fixture(path, c.from);
    exec_sql(path, c.setup);
    // Read after the setup, so the spoiled record itself is what has to survive, not the fixture's
    // first value.
    std::string unchanged_before;
    {
      auto conn = db::Connection::open(path);
      unchanged_before = query_text(conn, c.unchanged);
    }
    const fs::path bak = db::migration_backup_path(path, c.from);
    std::string expected = c.expected;
    // The path is known only now, as each case has a folder of its own. The 5 is the length of
    // "{bak}".
    if (auto at = expected.find("{bak}"); at != std::string::npos) expected.replace(at, 5, bak.string());
    if (expected.ends_with("*")) {
      expected.pop_back();
      const std::string got = migration_open_error(path);
      // The message must be longer than the fixed part, so an empty text from the JSON reader
      // fails.
      EXPECT_TRUE(got.starts_with(expected) && got.size() > expected.size()) << got;
    } else {
      EXPECT_EQ(migration_open_error(path), expected);
    }

    auto conn = db::Connection::open(path);
    // For the cases from 9 this also shows that no step had been committed when the check refused.
    EXPECT_EQ(query_int(conn, "PRAGMA user_version"), c.from);
    EXPECT_EQ(query_text(conn, c.unchanged), unchanged_before);
    ASSERT_TRUE(fs::exists(bak));
    auto b = db::Connection::open(bak);
    EXPECT_EQ(query_int(b, "PRAGMA user_version"), c.from);
    EXPECT_EQ(query_text(b, "PRAGMA integrity_check"), "ok");
    // The backup holds the spoiled record too: it is a copy of the database as the open found it.
    EXPECT_EQ(query_text(b, c.unchanged), unchanged_before);
  }
}

TEST(MigrationChecks, SettingsWithNothingToMigrateAreNotRewritten) {
  TempDir dir;
  const fs::path path = dir.path() / "kivo.sqlite";
  load_db_fixture(path, 9);
  // The time 42 cannot come from the clock, so finding it again proves that the row was not
  // written.
  exec_sql(path, R"(UPDATE kv SET value_json = '{"theme":"light","z":[1,2]}', updated_at = 42 WHERE ns = 'app')");
  auto db = open_host_database(path);
  EXPECT_EQ(row(db.conn(), "SELECT value_json, updated_at FROM kv WHERE ns = 'app'"), R"({"theme":"light","z":[1,2]}|42)");
}

TEST(MigrationChecks, SettingsLoseThePlanApprovalModeAndKeepBash) {
  TempDir dir;
  const fs::path path = dir.path() / "kivo.sqlite";
  load_db_fixture(path, 9);
  // The keys are deliberately out of order on both levels: b before a, and y before x inside a.
  exec_sql(path, R"(UPDATE kv SET value_json = '{"b":1,"planApprovalPermissionMode":"auto","a":{"y":1,"x":2}}',
                       updated_at = 42 WHERE ns = 'app')");
  auto db = open_host_database(path);
  // Removing one key means writing the JSON anew, and that sorts the keys at every level: the
  // value of "a" comes back as x, then y.
  EXPECT_EQ(query_text(db.conn(), "SELECT value_json FROM kv WHERE ns = 'app'"), R"({"a":{"x":2,"y":1},"b":1})");
  EXPECT_NE(query_int(db.conn(), "SELECT updated_at FROM kv WHERE ns = 'app'"), 42);
}

}  // namespace
}  // namespace kivo::testing
