#pragma once
// The host's database: `db::Database::open` with the steps of the layers above the database,
// composed here so that db/ knows no domain.
#include <filesystem>

#include "db/database.hpp"

namespace kivo {

// The search function `kivo_search_contains` on the connection, the command shells this
// platform offers for the app-settings migrations, and the collaboration recovery after boot
// maintenance.
db::OpenSteps host_database_steps();

// `db::Database::open(path, host_database_steps())`.
db::Database open_host_database(const std::filesystem::path& path);

}  // namespace kivo
