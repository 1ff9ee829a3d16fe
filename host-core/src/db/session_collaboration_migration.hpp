#pragma once
// Schema 15 to 16: the session collaboration tables, and `turn_queue.session_message_id`
// (the collaboration message a queued turn delivers), with a backup of version 15 first.
#include <filesystem>

#include "db/sqlite.hpp"

namespace kivo::db::session_collaboration_migration {

void migrate(Connection& conn, const std::filesystem::path& db_path);

}  // namespace kivo::db::session_collaboration_migration
