#include "db/migration_backup.hpp"

#include <cerrno>
#include <optional>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/logging.hpp"
#include "support/unicode.hpp"

namespace kivo::db {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "kivo_desktop_host_core::db::migrations";

struct CheckpointRow {
  int64_t busy = 0;
  int64_t log_frames = 0;
  int64_t checkpointed = 0;
};

CheckpointRow checkpoint_truncate(Connection& conn) {
  auto st = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  CheckpointRow row;
  if (st.step()) {
    row.busy = st.get_i64(0);
    row.log_frames = st.get_i64(1);
    row.checkpointed = st.get_i64(2);
  }
  return row;
}

// Whether anything (a file, a folder, a dangling link) is at the path.
bool backup_something_at(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// unlink(2); the errno of a failure, or nullopt.
std::optional<int> remove_file(const fs::path& p) {
  if (::unlink(p.c_str()) == 0) return std::nullopt;
  return errno;
}

}  // namespace

fs::path migration_backup_path(const fs::path& db_path, int64_t version) {
  fs::path p = db_path;
  p.replace_extension(fmt::format("sqlite.v{}.bak", version));
  return p;
}

fs::path legacy_archive_path(const fs::path& db_path) {
  fs::path p = db_path;
  p.replace_extension("sqlite.v6.bak");
  return p;
}

fs::path create_migration_backup(Connection& conn, const fs::path& db_path, int64_t version) {
  // 1. Everything in the write-ahead log goes into the database file first.
  CheckpointRow row = with_context(fmt::format("checkpoint database before v{} backup", version),
                                   [&] { return checkpoint_truncate(conn); });
  if (row.busy != 0) {
    throw Error::format("database WAL is busy; cannot create v{} migration backup", version);
  }

  // 2-4. The backup path, and the temporary file beside it.
  const fs::path backup = migration_backup_path(db_path, version);
  const std::string name = backup.filename().string();
  if (name.empty() || !unicode::is_valid_utf8(name)) throw Error("migration backup path is not valid UTF-8");
  const fs::path tmp = backup.parent_path() / (name + ".tmp");

  // 5. A temporary file left by a crash goes first.
  if (backup_something_at(tmp)) {
    if (auto err = remove_file(tmp)) {
      throw os_error(*err, fmt::format("remove stale migration backup {}", tmp.string()));
    }
  }

  // 6. The copy.
  std::error_code ec;
  fs::copy_file(db_path, tmp, ec);
  // The copy takes the database's mode; a backup the host makes is private whatever that is.
  if (!ec && ::chmod(tmp.c_str(), files::kPrivateFileMode) != 0) ec = std::error_code(errno, std::generic_category());
  if (ec) {
    remove_file(tmp);
    throw os_error(ec.value(),
                   fmt::format("copy schema v{} database {} to temporary backup {}", version, db_path.string(),
                               tmp.string()));
  }

  // 7. The copy must be the database at this version, undamaged.
  verify_migration_backup(tmp, version);

  // 8-9. Into place, over an older backup of the same version.
  if (backup_something_at(backup)) {
    if (auto err = remove_file(backup)) {
      throw os_error(*err, fmt::format("replace existing migration backup {}", backup.string()));
    }
  }
  if (::rename(tmp.c_str(), backup.c_str()) != 0) {
    int err = errno;
    remove_file(tmp);
    throw os_error(err, fmt::format("install migration backup {} from {}", backup.string(), tmp.string()));
  }
  return backup;
}

void verify_migration_backup(const fs::path& tmp_path, int64_t version) {
  const std::string tmp = tmp_path.string();
  try {
    // The connection is closed at the end of this scope, before the file is removed or moved.
    Connection copy = with_context(fmt::format("open migration backup {}", tmp),
                                   [&] { return Connection::open(tmp_path); });
    int64_t found = with_context(fmt::format("read migration backup version {}", tmp),
                                 [&] { return copy.query_i64("PRAGMA user_version").value_or(0); });
    if (found != version) {
      throw Error::format("migration backup {} has schema version {}, expected {}", tmp, found, version);
    }
    std::string verdict = with_context(fmt::format("check migration backup integrity {}", tmp), [&] {
      auto st = copy.prepare("PRAGMA integrity_check");
      return st.step() ? st.get_text(0) : std::string();
    });
    if (verdict != "ok") throw Error::format("migration backup {} failed integrity check: {}", tmp, verdict);
  } catch (...) {
    remove_file(tmp_path);
    throw;
  }
}

void checkpoint_legacy_db(Connection& conn, int64_t version) {
  CheckpointRow row = with_context(fmt::format("checkpoint legacy v{} database before archiving it", version),
                                   [&] { return checkpoint_truncate(conn); });
  if (row.busy != 0) {
    throw Error::format(
        "database WAL is busy; cannot archive legacy v{} database (another process holds it open)", version);
  }
}

fs::path archive_legacy_db(const fs::path& db_path, int64_t version) {
  const fs::path archive = legacy_archive_path(db_path);
  remove_file(archive);
  if (::rename(db_path.c_str(), archive.c_str()) != 0) {
    throw os_error(errno, fmt::format("archive {} -> {}", db_path.string(), archive.string()));
  }
  remove_file(fs::path(db_path.string() + "-wal"));
  remove_file(fs::path(db_path.string() + "-shm"));
  log::warn(kLogTarget, "pre-v7 database archived; starting fresh (D119 transcript-file reset)",
            {{"from_version", version}, {"archived", archive.string()}});
  return archive;
}

}  // namespace kivo::db
