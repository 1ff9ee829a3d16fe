#include "db/database.hpp"

#include <system_error>

#include <fmt/format.h>

#include "db/boot_maintenance.hpp"
#include "db/migration_backup.hpp"
#include "db/migrations.hpp"
#include "db/schema.hpp"
#include "support/files.hpp"

namespace kivo::db {
namespace {

namespace fs = std::filesystem;

// Applied on every open, as one batch, in this order.
constexpr std::string_view kConnectionSettings =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = NORMAL;\n"
    "PRAGMA foreign_keys = ON;\n"
    "PRAGMA busy_timeout = 5000;\n"
    "PRAGMA temp_store = MEMORY;\n"
    "PRAGMA cache_size = -16000;\n"
    // Reads of pages the cache does not hold (a search touches a page of most messages) come
    // straight from the mapped file instead of one pread each; writes still go through the
    // journal as before.
    "PRAGMA mmap_size = 536870912;\n"
    // The write-ahead log holds about 1000 pages (4 MiB) between automatic checkpoints, but a
    // large transaction or a checkpoint that could not finish makes it longer, and without a
    // limit the file keeps that length for good: at the first commit after the log starts over
    // it is cut back to this.
    "PRAGMA journal_size_limit = 4194304;\n"
    "PRAGMA trusted_schema = ON;\n";

bool something_at(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The three batches of version 20 in one transaction; a failure leaves version 0, no tables.
void create_schema(Connection& conn) {
  Transaction tx(conn);
  conn.exec_batch(schema::main_batch());
  conn.exec_batch(schema::kPlanApprovalBatch);
  conn.exec_batch(schema::kCollaborationBatch);
  conn.set_user_version(schema::kCurrentVersion);
  tx.commit();
}

}  // namespace

Database Database::open(const fs::path& path, const OpenSteps& steps) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto ec = files::create_private_dirs(parent)) throw os_error(ec.value());
  }
  files::precreate_private_file(path);
  fs::path dir = parent.empty() ? fs::path(".") : parent;
  // A "-wal" file that is already there may hold frames; a refused database keeps them.
  const bool had_wal = something_at(fs::path(path.string() + "-wal"));

  auto conn = std::make_unique<Connection>([&] {
    try {
      return Connection::open(path);
    } catch (const SqliteError& e) {
      // The codes stay with the error, for the caller that tells a full or read-only disk apart.
      throw SqliteError(e.context("open sqlite"), e.sqlite_text(), e.code(), e.sys_errno());
    }
  }());
  // Waiting for another process's lock writes nothing; the settings batch sets it again.
  conn->exec_batch("PRAGMA busy_timeout = 5000;");
  for (const auto step : steps.on_connect) step(*conn);

  // Version and tables are read before anything that writes to the file (the switch to WAL
  // rewrites its header), so a refused file keeps every byte.
  const int64_t version = conn->query_i64("PRAGMA user_version").value_or(0);
  auto refuse = [&](Error e) -> Error {
    if (had_wal) conn->skip_checkpoint_on_close();
    return e;
  };
  if (version == 0 && conn->query_i64("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'").value_or(0) > 0) {
    throw refuse(Error::format("database {} has tables but no schema version; refusing to touch it", path.string()));
  }
  if (version < 0 || version > schema::kCurrentVersion) {
    throw refuse(Error::format("database schema version {} is newer than supported {}", version,
                               schema::kCurrentVersion));
  }

  const bool fresh = version == 0;
  // Auto-vacuum must be chosen before the first page is written, which the switch to WAL does.
  if (fresh) conn->exec_batch("PRAGMA auto_vacuum = INCREMENTAL;");
  conn->exec_batch(kConnectionSettings);

  if (version >= 1 && version <= 6) {
    checkpoint_legacy_db(*conn, version);
    conn.reset();
    archive_legacy_db(path, version);
    return open(path, steps);
  }

  if (fresh) {
    // A file that already has its first page (left by a creation that failed) takes the
    // auto-vacuum mode only through a VACUUM, which is cheap while it holds no table.
    if (conn->query_i64("PRAGMA auto_vacuum").value_or(0) != 2) conn->exec_batch("VACUUM;");
    create_schema(*conn);
  } else if (version != schema::kCurrentVersion) {
    migrate_to_current(*conn, path, version, steps.shell_choices);
  }

  // One page is written at every start, whatever else it finds to do: maintenance may change
  // nothing, and a log and index file left by a crash open without new space, so a full disk
  // would show only at the first request that writes.
  conn->exec_batch(fmt::format("PRAGMA user_version = {};", schema::kCurrentVersion));

  Database db(path, std::move(dir), std::move(conn));
  boot_maintenance(db.conn());
  for (const auto step : steps.after_maintenance) step(db.conn());
  return db;
}

fs::path Database::wal_path() const { return fs::path(path_.string() + "-wal"); }

bool Database::empty_wal() noexcept { return conn_->checkpoint_truncate_nowait(); }

}  // namespace kivo::db
