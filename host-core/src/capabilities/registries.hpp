#pragma once
// The three capability registries with their four enable states, as AppState owns them.
#include <filesystem>

#include "capabilities/mcp_servers.hpp"
#include "capabilities/skills.hpp"
#include "capabilities/subagents.hpp"

namespace kivo::capabilities {

struct CapabilityRegistries {
  McpServerRegistry mcp;
  UserSkillRegistry skills;
  UserSubagentRegistry subagents;

  // Loads the enable states "mcp", "skills", "subagents" and "subagent-builtins" from the data
  // directory, in that order. Never fails: an unreadable state starts empty.
  static CapabilityRegistries open(const std::filesystem::path& data_dir);
};

}  // namespace kivo::capabilities
