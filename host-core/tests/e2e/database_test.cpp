// kivo.sqlite through the real host: a new data directory, refused files, a legacy archive, a
// migration, and boot maintenance on the next start.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/database.hpp"
#include "db_fixtures.hpp"
#include "host_client.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// Starts the host on `data`, shakes hands and lets it stop; fails the test unless it exits 0.
std::string run_once(const fs::path& data) {
  // Returning after finish() means the caller opens the file only once this host has ended, so the
  // two never use it at the same time.
  HostProcess host(HostOptions{.data_dir = data, .env = {}, .args = {}, .cwd = std::nullopt});
  host.handshake();
  EXPECT_EQ(host.finish(), 0) << host.stderr_text();
  return host.stderr_text();
}

// Starts the host on `data` and expects it to end at once with status 1; returns its stderr.
std::string run_refused(const fs::path& data) {
  HostProcess host(HostOptions{.data_dir = data, .env = {}, .args = {}, .cwd = std::nullopt});
  // There is no handshake here, because the host has to give up by itself. An empty optional,
  // meaning no exit status, fails the comparison just as a wrong status does.
  auto status = host.wait_exit();
  EXPECT_EQ(status, std::optional<int>(1)) << host.stderr_text();
  // The start message must be absent: a refused database has to stop the host before it reports
  // that it is starting.
  EXPECT_EQ(host.stderr_text().find("host-core starting"), std::string::npos) << host.stderr_text();
  return host.stderr_text();
}

TEST(Database, ANewDataDirectoryGetsTheWholeSchemaInWalMode) {
  TempDir dir;
  // The test does not create this subfolder, so the host has to make the directory as well as the
  // file.
  const fs::path data = dir.path() / "data";
  run_once(data);
  const fs::path file = data / "kivo.sqlite";
  ASSERT_TRUE(fs::exists(file));
  auto c = db::Connection::open(file);
  EXPECT_EQ(query_int(c, "PRAGMA user_version"), 20);
  EXPECT_EQ(query_text(c, "PRAGMA journal_mode"), "wal");
  // In SQLite, 2 is incremental auto-vacuum. Freed pages stay on the freelist until they are asked
  // back, which the freelist check in the last test builds on.
  EXPECT_EQ(query_int(c, "PRAGMA auto_vacuum"), 2);
  EXPECT_EQ(query_text(c, "PRAGMA integrity_check"), "ok");
  // sqlite_master also lists the FTS5 virtual table and its shadow tables as tables, so this
  // number is higher than the count of ordinary tables. A schema change has to update these
  // counts.
  EXPECT_EQ(count_rows(c, "sqlite_master", "type = 'table'"), 24);
  // The name filter leaves out the sqlite_autoindex entries that SQLite makes for UNIQUE and
  // PRIMARY KEY constraints.
  EXPECT_EQ(count_rows(c, "sqlite_master", "type = 'index' AND name LIKE 'idx_%'"), 27);
  EXPECT_EQ(count_rows(c, "sqlite_master", "type = 'trigger'"), 3);
  EXPECT_EQ(count_rows(c, "sqlite_master", "name = 'messages_fts' AND sql LIKE '%USING fts5%trigram%'"), 1);
  // The same schema as the database module creates in process.
  TempDir other;
  auto fresh = db::Database::open(other.path() / "kivo.sqlite");
  // Comparing the difference as text makes a failure print what differs, where the counts above
  // would show only a number.
  EXPECT_EQ(shape_difference(schema_shape(c), schema_shape(fresh.conn())), "");
}

