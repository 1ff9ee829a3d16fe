// SQLite's failures keep their codes, and the start-up's reading of them: which failures come
// from the database folder's file system (full, read-only, closed to this user) and which not.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cerrno>

#include "db/sqlite.hpp"
#include "db/storage_fault.hpp"
#include "support/files.hpp"

namespace kivo::db {
namespace {

namespace fs = std::filesystem;

TEST(SqliteErrors, CarryTheExtendedCodeAndTheSavedErrno) {
  const fs::path dir = files::make_private_temp_dir(fs::temp_directory_path(), "kivo-fault-test-");
  try {
    Connection::open(dir / "missing" / "kivo.sqlite");
    ADD_FAILURE() << "opened a file in a missing folder";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.code(), SQLITE_CANTOPEN);
    EXPECT_EQ(e.sys_errno(), ENOENT);
    EXPECT_EQ(e.sqlite_text(), "unable to open database file");
    // A folder that is not there is none of the faults of a folder's file system.
    EXPECT_EQ(storage_fault(e, dir / "missing" / "kivo.sqlite"), std::nullopt);
  }
  auto conn = Connection::open(dir / "kivo.sqlite");
  conn.exec_batch("CREATE TABLE t (k TEXT PRIMARY KEY); INSERT INTO t VALUES ('a');");
  try {
    conn.exec_batch("INSERT INTO t VALUES ('a')");
    ADD_FAILURE() << "a duplicate key went in";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_PRIMARYKEY);
  }
  try {
    conn.prepare("INSERT INTO t VALUES (?1)").bind(1, "a").exec();
    ADD_FAILURE() << "a duplicate key went in";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_PRIMARYKEY);
    EXPECT_EQ(e.message(), "UNIQUE constraint failed: t.k");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(StorageFault, FromTheCodesOrElseTheFileSystem) {
  // A writable folder with room: whatever the file system says is no fault, so only the codes
  // decide here. The file system's side (a full tmpfs, a read-only mount, another user) is
  // tried through the host in the start-up tests.
  const fs::path dir = files::make_private_temp_dir(fs::temp_directory_path(), "kivo-fault-test-");
  const fs::path db = dir / "kivo.sqlite";
  struct Case {
    int code;
    int sys_errno;
    std::optional<StorageFault> fault;
  };
  const Case cases[] = {
      {SQLITE_FULL, 0, StorageFault::no_space},
      {SQLITE_IOERR_WRITE, ENOSPC, StorageFault::no_space},
      {SQLITE_IOERR_SHMSIZE, EDQUOT, StorageFault::no_space},
      {SQLITE_CANTOPEN, EROFS, StorageFault::read_only_file_system},
      {SQLITE_IOERR_FSYNC, EROFS, StorageFault::read_only_file_system},
      {SQLITE_CANTOPEN, EACCES, StorageFault::permission_denied},
      {SQLITE_READONLY, EPERM, StorageFault::permission_denied},
      // SQLite's errno is of its last failed system call, which need not be the failure's:
      // failures of another kind are not read from it.
      {SQLITE_CORRUPT, ENOSPC, std::nullopt},
      {SQLITE_CONSTRAINT_UNIQUE, EACCES, std::nullopt},
      {SQLITE_IOERR_READ, EIO, std::nullopt},
      {SQLITE_CANTOPEN, ENOENT, std::nullopt},
      {SQLITE_READONLY_DBMOVED, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "code " << c.code << " errno " << c.sys_errno);
    const SqliteError e(Error("text"), "text", c.code, c.sys_errno);
    EXPECT_EQ(storage_fault(e, db), c.fault);
  }
  EXPECT_EQ(describe(StorageFault::no_space), "no space left on device");
  EXPECT_EQ(describe(StorageFault::read_only_file_system), "read-only file system");
  EXPECT_EQ(describe(StorageFault::permission_denied), "permission denied");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace kivo::db
