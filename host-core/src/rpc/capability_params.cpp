/*
 * Turns the raw JSON params of capability requests into typed values, or throws an RpcFailure that
 * already carries the code to send. Scopes and definitions go through record readers, whose
 * refusals become invalid-params errors. Queries and transfer targets are read field by field, and
 * both insist on a project path at project level. No state is touched, so callers can run these
 * before taking the lock.
 */
#include "rpc/capability_params.hpp"

#include <fmt/format.h>

#include "rpc/errors.hpp"
#include "rpc/params.hpp"
#include "support/error.hpp"
#include "support/unicode.hpp"

namespace kivo::rpc {

namespace caps = kivo::capabilities;

namespace {

// The value under `key` when params has it, whatever it holds; else params itself.
Json definition_value(const Json& params, std::string_view key) {
  // A present key is decisive: a malformed nested definition is refused by the record reader
  // instead of params being read in its place.
  if (const Json* inner = json::member(params, key)) return *inner;
  return params;
}

template <class T>
T read_or_fail(const record::Record<T>& shape, Json value) {
  auto read = shape.from_value(std::move(value));
  if (!read) throw RpcFailure(invalid_params(std::move(read.error())));
  return std::move(*read);
}

// Used where an unknown level is a capability error; parse_optional_level reports the same failure
// as invalid params, so the two are not interchangeable.
caps::CapabilityLevel level_or_1018(std::string_view text) {
  try {
    return caps::parse_level(text);
  } catch (const Error& e) {
    throw RpcFailure(1018, e.message(), "CAPABILITY_INVALID");
  }
}

}  // namespace

caps::ActivationScope parse_scope(const Json& params) {
  Json value;
  if (const Json* scope = json::member(params, "scope")) {
    value = *scope;
  } else {
    const Json* mode = json::member(params, "mode");
    const Json* projects = json::member(params, "projects");
    // The flat form is rebuilt into the nested shape so one record reader checks both: {"mode":
    // "x"} becomes {"mode": "x", "projects": []}. When scope is present, a mode or projects beside
    // it is ignored.
    value = Json{{"mode", mode ? *mode : Json("global")}, {"projects", projects ? *projects : Json::array()}};
  }
  return read_or_fail(caps::activation_scope_record(), std::move(value));
}

caps::UserSkillInput parse_skill_input(const Json& params) {
  return read_or_fail(caps::user_skill_input_record(), definition_value(params, "skill"));
}

caps::UserSubagentInput parse_subagent_input(const Json& params) {
  return read_or_fail(caps::user_subagent_input_record(), definition_value(params, "subagent"));
}

caps::McpServerInput parse_mcp_server_input(const Json& params) {
  return read_or_fail(caps::mcp_server_input_record(), definition_value(params, "server"));
}

CapabilityQuery parse_capability_query(const Json& params) {
  CapabilityQuery q;
  q.level = level_or_1018(json::string_member(params, "level").value_or("global"));
  // A blank path counts as absent, so "  " at project level fails the check below. The path is
  // kept as sent, unlike in parse_capability_target, which normalises it.
  if (auto p = json::string_member(params, "projectPath"); p && !unicode::is_blank(*p)) q.project = std::move(*p);
  if (q.level == caps::CapabilityLevel::project && !q.project) {
    throw RpcFailure(1018, "projectPath required for project capability queries", "CAPABILITY_INVALID");
  }
  return q;
}

caps::CapabilityTarget parse_capability_target(const Json& params, std::string_view key) {
  const Json* target = json::member(params, key);
  // A missing target or level is an invalid-params error, while a level that is present but
  // unknown, or a project level without a path, is 1018.
  if (!target) throw RpcFailure(invalid_params(fmt::format("{} required", key)));
  auto level = json::string_member(*target, "level");
  if (!level) throw RpcFailure(invalid_params(fmt::format("{}.level must be 'global' or 'project'", key)));
  caps::CapabilityTarget out;
  out.level = level_or_1018(*level);
  if (auto p = json::string_member(*target, "projectPath"); p && !unicode::is_blank(*p)) {
    out.project = caps::normalize_project_path(*p);
  }
  if (out.level == caps::CapabilityLevel::project && !out.project) {
    throw RpcFailure(1018, "CAPABILITY_INVALID: projectPath is required for project capabilities", "CAPABILITY_INVALID");
  }
  return out;
}

std::optional<caps::CapabilityLevel> parse_optional_level(const Json& params) {
  auto text = json::string_member(params, "level");
  if (!text) return std::nullopt;
  try {
    return caps::parse_level(*text);
  } catch (const Error& e) {
    throw RpcFailure(invalid_params(e.message()));
  }
}

}  // namespace kivo::rpc
