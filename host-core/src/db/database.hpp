#pragma once
// The host's one database, kivo.sqlite in the data directory.
//
// `Database::open` configures the connection, creates the schema of version 20 on a new file
// or migrates an older one (with a verified backup before each migration), archives one older
// than version 7, refuses one it must not touch, and then runs boot maintenance and the
// collaboration recovery. The value lives in the application state for the life of the
// process; every use of the connection happens under the state lock.
#include <filesystem>
#include <memory>

#include "db/sqlite.hpp"

namespace kivo::db {

class Database {
 public:
  // Opens or creates the database at `path` and brings it to version 20. Throws kivo::Error:
  //   - the file-system error of creating the parent directory, unchanged;
  //   - "open sqlite" over SQLite's error;
  //   - "database {path} has tables but no schema version; refusing to touch it";
  //   - "database schema version {v} is newer than supported 20" (also for a negative v);
  //   - the error of a migration, of boot maintenance or of the collaboration recovery.
  // A refused file is left byte for byte as it was: its version and tables are read before
  // any setting that writes to it.
  static Database open(const std::filesystem::path& path);

  // The folder of the database file ("." when the path has none).
  const std::filesystem::path& dir() const { return dir_; }
  // The connection, for every module's statements.
  Connection& conn() { return *conn_; }

 private:
  Database(std::filesystem::path dir, std::unique_ptr<Connection> conn)
      : dir_(std::move(dir)), conn_(std::move(conn)) {}

  std::filesystem::path dir_;
  // Behind a pointer so that references to it stay valid when the Database moves.
  std::unique_ptr<Connection> conn_;
};

}  // namespace kivo::db
