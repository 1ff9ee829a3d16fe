#include "db/storage_fault.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

namespace kivo::db {
namespace {

namespace fs = std::filesystem;

std::optional<StorageFault> from_errno(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      return StorageFault::no_space;
    case EROFS:
      return StorageFault::read_only_file_system;
    case EACCES:
    case EPERM:
      return StorageFault::permission_denied;
    default:
      return std::nullopt;
  }
}

// Whether this user (its effective ids) may do `mode` on `path`; a path that is not there is
// no fault of its own.
std::optional<StorageFault> access_fault(const fs::path& path, int mode) {
  if (::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0) return std::nullopt;
  return from_errno(errno);
}

}  // namespace

std::optional<StorageFault> storage_fault(const SqliteError& error, const fs::path& db_path) {
  const int primary = error.code() & 0xff;
  if (primary == SQLITE_FULL) return StorageFault::no_space;
  if (primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN && primary != SQLITE_READONLY && primary != SQLITE_PERM) {
    return std::nullopt;
  }
  if (auto fault = from_errno(error.sys_errno())) return fault;

  const fs::path dir = db_path.parent_path().empty() ? fs::path(".") : db_path.parent_path();
  struct statvfs vfs {};
  const bool have_vfs = ::statvfs(dir.c_str(), &vfs) == 0;
  if (have_vfs && (vfs.f_flag & ST_RDONLY) != 0) return StorageFault::read_only_file_system;
  if (auto fault = access_fault(dir, W_OK | X_OK)) return fault;
  for (const fs::path& file : {db_path, fs::path(db_path.string() + "-wal"), fs::path(db_path.string() + "-shm")}) {
    if (::access(file.c_str(), F_OK) != 0) continue;
    if (auto fault = access_fault(file, R_OK | W_OK)) return fault;
  }
  // An I/O failure where no block is left (to ordinary users) is the disk being full, also
  // when SQLite's saved errno is of a later call than the write that failed.
  if (primary == SQLITE_IOERR && have_vfs && vfs.f_bavail == 0) return StorageFault::no_space;
  return std::nullopt;
}

std::string_view describe(StorageFault fault) {
  switch (fault) {
    case StorageFault::no_space: return "no space left on device";
    case StorageFault::read_only_file_system: return "read-only file system";
    case StorageFault::permission_denied: return "permission denied";
  }
  return "";
}

}  // namespace kivo::db
