#pragma once
// Readers of the parameters the skill, sub-agent and MCP server methods share: activation
// scopes, skill and sub-agent definitions, listing queries and transfer targets. Each reads
// the request's params before any lock is taken and throws RpcFailure with the finished error.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/activation.hpp"
#include "capabilities/levels.hpp"
#include "capabilities/mcp_servers.hpp"
#include "capabilities/skills.hpp"
#include "capabilities/subagents.hpp"
#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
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

// Runs `fn` on the capability registries under the state lock; an error leaves through
// `mapper` once the lock is released.
template <class Fn>
Json with_capabilities(RequestContext& ctx, JsonRpcError (*mapper)(const Error&), Fn&& fn) {
  return map_errors(
      [&] {
        auto guard = ctx.state->lock();
        return fn(*guard->capabilities);
      },
      mapper);
}

// A record list as a JSON array in its order, and one record or null.
template <class Record>
Json records_json(const std::vector<Record>& records) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(r.to_json());
  return out;
}
template <class Record>
Json record_or_null(const std::optional<Record>& record) {
  return record ? record->to_json() : Json(nullptr);
}

}  // namespace kivo::rpc
