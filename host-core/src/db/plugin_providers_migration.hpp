#pragma once
// Schema 16 to 17: `providers.owner_plugin_id` (the plugin that declared a provider, NULL for
// the user's own) and its partial index, with a backup of version 16 first.
#include <filesystem>

#include "db/sqlite.hpp"

namespace kivo::db::plugin_providers_migration {

void migrate(Connection& conn, const std::filesystem::path& db_path);

}  // namespace kivo::db::plugin_providers_migration
