#pragma once
// The schema migrations from version 7 up to 19, and the upgrade of an older database to the
// current version.
//
// Every entry point takes a verified backup of its starting version first
// (`migrate_v7_to_v8` is the one whose backup `Database::open` takes), then runs its steps in
// one transaction and commits once, so a database moves 7 -> 8 -> 15 -> 16 -> 17 -> 18 -> 19
// -> 20 and never stops between two versions of one entry point. A failure rolls the
// transaction back: the database keeps its version and the backups stay beside it. The steps
// 15 to 16, 16 to 17 and 19 to 20 have modules of their own.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "db/sqlite.hpp"

namespace kivo::db {

// The ids of the command shells the platform offers, as the caller of `Database::open` knows
// them: the migrations of the app settings (7 to 8, 9 to 10) refuse a "defaultCommandShell"
// that is not one of them.
using ShellChoices = std::span<const std::string>;

// For a database at version 7 to 19: runs the entry points that bring it to version 20, in
// order (the last steps of open).
void migrate_to_current(Connection& conn, const std::filesystem::path& db_path, int64_t version, ShellChoices shells);

// 7 to 8: session modes, app settings, scheduled task modes, and the plan-approval table.
void migrate_v7_to_v8(Connection& conn, ShellChoices shells);

// 8..14 to 15: the backup of `from`, then the single steps from `from` to 15 in one
// transaction ("commit schema v{from} to v15 migration; backup {} remains").
void migrate_to_v15(Connection& conn, const std::filesystem::path& db_path, int from, ShellChoices shells);

// The single steps of the 8-to-15 family; each runs inside its caller's transaction.
void migrate_v8_to_v9_tx(Connection& conn, ShellChoices shells);
void migrate_v9_to_v10_tx(Connection& conn, ShellChoices shells);
void migrate_v10_to_v11_tx(Connection& conn, ShellChoices shells);
void migrate_v11_to_v12_tx(Connection& conn, ShellChoices shells);
void migrate_v12_to_v13_tx(Connection& conn, ShellChoices shells);
void migrate_v13_to_v14_tx(Connection& conn, ShellChoices shells);
void migrate_v14_to_v15_tx(Connection& conn, ShellChoices shells);

// 17 to 18: `turn_queue` gains `priority`. A database of version 17 without `turn_queue` gets
// the table of version 20 (a decision of the issue: the Part added no table there).
void migrate_v17_to_v18(Connection& conn, const std::filesystem::path& db_path);
void migrate_v17_to_v18_tx(Connection& conn);

// 18 to 19: `sessions` is rebuilt to allow eight thinking levels.
void migrate_v18_to_v19(Connection& conn, const std::filesystem::path& db_path);

}  // namespace kivo::db
