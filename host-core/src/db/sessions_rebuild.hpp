#pragma once
// The rebuild of the `sessions` table that widens the CHECK on `thinking_level` (the
// migrations 18 to 19 and 19 to 20).
//
// With foreign keys switched off (outside any transaction), one transaction creates the new
// table, copies every row by named columns, drops `sessions`, renames the new table to
// `sessions` and creates its three indexes. The references of other tables name `sessions`,
// so they point at the rebuilt table; no row of another table is deleted or changed. Foreign
// keys are switched on again whatever happened.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "db/sqlite.hpp"

namespace kivo::db {

struct SessionsRebuild {
  int64_t from_version;                     // 18 or 19; the backup's version
  std::string_view new_table;               // "sessions_v19" or "sessions_v20"
  std::span<const std::string_view> levels; // the thinking levels the new table allows
};

// Takes the backup, rebuilds, sets user_version to from_version + 1 and commits; a failed
// commit gets "commit schema v{from} to v{to} migration; backup {} remains".
void rebuild_sessions(Connection& conn, const std::filesystem::path& db_path, const SessionsRebuild& spec);

}  // namespace kivo::db
