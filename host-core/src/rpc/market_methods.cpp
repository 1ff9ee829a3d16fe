// market.refresh, market.search, market.getDetail. Search and detail read the cache under the
// state lock; a refresh takes the marketplace's turn and fetches without the state lock.
#include "market/host.hpp"
#include "market/search.hpp"
#include "market/source.hpp"
#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
#include "rpc/params.hpp"

namespace kivo::rpc {
namespace {

Json market_refresh(RequestContext& ctx) {
  const bool force = bool_or(ctx.params, "force", true);
  auto op = market::begin_market_op(ctx.state);
  if (!op) throw RpcFailure(1001, "host is shutting down", "HOST_SHUTTING_DOWN");
  return map_errors([&] { return market::refresh_market(op->access, force); }, plugin_err);
}

Json market_search(RequestContext& ctx) {
  const auto query = opt_str(ctx.params, "query");
  const auto category = opt_str(ctx.params, "category");
  auto guard = ctx.state->lock();
  // Any failure is an internal one here, whatever code word it carries.
  const auto found = map_errors([&] { return market::market_search(*guard->plugins, query, category); });
  Json plugins = Json::array();
  for (const auto& s : found) plugins.push_back(market::to_json(s));
  return Json{{"plugins", std::move(plugins)},
              {"providerId", "official"},
              {"sourceUrl", market::market_source_url(guard->plugins->channel())}};
}

Json market_get_detail(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  auto guard = ctx.state->lock();
  const auto detail = map_errors([&] { return market::market_get(*guard->plugins, id); }, plugin_err);
  return Json{{"plugin", market::to_json(detail)}};
}

}  // namespace

void register_market_methods(MethodTable& t) {
  t.add("market.refresh", market_refresh);
  t.add("market.search", market_search);
  t.add("market.getDetail", market_get_detail);
}

}  // namespace kivo::rpc
