#pragma once
// Why SQLite could not work on the database when the cause is its folder's file system: full,
// mounted read-only, or closed to this user. SQLite's own texts for these ("disk I/O error",
// "unable to open database file", "attempt to write a readonly database") do not say which.
#include <filesystem>
#include <optional>
#include <string_view>

#include "db/sqlite.hpp"

namespace kivo::db {

enum class StorageFault { no_space, read_only_file_system, permission_denied };

// The fault behind `error`, a failure on the database file at `db_path`; none when it is none
// of the three (a damaged file, a refused version, a constraint). Read first from the failure
// itself: SQLITE_FULL, and the errno SQLite saved (ENOSPC, EDQUOT, EROFS, EACCES, EPERM). When
// those do not tell, which is how a read-only mount comes back (SQLITE_CANTOPEN with the
// errno of SQLite's read-only retry) and a folder this user may not write to
// (SQLITE_READONLY_DIRECTORY with none), an I/O, open or read-only failure is matched against
// the file system: the folder's mount flags and free blocks, and whether this user may write
// the folder, the database and its "-wal" and "-shm" files.
std::optional<StorageFault> storage_fault(const SqliteError& error, const std::filesystem::path& db_path);

// "no space left on device", "read-only file system", "permission denied".
std::string_view describe(StorageFault fault);

}  // namespace kivo::db
