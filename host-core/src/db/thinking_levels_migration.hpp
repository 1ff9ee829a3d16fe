#pragma once
// Schema 19 to 20: `sessions` is rebuilt so that its thinking level may also be 'none' or
// 'ultra' (ten levels), with a backup of version 19 first.
#include <filesystem>

#include "db/sqlite.hpp"

namespace kivo::db::thinking_levels_migration {

void migrate(Connection& conn, const std::filesystem::path& db_path);

}  // namespace kivo::db::thinking_levels_migration
