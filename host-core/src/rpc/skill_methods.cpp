// skills.*: the user's skills at the global and project levels.
#include "rpc/capability_params.hpp"
#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
#include "rpc/params.hpp"

namespace kivo::rpc {
namespace {

using capabilities::UserSkillRegistry;

// Answers the skills.* requests: each handler reads its arguments from the request params, then
// runs one call on the skill registry and wraps the result in a JSON object under a fixed key.
// This helper is the one way to the registry: it hands with_capabilities the skill error mapper
// and passes the handler's function only the skills member. Arguments are parsed before the helper
// is entered, so a refused parameter ends the request before the registry is asked for anything.
// The registration function at the end binds the handlers to their method names.
template <class Fn>
Json with_skills(RequestContext& ctx, Fn&& fn) {
  return with_capabilities(ctx, skill_err, [&](auto& c) { return fn(c.skills); });
}

Json skills_list(RequestContext& ctx) {
  const auto q = parse_capability_query(ctx.params);
  return with_skills(ctx, [&](UserSkillRegistry& r) { return Json{{"skills", records_json(r.list(q.level, q.project))}}; });
}

// Without "projectPath" the registry is still asked, with no project, and that is not an error
// here.
Json skills_active(RequestContext& ctx) {
  const auto project = opt_str(ctx.params, "projectPath");
  return with_skills(ctx, [&](UserSkillRegistry& r) { return Json{{"skills", records_json(r.active_for(project))}}; });
}

Json skills_read(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  const auto level = parse_optional_level(ctx.params);
  const auto project = opt_str(ctx.params, "projectPath");
  return with_skills(ctx, [&](UserSkillRegistry& r) {
    auto found = r.read(id, level, project);
    // An unknown skill is a normal answer, not a failure: both keys are present and null, so the
    // caller can test "skill" alone.
    if (!found) return Json{{"skill", nullptr}, {"body", nullptr}};
    return Json{{"skill", found->first.to_json()}, {"body", found->second}};
  });
}

Json skills_create(RequestContext& ctx) {
  const auto input = parse_skill_input(ctx.params);
  return with_skills(ctx, [&](UserSkillRegistry& r) { return Json{{"skill", r.create(input).to_json()}}; });
}

// Needs "path" on top of the fields that skills.create reads; both go through the same input
// parser.
Json skills_import(RequestContext& ctx) {
  const std::string path = require_str(ctx.params, "path");
  const auto input = parse_skill_input(ctx.params);
  return with_skills(ctx, [&](UserSkillRegistry& r) { return Json{{"skill", r.import(path, input).to_json()}}; });
}

Json skills_update(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  const auto input = parse_skill_input(ctx.params);
  // The registry may return no record, which becomes a null "skill" instead of an error.
  return with_skills(ctx, [&](UserSkillRegistry& r) { return Json{{"skill", record_or_null(r.update(id, input))}}; });
}

Json skills_remove(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  const auto level = parse_optional_level(ctx.params);
  const auto project = opt_str(ctx.params, "projectPath");
  // "ok" carries the registry's own result, so it can be false without the request failing.
  return with_skills(ctx, [&](UserSkillRegistry& r) { return Json{{"ok", r.remove(id, level, project)}}; });
}

Json skills_set_enabled(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  // The fallback is false, so a request that leaves out "enabled" switches the skill off.
  const bool enabled = bool_or(ctx.params, "enabled", false);
  const auto q = parse_capability_query(ctx.params);
  return with_skills(ctx, [&](UserSkillRegistry& r) {
    return Json{{"skill", record_or_null(r.set_enabled(id, enabled, q.level, q.project))}};
  });
}

Json skills_set_scope(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  const auto scope = parse_scope(ctx.params);
  return with_skills(ctx, [&](UserSkillRegistry& r) { return Json{{"skill", record_or_null(r.set_scope(id, scope))}}; });
}

Json skills_transfer(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  // Both ends go through the same parser, told apart only by the key given to it.
  const auto from = parse_capability_target(ctx.params, "from");
  const auto to = parse_capability_target(ctx.params, "to");
  return with_skills(ctx, [&](UserSkillRegistry& r) { return Json{{"skill", r.transfer(id, from, to).to_json()}}; });
}

}  // namespace

void register_skill_methods(MethodTable& table) {
  table.add("skills.list", skills_list);
  table.add("skills.active", skills_active);
  table.add("skills.read", skills_read);
  table.add("skills.create", skills_create);
  table.add("skills.import", skills_import);
  table.add("skills.update", skills_update);
  table.add("skills.remove", skills_remove);
  table.add("skills.setEnabled", skills_set_enabled);
  table.add("skills.setScope", skills_set_scope);
  table.add("skills.transfer", skills_transfer);
}

}  // namespace kivo::rpc