TEST(Database, RefusedFilesEndTheHostAndKeepEveryByte) {
  struct Case {
    const char* setup;
    std::string message;  // {} is the database path
  };
  // The first file has a table but leaves user_version at 0. The second is one version above the
  // supported 20, so raising the schema version means changing this case too.
  const Case cases[] = {
      {"CREATE TABLE t (x); INSERT INTO t VALUES (1);",
       "database {} has tables but no schema version; refusing to touch it"},
      {"PRAGMA journal_mode = WAL; CREATE TABLE t (x); PRAGMA user_version = 21;",
       "database schema version 21 is newer than supported 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    TempDir dir;
    const fs::path file = dir.path() / "kivo.sqlite";
    exec_sql(file, c.setup);
    // The bytes are taken after the setup SQL has run, so a later difference can only come from
    // the host's start.
    const std::string before = file_bytes(file);
    std::string message = c.message;
    // Only the first message holds a placeholder; the second has none and is used as it stands.
    if (auto at = message.find("{}"); at != std::string::npos) message.replace(at, 2, file.string());
    const std::string err = run_refused(dir.path());
    // The newline right after the message shows that no further text is added to that line.
    EXPECT_NE(err.find("Error: " + message + "\n"), std::string::npos) << err;
    EXPECT_EQ(file_bytes(file), before);
    // The second file is in WAL mode, where even opening it for a read can create a -wal file
    // beside it. The byte comparison alone would miss that.
    EXPECT_FALSE(fs::exists(file.string() + "-wal"));
  }
}

TEST(Database, AFailedMigrationPrintsItsCauseAndKeepsItsBackup) {
  TempDir dir;
  const fs::path file = dir.path() / "kivo.sqlite";
  load_db_fixture(file, 7);
  // The mode 'review' is what makes the step from 7 to 8 fail; the rest of the fixture is left as
  // loaded.
  exec_sql(file, "UPDATE sessions SET mode = 'review' WHERE id = 's1'");
  const std::string err = run_refused(dir.path());
  const fs::path bak = dir.path() / "kivo.sqlite.v7.bak";
  EXPECT_NE(err.find(fmt::format("Error: apply schema v7 to v8 migration; backup {} remains\n\nCaused by:\n"
                                 "    session 's1' has invalid mode 'review'; expected 'agent', 'plan' or 'goal'\n",
                                 bak.string())),
            std::string::npos)
      << err;
  EXPECT_TRUE(fs::exists(bak));
  auto c = db::Connection::open(file);
  // The version is still 7 after the failure, so the failed step did not leave the file marked as
  // migrated.
  EXPECT_EQ(query_int(c, "PRAGMA user_version"), 7);
}

TEST(Database, AVersion7DatabaseIsMigratedOnStart) {
  TempDir dir;
  load_db_fixture(dir.path() / "kivo.sqlite", 7);
  run_once(dir.path());
  auto c = db::Connection::open(dir.path() / "kivo.sqlite");
  EXPECT_EQ(query_int(c, "PRAGMA user_version"), 20);
  EXPECT_EQ(query_text(c, "SELECT mode FROM sessions WHERE id = 's3'"), "plan");
  EXPECT_EQ(count_rows(c, "messages"), 4);
  // Each number is the version a backup was taken from. Versions 9 to 14 are not checked, so the
  // loop says nothing about backups for them.
  for (int v : {7, 8, 15, 16, 17, 18, 19}) {
    EXPECT_TRUE(fs::exists(dir.path() / fmt::format("kivo.sqlite.v{}.bak", v))) << v;
  }
}

TEST(Database, APreVersion7DatabaseIsArchivedWithAWarning) {
  TempDir dir;
  const fs::path file = dir.path() / "kivo.sqlite";
  exec_sql(file, "CREATE TABLE sessions (id TEXT); INSERT INTO sessions VALUES ('old'); PRAGMA user_version = 4;");
  const std::string err = run_once(dir.path());
  // The archive is named v6 although the file is at version 4: the name does not follow the file's
  // own version, which appears only in the warning as from_version=4.
  const fs::path archive = dir.path() / "kivo.sqlite.v6.bak";
  EXPECT_NE(err.find("kivo_desktop_host_core::db::migrations: pre-v7 database archived; starting fresh "
                     "(D119 transcript-file reset) from_version=4 archived=" + archive.string()),
            std::string::npos)
      << err;
  auto old = db::Connection::open(archive);
  EXPECT_EQ(query_text(old, "SELECT id FROM sessions"), "old");
  auto c = db::Connection::open(file);
  EXPECT_EQ(query_int(c, "PRAGMA user_version"), 20);
  // The old row lives on only in the archive; the new file starts with an empty sessions table.
  EXPECT_EQ(count_rows(c, "sessions"), 0);
}

TEST(Database, TheNextStartClosesWhatTheLastOneLeftRunning) {
  TempDir dir;
  const fs::path data = dir.path();
  // The first start only creates the schema. The rows go in while no host is running, as if an
  // earlier one had stopped in the middle of its work.
  run_once(data);
  const int64_t old_ts = 1'000;  // far more than 90 days ago
  // fmt turns each doubled brace pair into a plain {} and puts old_ts in both {0} places. The
  // recursive query makes n001 to n201 with created_at 1 to 201, one row more than the 200
  // expected below, with n001 the oldest.
  exec_sql(data / "kivo.sqlite", fmt::format(R"(
INSERT INTO projects (id, path, name, created_at, last_opened_at) VALUES (1, '//?/X:/proj', 'proj', 1, 1);
INSERT INTO sessions (id, project_id, created_at, updated_at) VALUES ('s1', 1, 1, 1), ('s2', NULL, 1, 1);
INSERT INTO turns (id, session_id, status, started_at) VALUES ('t1', 's1', 'running', 1), ('t2', 's2', 'running', 1);
INSERT INTO scheduled_tasks (id, title, prompt, project_id, created_at, updated_at) VALUES ('task', 'T', 'p', 1, 1, 1);
INSERT INTO task_runs (id, task_id, status, started_at) VALUES ('run', 'task', 'running', 1);
INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, status, execution_id,
  execution_state, created_at, updated_at) VALUES
  ('pending', 's1', 't1', 'c1', '{{}}', 'pending', NULL, NULL, 1, 1),
  ('queued', 's2', 't2', 'c2', '{{}}', 'approved', 'e2', 'queued', 1, 1);
INSERT INTO audit_log (ts, kind, payload_json) VALUES ({0}, 'ancient', '{{}}'), ({0}, 'ancient', '{{}}');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 201)
  INSERT INTO notifications (id, kind, session_id, session_title, turn_id, created_at)
  SELECT printf('n%03d', i), 'task.completed', 's1', 'S', printf('n%03d', i), i FROM n;
)",
                                             old_ts));
  run_once(data);
  auto c = db::Connection::open(data / "kivo.sqlite");
  // The turns started at 1, so ended_at > 1 shows that the start-up wrote a later end time.
  EXPECT_EQ(count_rows(c, "turns", "status = 'aborted' AND error_code = 'TURN_ABORTED' AND ended_at > 1"), 2);
  EXPECT_EQ(count_rows(c, "task_runs", "status = 'aborted' AND ended_at > 1"), 1);
  EXPECT_EQ(query_text(c, "SELECT status || ' ' || error_code FROM plan_approvals WHERE request_id = 'pending'"),
            "interrupted PLAN_APPROVAL_INTERRUPTED");
  // An approved plan keeps its approval; only its queued execution becomes interrupted. The
  // pending one above changes its status instead.
  EXPECT_EQ(query_text(c, "SELECT status || ' ' || execution_state || ' ' || error_code FROM plan_approvals "
                          "WHERE request_id = 'queued'"),
            "approved interrupted PLAN_EXECUTION_INTERRUPTED");
  // Both 'ancient' rows are gone, and the two rows left were written by the maintenance itself,
  // the approval before the execution.
  EXPECT_EQ(query_text(c, "SELECT group_concat(kind) FROM (SELECT kind FROM audit_log ORDER BY id)"),
            "plan_approval_interrupted,plan_execution_interrupted");
  EXPECT_EQ(count_rows(c, "notifications"), 200);
  EXPECT_EQ(count_rows(c, "notifications", "id = 'n001'"), 0);
  // The path went in as //?/X:/proj; the start-up drops the leading //?/ part.
  EXPECT_EQ(query_text(c, "SELECT path FROM projects"), "X:/proj");
  // The deleted rows may free pages, and under incremental auto-vacuum those would stay on the
  // freelist unless the start-up gave them back.
  EXPECT_EQ(query_int(c, "PRAGMA freelist_count"), 0);
}

}  // namespace
}  // namespace kivo::testing
