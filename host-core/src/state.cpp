#include "state.hpp"

namespace kivo {

std::unique_ptr<AppState> AppState::open(const std::filesystem::path& data_dir) {
  auto state = std::make_unique<AppState>();
  state->data_dir = data_dir;
  // An unusable secret store ends start-up.
  state->secrets.emplace(SecretStore::open(data_dir));
  state->started_at = std::chrono::steady_clock::now();
  state->tool_budget = std::make_shared<ToolBudget>();
  return state;
}

void AppState::shutdown() { shutting_down = true; }

}  // namespace kivo
