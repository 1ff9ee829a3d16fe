#pragma once
// The verified copy of kivo.sqlite taken before each migration, and the archive of a database
// too old to migrate.
//
// A backup kivo.sqlite.vN.bak (N the version the migration starts from) is a complete copy of
// the database file taken right after a truncating checkpoint of the write-ahead log, so it
// needs no "-wal" file. It is made as kivo.sqlite.vN.bak.tmp, checked on a second connection
// (its version must be N and "PRAGMA integrity_check" must answer "ok"), and only then moved
// into place. It stays after the migration; a later backup of the same version replaces it.
#include <cstdint>
#include <filesystem>

#include "db/sqlite.hpp"

namespace kivo::db {

// The database path with its extension replaced by "sqlite.v{N}.bak".
std::filesystem::path migration_backup_path(const std::filesystem::path& db_path, int64_t version);
// The database path with its extension replaced by "sqlite.v6.bak", whatever the legacy version.
std::filesystem::path legacy_archive_path(const std::filesystem::path& db_path);

// Makes and verifies the backup of a database at `version`; returns its path. Throws
// kivo::Error saying which check failed; the database itself is never changed.
std::filesystem::path create_migration_backup(Connection& conn, const std::filesystem::path& db_path,
                                              int64_t version);

// The checks of a copied backup at `tmp_path`: opens it on its own connection, which is closed
// again whatever the outcome; a failed check removes the file and throws.
void verify_migration_backup(const std::filesystem::path& tmp_path, int64_t version);

// Before a legacy database (versions 1 to 6) is archived: a truncating checkpoint that must
// complete, so no frame of the write-ahead log is lost with the "-wal" file. Throws when the
// checkpoint fails or another connection keeps it from completing.
void checkpoint_legacy_db(Connection& conn, int64_t version);

// Moves a legacy database (its connection already closed) to the archive path, removes its
// "-wal" and "-shm" files and logs the warning. Returns the archive path.
std::filesystem::path archive_legacy_db(const std::filesystem::path& db_path, int64_t version);

}  // namespace kivo::db
