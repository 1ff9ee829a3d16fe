// Host services that need no database: the secret store and the session scratch folder.
#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
#include "rpc/params.hpp"
#include "scratch.hpp"
#include "workspace.hpp"

namespace kivo::rpc {
namespace {

// The config-sync vault key and WebDAV password live under this prefix; only config sync
// itself reads and writes them.
constexpr std::string_view kConfigSyncPrefix = "secret:config-sync:";

// The match is on the start of the reference and is exact, so "secret:config-sync:key" is refused
// and "secret:other" passes. Each secrets method runs this before it locks the state or reaches
// the store.
void refuse_reserved(std::string_view reference) {
  if (reference.starts_with(kConfigSyncPrefix)) {
    throw RpcFailure(invalid_params("secretRef is reserved for config sync"));
  }
}

// Has, delete and getForRuntime read their reference through here, so a new method that takes a
// secretRef should do the same to keep the reserved prefix out of reach.
std::string secret_ref(const Json& params) {
  std::string reference = require_str(params, "secretRef");
  refuse_reserved(reference);
  return reference;
}

Json secrets_set(RequestContext& ctx) {
  std::string reference = require_str(ctx.params, "secretRef");
  std::string value = require_str(ctx.params, "value");
  // The reference is checked after both texts are read, so a request that has a reserved reference
  // and also lacks its value is answered about the value.
  refuse_reserved(reference);
  auto guard = ctx.state->lock();
  // The store names the backend that took the secret, and the reply passes that name on.
  std::string backend = guard->secrets->set(reference, value);
  return Json{{"ok", true}, {"backend", std::move(backend)}};
}

Json secrets_has(RequestContext& ctx) {
  std::string reference = secret_ref(ctx.params);
  auto guard = ctx.state->lock();
  return Json{{"has", guard->secrets->has(reference)}};
}

Json secrets_delete(RequestContext& ctx) {
  std::string reference = secret_ref(ctx.params);
  auto guard = ctx.state->lock();
  guard->secrets->remove(reference);
  return Json{{"ok", true}};
}

Json secrets_get_for_runtime(RequestContext& ctx) {
  std::string reference = secret_ref(ctx.params);
  auto guard = ctx.state->lock();
  auto value = guard->secrets->get(reference);
  // An absent secret is answered with a null value, not an error. Both branches build a Json
  // because the conditional needs one common type.
  return Json{{"value", value ? Json(std::move(*value)) : Json(nullptr)}};
}

Json session_get_scratch_path(RequestContext& ctx) {
  std::string session_id = require_str(ctx.params, "sessionId");
  auto guard = ctx.state->lock();
  // The lock is needed for data_dir, which is part of the state. An empty result means the id was
  // rejected, and that becomes a parameter error.
  auto dir = scratch::session_dir(guard->data_dir, session_id);
  if (!dir) throw RpcFailure(invalid_params("invalid session id"));
  return Json{{"path", workspace::path_text(*dir)}};
}

}  // namespace

void register_services_methods(MethodTable& t) {
  t.add("secrets.set", secrets_set);
  t.add("secrets.has", secrets_has);
  t.add("secrets.delete", secrets_delete);
  t.add("secrets.getForRuntime", secrets_get_for_runtime);
  t.add("session.getScratchPath", session_get_scratch_path);
}

}  // namespace kivo::rpc
