// providers.*: the model providers, their keys and their model catalogue. Parameters are read
// before the state lock is taken; none of them is ever logged or quoted back in an error.
#include "providers/catalog.hpp"
#include "providers/credentials.hpp"
#include "providers/order.hpp"
#include "providers/repository.hpp"
#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
#include "rpc/params.hpp"

namespace kivo::rpc {
namespace {

// A record read from the whole params value; a refusal is 1002 with the reader's text.
template <class T>
T read_params(std::expected<T, std::string> read) {
  // Handlers here return plain Json, so a refusal has to leave as an exception. The reader's
  // result is taken by value, which is why both its error text and its record can be moved out
  // instead of copied.
  if (!read) throw RpcFailure(invalid_params(std::move(read.error())));
  return std::move(*read);
}

// An empty optional becomes JSON null, so providers.get with an unknown id is a successful answer,
// {"provider": null}, and the client has to test for it. The update and setSecret handlers pass
// their results through here too.
Json provider_or_null(const std::optional<providers::ProviderPublic>& p) {
  return p ? providers::to_json(*p) : Json(nullptr);
}

Json providers_list(RequestContext& ctx) {
  // Disabled providers are listed unless the client sends includeDisabled as false; leaving the
  // parameter out gives the full list.
  const bool include_disabled = bool_or(ctx.params, "includeDisabled", true);
  auto guard = ctx.state->lock();
  auto list = map_errors([&] { return providers::list_providers(guard->db->conn(), *guard->secrets, include_disabled); });
  return Json{{"providers", providers::to_json(list)}};
}

Json providers_get(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  auto guard = ctx.state->lock();
  auto p = map_errors([&] { return providers::get_provider(guard->db->conn(), *guard->secrets, id); });
  return Json{{"provider", provider_or_null(p)}};
}

Json providers_create(RequestContext& ctx) {
  // The reader consumes ctx.params, so nothing below may read it again. A malformed request fails
  // on this line and never waits for the state lock.
  auto input = read_params(providers::read_create_input(std::move(ctx.params)));
  auto guard = ctx.state->lock();
  // provider_rpc_err is handed to map_errors as the error mapping for create, update and
  // cacheModels. The other handlers here call map_errors without one and get its default mapping,
  // so moving a call between the two forms can change the error a client sees.
  auto p = map_errors([&] { return providers::create_provider(guard->db->conn(), *guard->secrets, input); },
                      provider_rpc_err);
  return Json{{"provider", providers::to_json(p)}};
}

Json providers_update(RequestContext& ctx) {
  auto input = read_params(providers::read_update_input(std::move(ctx.params)));
  auto guard = ctx.state->lock();
  auto p = map_errors([&] { return providers::update_provider(guard->db->conn(), *guard->secrets, input); },
                      provider_rpc_err);
  return Json{{"provider", provider_or_null(p)}};
}

Json providers_delete(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  auto guard = ctx.state->lock();
  // "ok" carries delete_provider's own result, not a constant, so the client has to read it. This
  // differs from reorder, which turns a false result into an error.
  return Json{{"ok", map_errors([&] { return providers::delete_provider(guard->db->conn(), *guard->secrets, id); })}};
}

Json providers_reorder(RequestContext& ctx) {
  auto input = read_params(providers::read_reorder_input(std::move(ctx.params)));
  auto guard = ctx.state->lock();
  const bool moved =
      map_errors([&] { return providers::reorder_providers(guard->db->conn(), *guard->secrets, input); });
  // A false result means that either the provider or the reorder target was not found. The bool
  // does not tell which, so the message names both. The failure is reported as bad parameters, not
  // as the NOT_FOUND that testConnection uses.
  if (!moved) throw RpcFailure(invalid_params("provider or reorder target not found"));
  return Json{{"ok", true}};
}

Json providers_get_secret(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  auto guard = ctx.state->lock();
  auto value = map_errors([&] { return providers::get_secret_for_provider(guard->db->conn(), *guard->secrets, id); });
  // A provider without a stored value answers null, which stays distinct from a string, even an
  // empty one.
  return Json{{"value", value ? Json(std::move(*value)) : Json(nullptr)}};
}

Json providers_set_secret(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  // A missing secretValue stays an empty optional and is passed on as such, so set_provider_secret
  // can tell it from a given string.
  const auto secret = opt_str(ctx.params, "secretValue");
  auto guard = ctx.state->lock();
  auto p = map_errors([&] { return providers::set_provider_secret(guard->db->conn(), *guard->secrets, id, secret); });
  return Json{{"provider", provider_or_null(p)}};
}

Json providers_list_models(RequestContext& ctx) {
  // Without a providerId the optional goes on empty, so this query is not tied to one provider,
  // unlike the one in cacheModels.
  const auto provider_id = opt_str(ctx.params, "providerId");
  auto guard = ctx.state->lock();
  auto models = map_errors([&] { return providers::list_models(guard->db->conn(), provider_id); });
  return Json{{"models", providers::to_json(models)}};
}

Json providers_cache_models(RequestContext& ctx) {
  auto input = read_params(providers::cache_models_params_record().from_value(std::move(ctx.params)));
  auto guard = ctx.state->lock();
  auto& conn = guard->db->conn();
  // The write and the read back share one lock and one error mapping, so no other holder of the
  // lock can change the catalogue between them. "cached" is the count the write returned, while
  // "models" is what list_models then finds for the provider, so the two need not agree in number.
  return map_errors(
      [&] {
        const int64_t cached = providers::cache_discovered_models(conn, input.provider_id, input.models);
        return Json{{"cached", cached}, {"models", providers::to_json(providers::list_models(conn, input.provider_id))}};
      },
      provider_rpc_err);
}

// Reports whether the stored configuration is complete; no request leaves the host.
Json providers_test_connection(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  auto guard = ctx.state->lock();
  auto p = map_errors([&] { return providers::get_provider(guard->db->conn(), *guard->secrets, id); });
  // Readiness cannot be judged without a record, so an unknown id is an error here, where
  // providers.get would answer null.
  if (!p) throw RpcFailure(1007, std::string(providers::kProviderNotFound), "NOT_FOUND");
  // A provider whose auth_kind is "none" is ready without a key. With another auth_kind and no
  // secret the call still succeeds: it answers "ok": false along with the provider.
  const bool ready = p->has_secret || p->auth_kind == "none";
  return Json{{"ok", ready}, {"provider", providers::to_json(*p)}};
}

}  // namespace

// The handlers have internal linkage, so a new one can be called by clients only once it gets a
// line here.
void register_provider_methods(MethodTable& t) {
  t.add("providers.list", providers_list);
  t.add("providers.get", providers_get);
  t.add("providers.create", providers_create);
  t.add("providers.update", providers_update);
  t.add("providers.delete", providers_delete);
  t.add("providers.reorder", providers_reorder);
  t.add("providers.getSecret", providers_get_secret);
  t.add("providers.setSecret", providers_set_secret);
  t.add("providers.listModels", providers_list_models);
  t.add("providers.cacheModels", providers_cache_models);
  t.add("providers.testConnection", providers_test_connection);
}

}  // namespace kivo::rpc
