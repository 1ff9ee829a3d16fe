/*
 * Loads four enable states and moves them into three registries, the subagent registry taking two.
 */
#include "capabilities/registries.hpp"

namespace kivo::capabilities {

CapabilityRegistries CapabilityRegistries::open(const std::filesystem::path& data_dir) {
  // Separate statements fix the loading order; as arguments of one constructor call, the two
  // subagent states would load in unspecified order.
  auto mcp = CapabilityState::open(data_dir, "mcp");
  auto skills = CapabilityState::open(data_dir, "skills");
  auto subagents = CapabilityState::open(data_dir, "subagents");
  auto builtins = CapabilityState::open(data_dir, "subagent-builtins");
  return CapabilityRegistries{McpServerRegistry(std::move(mcp)), UserSkillRegistry(std::move(skills)),
                              UserSubagentRegistry(std::move(subagents), std::move(builtins))};
}

}  // namespace kivo::capabilities
