// Database::open: a new database at version 20, the connection settings, the refusals that
// leave a file byte for byte as it was, and the archive of a database older than version 7.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "db/database.hpp"
#include "db/migration_backup.hpp"
#include "db/schema.hpp"
#include "db_fixtures.hpp"
#include "host_client.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;
using db::Database;

// The indexes that SQLite makes by itself for UNIQUE and PRIMARY KEY are left out, so the lists
// below hold only names the schema gives.
std::set<std::string> names_of(db::Connection& conn, std::string_view type) {
  std::set<std::string> out;
  auto st = conn.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_autoindex_%'");
  st.bind(1, type);
  while (st.step()) out.insert(st.get_text(0));
  return out;
}

// Calls Database::open directly. The opened database would be a temporary, so the file is closed
// again when this returns, and a test can read its bytes.
std::string db_open_error(const fs::path& path) {
  try {
    Database::open(path);
  } catch (const Error& e) {
    return e.chain_text();
  }
  return "<opened>";
}

class DatabaseOpen : public ::testing::Test {
 protected:
  // Must stay before path, which is computed from it: members are initialized in the order of
  // their declaration. The database file does not exist until a test creates it.
  TempDir dir;
  fs::path path = dir.path() / "kivo.sqlite";
};

TEST_F(DatabaseOpen, ANewFileGetsEveryObjectOfVersion20) {
  auto db = Database::open(path);
  auto& c = db.conn();
  EXPECT_EQ(db.dir(), dir.path());
  EXPECT_EQ(query_int(c, "PRAGMA user_version"), 20);
  EXPECT_EQ(query_text(c, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_int(c, "PRAGMA auto_vacuum"), 2);  // incremental
  EXPECT_EQ(query_int(c, "PRAGMA synchronous"), 1);  // normal
  EXPECT_EQ(query_int(c, "PRAGMA foreign_keys"), 1);
  // In milliseconds. The tests with a busy log below wait this long before the open gives up.
  EXPECT_EQ(query_int(c, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(query_int(c, "PRAGMA temp_store"), 2);  // memory
  // A negative size counts KiB instead of pages, so this is 16000 KiB whatever the page size.
  EXPECT_EQ(query_int(c, "PRAGMA cache_size"), -16000);
  EXPECT_EQ(query_int(c, "PRAGMA trusted_schema"), 1);

  const std::set<std::string> tables = {
      "kv", "projects", "providers", "models", "sessions", "session_import_origins", "turns", "turn_queue",
      "notifications", "messages", "messages_fts", "messages_fts_config", "messages_fts_data",
      "messages_fts_docsize", "messages_fts_idx", "artifacts", "message_revisions", "scheduled_tasks", "task_runs",
      "secrets_meta", "audit_log", "plan_approvals", "session_collaboration_links",
      "session_collaboration_messages"};
  // Sets are compared, so an extra table fails as well as a missing one. The full-text table
  // brings four tables of its own but no "_content" one: it does not keep a copy of the message
  // text.
  EXPECT_EQ(names_of(c, "table"), tables);
  const std::set<std::string> indexes = {
      "idx_providers_owner", "idx_sessions_updated", "idx_sessions_project", "idx_sessions_deleted",
      "idx_session_import_origins_plugin", "idx_turns_session", "idx_turns_ended_at",
      "idx_turns_one_running_session", "idx_turn_queue_session", "idx_turn_queue_idempotency",
      "idx_notifications_created", "idx_notifications_unread", "idx_artifacts_time", "idx_message_revisions_root",
      "idx_task_runs", "idx_audit_ts", "idx_audit_session", "idx_plan_approvals_session",
      "idx_plan_approvals_pending", "idx_plan_approvals_one_pending_session", "idx_plan_approvals_execution_queue",
      "idx_plan_approvals_execution_id", "idx_session_collaboration_creator", "idx_session_collaboration_target",
      "idx_session_collaboration_source", "idx_session_collaboration_turn", "idx_session_collaboration_receipt"};
  EXPECT_EQ(names_of(c, "index"), indexes);
  // Since the index holds no text of its own, these triggers have to carry each change of messages
  // into it.
  EXPECT_EQ(names_of(c, "trigger"), (std::set<std::string>{"messages_ai", "messages_ad", "messages_au"}));
  EXPECT_NE(query_text(c, "SELECT sql FROM sqlite_master WHERE name = 'messages_fts'").find("tokenize='trigram'"),
            std::string::npos);
  EXPECT_EQ(query_text(c, "PRAGMA integrity_check"), "ok");
}

TEST_F(DatabaseOpen, MissingFoldersAnEmptyFileAndAPageWithoutTablesAllGiveANewDatabase) {
  // Neither a nor b exists yet; the open has to create both.
  const fs::path nested = dir.path() / "a" / "b" / "kivo.sqlite";
  { auto db = Database::open(nested); }
  const fs::path empty = dir.path() / "empty.sqlite";
  std::ofstream(empty).close();
  { auto db = Database::open(empty); }
  // A file whose first page exists (it was switched to WAL) but that holds no table, as a
  // creation that failed leaves it: auto-vacuum still ends up incremental.
  const fs::path page = dir.path() / "page.sqlite";
  // Going to WAL writes the header page, so the file is not empty, yet it has version 0 and no
  // tables. It must not be taken for a foreign or an old database.
  exec_sql(page, "PRAGMA journal_mode = WAL;");
  { auto db = Database::open(page); }
  // Read back over plain connections, which shows that these settings are stored in the files. The
  // ones that belong to a connection are checked in the test above.
  for (const auto& p : {nested, empty, page}) {
    auto c = db::Connection::open(p);
    EXPECT_EQ(query_int(c, "PRAGMA user_version"), 20) << p;
    EXPECT_EQ(query_int(c, "PRAGMA auto_vacuum"), 2) << p;
    EXPECT_EQ(query_text(c, "PRAGMA journal_mode"), "wal") << p;
    // The same 24 names as in the list above, the five of the full-text index included.
    EXPECT_EQ(count_rows(c, "sqlite_master", "type = 'table'"), 24) << p;
  }
}

TEST_F(DatabaseOpen, TheFtsTableFollowsTheMessages) {
  auto db = Database::open(path);
  auto& c = db.conn();
  // Message b has NULL as its text, so the insert trigger has to cope with a message that has
  // nothing to index.
  c.exec_batch(
      "INSERT INTO sessions (id, created_at, updated_at) VALUES ('s', 1, 1);"
      "INSERT INTO messages (id, session_id, seq, role, text, created_at) VALUES"
      " ('a', 's', 1, 'user', 'the quick brown fox', 1), ('b', 's', 2, 'tool', NULL, 1),"
      " ('c', 's', 3, 'assistant', 'lazy dogs sleep', 1);");
  auto hits = [&](const char* needle) {
    // The join goes over the integer mid, which is the rowid of the index entry. Without a match
    // group_concat gives one row holding NULL, which the lambda turns into an empty string.
    auto st = c.prepare("SELECT group_concat(m.id) FROM messages_fts f JOIN messages m ON m.mid = f.rowid "
                        "WHERE messages_fts MATCH ?1");
    st.bind(1, needle);
    return st.step() && !st.is_null(0) ? st.get_text(0) : std::string();
  };
  EXPECT_EQ(hits("\"uick br\""), "a");
  EXPECT_EQ(hits("\"dogs\""), "c");
  c.exec_batch("UPDATE messages SET text = 'slow brown bear' WHERE id = 'a'");
  // The update has to take out the entries of the old text and not just add the new ones.
  EXPECT_EQ(hits("\"uick\""), "");
  EXPECT_EQ(hits("\"bear\""), "a");
  // From NULL to words: the old side of this update has nothing to remove.
  c.exec_batch("UPDATE messages SET text = 'now it has words' WHERE id = 'b'");
  EXPECT_EQ(hits("\"has words\""), "b");
  c.exec_batch("DELETE FROM messages WHERE id IN ('a', 'b')");
  EXPECT_EQ(hits("\"bear\""), "");
  EXPECT_EQ(hits("\"words\""), "");
  EXPECT_EQ(query_text(c, "SELECT count(*) FROM messages_fts"), "1");
  // A command to FTS5 in the form of an insert; it adds no row. It fails if the index is damaged,
  // and the error would end the test.
  c.exec_batch("INSERT INTO messages_fts(messages_fts) VALUES ('integrity-check')");
}

TEST_F(DatabaseOpen, ConstraintsOfTheSchema) {
  auto db = Database::open(path);
  auto& c = db.conn();
  c.exec_batch("INSERT INTO sessions (id, thinking_level, created_at, updated_at) VALUES ('s1', 'ultra', 1, 1)");
  EXPECT_THROW(c.exec_batch("INSERT INTO sessions (id, thinking_level, created_at, updated_at) VALUES ('s2', 'huge', 1, 1)"),
               Error);
  EXPECT_THROW(c.exec_batch("INSERT INTO sessions (id, permission_mode, created_at, updated_at) VALUES ('s3', 'yolo', 1, 1)"),
               Error);
  // The status is left out and defaults to running, which is what the next insert collides with.
  c.exec_batch("INSERT INTO turns (id, session_id, started_at) VALUES ('t1', 's1', 1)");
  // One running turn a session.
  EXPECT_THROW(c.exec_batch("INSERT INTO turns (id, session_id, started_at) VALUES ('t2', 's1', 2)"), Error);
  // Foreign keys are enforced, and deleting a session cascades.
  EXPECT_THROW(c.exec_batch("INSERT INTO turns (id, session_id, started_at) VALUES ('t3', 'nope', 2)"), Error);
  // The turn goes with its session; without the cascade this delete would be refused, as a turn
  // still refers to the session.
  c.exec_batch("DELETE FROM sessions WHERE id = 's1'");
  EXPECT_EQ(count_rows(c, "turns"), 0);
}

TEST_F(DatabaseOpen, AVersion20DatabaseIsOpenedAsItIsAndMaintained) {
  {
    auto db = Database::open(path);
    // The block closes the database with the turn still running, as a host that stopped in the
    // middle would leave it.
    db.conn().exec_batch(
        "INSERT INTO sessions (id, created_at, updated_at) VALUES ('s', 1, 1);"
        "INSERT INTO turns (id, session_id, started_at) VALUES ('t', 's', 1);");
  }
  auto db = Database::open(path);
  EXPECT_EQ(query_text(db.conn(), "SELECT status || ' ' || error_code FROM turns"), "aborted TURN_ABORTED");
  // Nothing is migrated at version 20, so the second open must not make a backup either.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().string().find(".bak"), std::string::npos) << entry.path();
  }
}

struct OpenRefusal {
  // Shown by SCOPED_TRACE when a case fails.
  const char* name;
  const char* setup;  // SQL run on the file before the open
  bool wal_frames;    // leave frames in a "-wal" file that the open must not checkpoint
  std::string expected;
};

TEST_F(DatabaseOpen, RefusedFilesKeepEveryByte) {
  const OpenRefusal cases[] = {
      {"tables without a version", "CREATE TABLE foreign_stuff (x); INSERT INTO foreign_stuff VALUES (1);", false,
       "database {} has tables but no schema version; refusing to touch it"},
      {"version 21", "CREATE TABLE t (x); PRAGMA user_version = 21;", false,
       "database schema version 21 is newer than supported 20"},
      {"version -1", "PRAGMA user_version = -1;", false, "database schema version -1 is newer than supported 20"},
      {"version 21 with frames in its log", "CREATE TABLE t (x); PRAGMA user_version = 21;", true,
       "database schema version 21 is newer than supported 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const fs::path p = d.path() / "kivo.sqlite";
    const fs::path wal = p.string() + "-wal";
    if (c.wal_frames) {
      // A newer host that stopped without a checkpoint: the rows live in the "-wal" file.
      auto keep = db::Connection::open(p);
      keep.exec_batch("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;");
      // The version is written to the log as well, so the main file does not carry 21 yet. The
      // open has to read through the log to find it, and must still leave both files alone.
      keep.exec_batch(c.setup);
      keep.exec_batch("INSERT INTO t VALUES (1)");
      // Closing the last connection normally moves the log into the database and deletes it, which
      // would leave no frames for this case.
      keep.skip_checkpoint_on_close();
    } else {
      exec_sql(p, c.setup);
    }
    const std::string before = file_bytes(p);
    const std::string wal_before = c.wal_frames ? file_bytes(wal) : "";
    std::string expected = c.expected;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, p.string());
    EXPECT_EQ(db_open_error(p), expected);
    EXPECT_EQ(file_bytes(p), before);
    if (c.wal_frames) {
      EXPECT_EQ(file_bytes(wal), wal_before);
    } else {
      // No log may appear: the refusal has to come before the file is switched to WAL.
      EXPECT_FALSE(fs::exists(wal));
    }
  }
}

// The archive's name says v6 whatever the old version was; here the file inside it is still
// version 3.
TEST_F(DatabaseOpen, ALegacyDatabaseIsArchivedAndReplaced) {
  exec_sql(path,
           "PRAGMA journal_mode = WAL; CREATE TABLE sessions (id TEXT); INSERT INTO sessions VALUES ('old');"
           "PRAGMA user_version = 3;");
  auto db = Database::open(path);
  EXPECT_EQ(query_int(db.conn(), "PRAGMA user_version"), 20);
  // Nothing is carried over: the new database starts empty, and the old row is found only in the
  // archive.
  EXPECT_EQ(count_rows(db.conn(), "sessions"), 0);
  const fs::path archive = dir.path() / "kivo.sqlite.v6.bak";
  ASSERT_TRUE(fs::exists(archive));
  auto old = db::Connection::open(archive);
  EXPECT_EQ(query_int(old, "PRAGMA user_version"), 3);
  EXPECT_EQ(query_text(old, "SELECT id FROM sessions"), "old");
  EXPECT_EQ(query_text(old, "PRAGMA integrity_check"), "ok");
}

TEST_F(DatabaseOpen, ALegacyDatabaseThatIsBusyIsNotArchived) {
  // Another process has it open with rows still in the write-ahead log, and reads from it, so
  // the log cannot be checkpointed to its end (the open waits out its busy timeout first).
  auto other = db::Connection::open(path);
  other.exec_batch("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;");
  other.exec_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1); PRAGMA user_version = 5;");
  // The SELECT inside the open transaction pins a snapshot of the log until the COMMIT below, and
  // so holds up the checkpoint.
  other.exec_batch("BEGIN; SELECT * FROM t;");
  EXPECT_EQ(db_open_error(path),
            "database WAL is busy; cannot archive legacy v5 database (another process holds it open)");
  other.exec_batch("COMMIT");
  EXPECT_FALSE(fs::exists(dir.path() / "kivo.sqlite.v6.bak"));
  auto c = db::Connection::open(path);
  EXPECT_EQ(query_int(c, "PRAGMA user_version"), 5);
  // The row was only in the log when the open was refused, so this also shows that the log was not
  // lost.
  EXPECT_EQ(count_rows(c, "t"), 1);
}

TEST_F(DatabaseOpen, TheConnectionSurvivesMovesOfTheDatabase) {
  auto db = Database::open(path);
  // Puts the statement into the cache before the move, so the same text asked for afterwards meets
  // a statement prepared earlier.
  db.conn().cached("SELECT COUNT(*) FROM sessions")->step();
  Database moved = std::move(db);
  auto st = moved.conn().cached("SELECT COUNT(*) FROM sessions");
  ASSERT_TRUE(st->step());
  EXPECT_EQ(st->get_i64(0), 0);
}

TEST_F(DatabaseOpen, TheWriteAheadLogIsCutBackAfterALargeTransactionAndEmptiedOnRequest) {
  auto db = Database::open(path);
  const fs::path wal = db.wal_path();
  EXPECT_EQ(wal, fs::path(path.string() + "-wal"));
  auto& conn = db.conn();
  conn.exec_batch("CREATE TABLE big (b BLOB)");
  // One transaction of about 24 MiB: the log must hold all of it until the commit.
  {
    db::Transaction tx(conn);
    // Each blob is 1048576 bytes, 1 MiB, so the 24 inserts make up the 24 MiB.
    for (int i = 0; i < 24; ++i) conn.exec_batch("INSERT INTO big VALUES (zeroblob(1048576))");
    tx.commit();
  }
  // 24u << 20 is 25165824 bytes. The log is larger than the blobs, since it stores whole pages
  // with a header for each.
  EXPECT_GT(fs::file_size(wal), 24u << 20);
  // Checkpointed at that commit, the log starts over with the next one, and is cut back then.
  for (int i = 0; i < 3; ++i) conn.exec_batch("INSERT INTO big VALUES (x'00')");
  // The limit is 4 MiB, 4194304 bytes. The log is shortened, not removed, hence the check that it
  // is not empty.
  EXPECT_LE(fs::file_size(wal), 4u << 20);
  EXPECT_GT(fs::file_size(wal), 0u);
  EXPECT_TRUE(db.empty_wal());
  EXPECT_EQ(fs::file_size(wal), 0u);
  // The 24 large rows and the 3 small ones, now read from the database file alone.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM big"), 27);
}

TEST_F(DatabaseOpen, AFileThatIsNotADatabaseFailsTheOpen) {
  // Not a single byte of an SQLite header. The content matters, as a file of length zero would be
  // taken for a new database.
  std::ofstream(path) << std::string(4096, 'x');
  const std::string before = file_bytes(path);
  EXPECT_EQ(db_open_error(path), "file is not a database");
  EXPECT_EQ(file_bytes(path), before);
}

}  // namespace
}  // namespace kivo::testing
