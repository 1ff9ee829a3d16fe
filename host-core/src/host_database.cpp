/*
 * Builds a fresh `db::OpenSteps` on each call, with callbacks from the search and collaboration
 * layers and shell ids from the tool catalog, and passes it to the database's open.
 */
#include "host_database.hpp"

#include "session_collaboration/settlement.hpp"
#include "sessions/search_match.hpp"
#include "tools/shell.hpp"

namespace kivo {

db::OpenSteps host_database_steps() {
  db::OpenSteps steps;
  steps.on_connect.push_back(session_search::register_contains);
  for (const auto& option : tools::shell::catalog(std::nullopt).choices) {
    steps.shell_choices.push_back(option.id);
  }
  steps.after_maintenance.push_back(session_collaboration::settlement::recover);
  return steps;
}

db::Database open_host_database(const std::filesystem::path& path) {
  return db::Database::open(path, host_database_steps());
}

}  // namespace kivo
