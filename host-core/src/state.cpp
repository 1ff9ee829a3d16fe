#include "state.hpp"

namespace kivo {

std::unique_ptr<AppState> AppState::open(const std::filesystem::path& data_dir) {
  // 1. The database: pragmas, schema or migrations, boot maintenance, collaboration recovery.
  auto state = std::make_unique<AppState>(data_dir, db::Database::open(data_dir / "kivo.sqlite"));
  state->started_at = std::chrono::steady_clock::now();
  state->tool_budget = std::make_shared<ToolBudget>();
  return state;
}

void AppState::shutdown() { shutting_down = true; }

}  // namespace kivo
