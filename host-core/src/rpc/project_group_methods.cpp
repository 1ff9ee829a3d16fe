// project.memory.*, project.groups.list and project.group.*: folder memory, project groups,
// and the memory and instructions of a group.
//
// The failures of these operations come from the values sent (a blank path, an unknown group,
// a text over its limit), so they are answered as 1002 INVALID_PARAMS with the operation's
// text; only the listing answers a failure as 1000 INTERNAL.
#include "db/project_groups.hpp"
#include "db/project_memory.hpp"
#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
#include "rpc/params.hpp"

namespace kivo::rpc {
namespace {

// Runs one operation and answers its Error as invalid params, keeping the message. Only work done
// inside fn is converted, so the lambda has to hold the whole operation, including the step that
// builds the Json.
template <typename Fn>
Json invalid_on_error(Fn&& fn) {
  try {
    return fn();
  } catch (const Error& e) {
    throw RpcFailure(invalid_params(e.message()));
  }
}

// The string items of "folders", in order; items of other types are skipped.
std::vector<std::string> require_folders(const Json& params) {
  // The array itself is required, but it may be empty. ["a", 5, "b"] gives a and b, whereas
  // opt_str_list would reject that list entirely.
  const Json* v = json::member(params, "folders");
  if (!v || !v->is_array()) throw RpcFailure(invalid_params("folders required"));
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Present with any value, null included.
const Json& require_entries(const Json& params) {
  // The result points into params and is not a copy, so it must not outlive the request's
  // parameters.
  const Json* v = json::member(params, "entries");
  if (!v) throw RpcFailure(invalid_params("entries required"));
  return *v;
}

// The path is passed on as sent; whether it is usable is decided inside the wrapped call, so a
// blank one comes back as invalid params.
Json memory_get(RequestContext& ctx) {
  const std::string path = require_str(ctx.params, "path");
  auto guard = ctx.state->lock();
  return invalid_on_error(
      [&] { return Json{{"memory", db::get_project_memory(guard->db->conn(), path).to_json()}}; });
}

// Two forms of the same write: a list of entries or one content text. Entries win when both are
// sent, and content is then not even read.
Json memory_set(RequestContext& ctx) {
  const std::string path = require_str(ctx.params, "path");
  auto guard = ctx.state->lock();
  auto& conn = guard->db->conn();
  // Tests presence, not type: "entries": null also takes this branch and is left to the database
  // function to judge.
  if (const Json* entries = json::member(ctx.params, "entries")) {
    return invalid_on_error(
        [&] { return Json{{"memory", db::set_project_memory_entries(conn, path, *entries).to_json()}}; });
  }
  // Required only once entries is known to be absent, so a request with neither fails with
  // "content required".
  const std::string content = require_str(ctx.params, "content");
  return invalid_on_error([&] { return Json{{"memory", db::set_project_memory(conn, path, content).to_json()}}; });
}

// Not wrapped in invalid_on_error, since there is no parameter to blame: an Error leaves the
// method as it is. No groups gives an empty array.
Json groups_list(RequestContext& ctx) {
  auto guard = ctx.state->lock();
  Json list = Json::array();
  for (const auto& g : db::list_project_groups(guard->db->conn())) list.push_back(g.to_json());
  return Json{{"groups", std::move(list)}};
}

Json group_create(RequestContext& ctx) {
  const std::string name = require_str(ctx.params, "name");
  const auto folders = require_folders(ctx.params);
  auto guard = ctx.state->lock();
  return invalid_on_error(
      [&] { return Json{{"group", db::create_project_group(guard->db->conn(), name, folders).to_json()}}; });
}

// Name and folders must both be sent, even if only one of them changes; group_rename is the way to
// change the name without resending the folders.
Json group_update(RequestContext& ctx) {
  const std::string id = require_str(ctx.params, "groupId");
  const std::string name = require_str(ctx.params, "name");
  const auto folders = require_folders(ctx.params);
  auto guard = ctx.state->lock();
  return invalid_on_error(
      [&] { return Json{{"group", db::update_project_group(guard->db->conn(), id, name, folders).to_json()}}; });
}

// Takes no folders, so a caller that holds only the id and the new name can use it.
Json group_rename(RequestContext& ctx) {
  const std::string id = require_str(ctx.params, "groupId");
  const std::string name = require_str(ctx.params, "name");
  auto guard = ctx.state->lock();
  return invalid_on_error(
      [&] { return Json{{"group", db::rename_project_group(guard->db->conn(), id, name).to_json()}}; });
}

Json group_context(RequestContext& ctx) {
  const std::string path = require_str(ctx.params, "path");
  auto guard = ctx.state->lock();
  return invalid_on_error([&] {
    // A path that yields no context is a normal outcome, answered as "context": null; only an
    // Error from the lookup becomes invalid params.
    auto context = db::project_group_context_for_path(guard->db->conn(), path);
    return Json{{"context", context ? context->to_json() : Json(nullptr)}};
  });
}

Json group_memory_get(RequestContext& ctx) {
  const std::string id = require_str(ctx.params, "groupId");
  auto guard = ctx.state->lock();
  return invalid_on_error(
      [&] { return Json{{"memory", db::get_project_group_memory(guard->db->conn(), id).to_json()}}; });
}

// Unlike memory_set there is no content form here: entries must be present, though it may hold any
// Json value.
Json group_memory_set(RequestContext& ctx) {
  const std::string id = require_str(ctx.params, "groupId");
  // A reference into ctx.params, which outlives this call, so the entries are not copied before
  // the write.
  const Json& entries = require_entries(ctx.params);
  auto guard = ctx.state->lock();
  return invalid_on_error(
      [&] { return Json{{"memory", db::set_project_group_memory(guard->db->conn(), id, entries).to_json()}}; });
}

// The instructions are a plain text, so they are put into the answer directly, without the to_json
// step used for memory.
Json group_instructions_get(RequestContext& ctx) {
  const std::string id = require_str(ctx.params, "groupId");
  auto guard = ctx.state->lock();
  return invalid_on_error(
      [&] { return Json{{"content", db::get_project_group_instructions(guard->db->conn(), id)}}; });
}

Json group_instructions_set(RequestContext& ctx) {
  const std::string id = require_str(ctx.params, "groupId");
  const std::string content = require_str(ctx.params, "content");
  auto guard = ctx.state->lock();
  // The answer carries the text returned by the database function and not the one sent, so clients
  // should take it as the current content.
  return invalid_on_error(
      [&] { return Json{{"content", db::set_project_group_instructions(guard->db->conn(), id, content)}}; });
}

}  // namespace

// The project.memory names are keyed by a folder path and the project.group.memory ones by a
// groupId, so the two pairs are not interchangeable.
void register_project_group_methods(MethodTable& t) {
  t.add("project.memory.get", memory_get);
  t.add("project.memory.set", memory_set);
  t.add("project.groups.list", groups_list);
  t.add("project.group.create", group_create);
  t.add("project.group.update", group_update);
  t.add("project.group.rename", group_rename);
  t.add("project.group.context", group_context);
  t.add("project.group.memory.get", group_memory_get);
  t.add("project.group.memory.set", group_memory_set);
  t.add("project.group.instructions.get", group_instructions_get);
  t.add("project.group.instructions.set", group_instructions_set);
}

}  // namespace kivo::rpc
