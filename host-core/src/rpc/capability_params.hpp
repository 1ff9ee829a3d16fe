#pragma once
// Readers of the parameters the skill, sub-agent and MCP server methods share: activation
// scopes, skill and sub-agent definitions, listing queries and transfer targets. Each reads
// the request's params before any lock is taken and throws RpcFailure with the finished error.
#include <optional>
#include <string>
#include <string_view>

#include "capabilities/activation.hpp"
#include "capabilities/levels.hpp"
#include "capabilities/mcp_servers.hpp"
#include "capabilities/skills.hpp"
#include "capabilities/subagents.hpp"
#include "support/json.hpp"

namespace kivo::rpc {

// `scope`, or `mode` ("global" when absent) and `projects` ([] when absent) from params.
capabilities::ActivationScope parse_scope(const Json& params);
// params.skill when the key exists (null included), else params itself.
capabilities::UserSkillInput parse_skill_input(const Json& params);
// params.subagent when the key exists, else params itself.
capabilities::UserSubagentInput parse_subagent_input(const Json& params);
// params.server when the key exists, else params itself.
capabilities::McpServerInput parse_mcp_server_input(const Json& params);

// A level (global by default; an unknown text is 1018) and a non-blank project path as sent.
struct CapabilityQuery {
  capabilities::CapabilityLevel level = capabilities::CapabilityLevel::global;
  std::optional<std::string> project;
};
CapabilityQuery parse_capability_query(const Json& params);

// The object under `key` ("from", "to"): its level and normalised project path.
capabilities::CapabilityTarget parse_capability_target(const Json& params, std::string_view key);

// `level` when it is a string (an unknown text is 1002 with the CAPABILITY_INVALID wording).
std::optional<capabilities::CapabilityLevel> parse_optional_level(const Json& params);

}  // namespace kivo::rpc
