// The verified backup before a migration: a stale temporary file, an older backup of the same
// version, a damaged copy, a backup path that cannot be replaced, a log that cannot be
// checkpointed and a name that is not UTF-8. A refused backup leaves the database unmigrated.
#include <gtest/gtest.h>

#include <fstream>

#include "db/database.hpp"
#include "db/migration_backup.hpp"
#include "db_fixtures.hpp"
#include "host_client.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;
using db::Database;

std::string open_error(const fs::path& path) {
  try {
    Database::open(path);
  } catch (const Error& e) {
    return e.chain_text();
  }
  return "<opened>";
}

int64_t version_of(const fs::path& p) {
  auto c = db::Connection::open(p);
  return query_int(c, "PRAGMA user_version");
}

class MigrationBackup : public ::testing::Test {
 protected:
  void SetUp() override { load_db_fixture(path, 17); }
  TempDir dir;
  fs::path path = dir.path() / "kivo.sqlite";
  fs::path bak = dir.path() / "kivo.sqlite.v17.bak";
  fs::path tmp = dir.path() / "kivo.sqlite.v17.bak.tmp";
};

TEST_F(MigrationBackup, PathsReplaceTheExtension) {
  EXPECT_EQ(db::migration_backup_path("/d/kivo.sqlite", 8), fs::path("/d/kivo.sqlite.v8.bak"));
  EXPECT_EQ(db::migration_backup_path("/d/kivo", 15), fs::path("/d/kivo.sqlite.v15.bak"));
  EXPECT_EQ(db::legacy_archive_path("/d/kivo.sqlite"), fs::path("/d/kivo.sqlite.v6.bak"));
}

TEST_F(MigrationBackup, AStaleTemporaryFileAndAnOlderBackupAreReplaced) {
  std::ofstream(tmp) << "left by a crash";
  std::ofstream(bak) << "an older backup";
  auto db = Database::open(path);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(version_of(bak), 17);
  auto b = db::Connection::open(bak);
  EXPECT_EQ(query_text(b, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(count_rows(b, "sessions"), 3);
}

TEST_F(MigrationBackup, ADamagedCopyIsRemovedAndTheMigrationDoesNotStart) {
  // An index whose entries no longer match its definition: integrity_check reports it.
  exec_sql(path,
           "CREATE TABLE probe (a, b); CREATE INDEX probe_a ON probe(a); INSERT INTO probe VALUES (1, 2), (3, 4);"
           "PRAGMA writable_schema = ON;"
           "UPDATE sqlite_master SET sql = 'CREATE INDEX probe_a ON probe(b)' WHERE name = 'probe_a';");
  EXPECT_EQ(open_error(path),
            "migration backup " + tmp.string() + " failed integrity check: row 1 missing from index probe_a");
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_FALSE(fs::exists(bak));
  EXPECT_EQ(version_of(path), 17);
}

TEST_F(MigrationBackup, ABackupPathThatCannotBeReplacedKeepsTheVerifiedCopy) {
  fs::create_directory(bak);
  std::ofstream(bak / "keep") << "x";
  EXPECT_EQ(open_error(path), "replace existing migration backup " + bak.string() + ": Is a directory (os error 21)");
  EXPECT_EQ(version_of(tmp), 17);  // verified, and left where it is
  EXPECT_EQ(version_of(path), 17);
}

TEST_F(MigrationBackup, AStaleTemporaryPathThatCannotBeRemovedStopsTheBackup) {
  fs::create_directory(tmp);
  EXPECT_EQ(open_error(path), "remove stale migration backup " + tmp.string() + ": Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(bak));
  EXPECT_EQ(version_of(path), 17);
}

TEST_F(MigrationBackup, ALogThatCannotBeCheckpointedStopsTheBackup) {
  // Another process wrote rows that are still in the log, and reads: the open waits out its
  // busy timeout and gives up without copying a database that lacks those rows.
  auto other = db::Connection::open(path);
  other.exec_batch("PRAGMA wal_autocheckpoint = 0;");
  other.exec_batch("INSERT INTO kv (ns, key, value_json, updated_at) VALUES ('x', 'y', '1', 1)");
  other.exec_batch("BEGIN; SELECT COUNT(*) FROM kv;");
  EXPECT_EQ(open_error(path), "database WAL is busy; cannot create v17 migration backup");
  other.exec_batch("COMMIT");
  EXPECT_FALSE(fs::exists(bak));
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(version_of(path), 17);
}

TEST(MigrationBackupName, ANameThatIsNotUtf8IsRefused) {
  TempDir dir;
  const fs::path path = dir.path() / "\xff.sqlite";
  load_db_fixture(path, 19);
  EXPECT_EQ(open_error(path), "migration backup path is not valid UTF-8");
  EXPECT_EQ(version_of(path), 19);
}

TEST(MigrationBackupVerify, ACopyOfAnotherVersionIsRemoved) {
  TempDir dir;
  const fs::path copy = dir.path() / "copy.bak.tmp";
  exec_sql(copy, "PRAGMA user_version = 12;");
  try {
    db::verify_migration_backup(copy, 13);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "migration backup " + copy.string() + " has schema version 12, expected 13");
  }
  EXPECT_FALSE(fs::exists(copy));
}

}  // namespace
}  // namespace kivo::testing
