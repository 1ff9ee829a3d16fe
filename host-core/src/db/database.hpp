#pragma once
// The host's one database, kivo.sqlite in the data directory.
//
// `Database::open` configures the connection, creates the schema of version 20 on a new file
// or migrates an older one (with a verified backup before each migration), archives one older
// than version 7, refuses one it must not touch, and then runs boot maintenance and the steps
// its caller hands in (the host's: host_database.hpp). The value lives in the application
// state for the life of the process; every use of the connection happens under the state lock.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/sqlite.hpp"

namespace kivo::db {

// What the layers above the database run when it opens; the start-up that composes them hands
// them in, so the database layer knows no domain.
struct OpenSteps {
  using Step = void (*)(Connection&);
  // On the new connection, once, before anything reads the file: SQL functions (registering
  // one again would expire every cached statement).
  std::vector<Step> on_connect;
  // The ids of the command shells this platform offers, for the app-settings migrations.
  std::vector<std::string> shell_choices;
  // In order, after boot maintenance; an error fails the open.
  std::vector<Step> after_maintenance;
};

class Database {
 public:
  // Opens or creates the database at `path`, brings it to version 20 and runs `steps`. Throws
  // kivo::Error:
  //   - the file-system error of creating the parent directory, unchanged;
  //   - "open sqlite" over SQLite's error;
  //   - "database {path} has tables but no schema version; refusing to touch it";
  //   - "database schema version {v} is newer than supported 20" (also for a negative v);
  //   - the error of a migration, of boot maintenance or of a step.
  // A refused file is left byte for byte as it was: its version and tables are read before
  // any setting that writes to it.
  static Database open(const std::filesystem::path& path, const OpenSteps& steps = {});

  // The folder of the database file ("." when the path has none).
  const std::filesystem::path& dir() const { return dir_; }
  // The write-ahead log beside the file: its path with "-wal" appended.
  std::filesystem::path wal_path() const;
  // The connection, for every module's statements.
  Connection& conn() { return *conn_; }

  // Copies the write-ahead log into the database file and cuts the log to nothing, for when
  // the host is idle and at shutdown. Waits for nobody: while another process reads or writes
  // the database, it gives up at once and leaves the log for the next time. False then.
  bool empty_wal() noexcept;

 private:
  Database(std::filesystem::path path, std::filesystem::path dir, std::unique_ptr<Connection> conn)
      : path_(std::move(path)), dir_(std::move(dir)), conn_(std::move(conn)) {}

  std::filesystem::path path_;
  std::filesystem::path dir_;
  // Behind a pointer so that references to it stay valid when the Database moves.
  std::unique_ptr<Connection> conn_;
};

}  // namespace kivo::db
