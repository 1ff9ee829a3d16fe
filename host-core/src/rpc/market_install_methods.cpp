// market.install, market.cancelInstall, market.checkUpdates, market.applyUpdates.
//
// Each operation takes the marketplace's turn, so installs, update checks and update runs never
// interleave, and does its network work without the state lock (market/access.hpp). An install
// arms its cancel slot, keyed by the plugin id, before it waits for its turn, so a cancel
// reaches it while it waits; the slot is cleared of this install's token alone however the
// install ends. The cancel itself never takes the state lock.
#include "market/host.hpp"
#include "market/install.hpp"
#include "market/updates.hpp"
#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
#include "rpc/install_observer.hpp"
#include "rpc/params.hpp"

namespace kivo::rpc {
namespace {

Json update_json(const plugins::PluginUpdateInfo& u) {
  Json o{{"permissionDiff", u.permission_diff}, {"shasum", u.shasum}, {"url", u.url}, {"version", u.version}};
  if (u.changelog) o["changelog"] = *u.changelog;
  return o;
}

Json market_install(RequestContext& ctx) {
  market::MarketInstallRequest request;
  request.plugin_id = require_id(ctx.params);
  request.version = opt_str(ctx.params, "version");
  request.enable = bool_or(ctx.params, "enable", true);
  request.auto_update = bool_or(ctx.params, "autoUpdate", false);
  request.granted_permissions = opt_str_list(ctx.params, "grantedPermissions");

  plugins::ArmedCancel armed(request.plugin_id, plugins::CancelToken{});
  auto observer = std::make_shared<RpcInstallObserver>(ctx.notify, armed.token());
  auto op = market::begin_market_op(ctx.state, [&] { return armed.token().is_cancelled(); });
  if (!op) {
    if (armed.token().is_cancelled()) throw RpcFailure(plugin_err(Error("PLUGIN_CANCELLED: the install was cancelled")));
    throw RpcFailure(1001, "host is shutting down", "HOST_SHUTTING_DOWN");
  }
  op->access.with([&](plugins::PluginManager& m) { m.set_install_cancel(request.plugin_id, armed.token()); });
  struct Clear {
    const market::MarketAccess& access;
    std::string_view id;
    ~Clear() {
      access.with([&](plugins::PluginManager& m) { m.set_install_cancel(id, std::nullopt); });
    }
  } clear{op->access, request.plugin_id};
  auto result = map_errors([&] { return *market::install_from_market(op->access, request, observer); }, plugin_err);
  return Json{{"result", plugins::to_json(result)}};
}

Json market_cancel_install(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  return Json{{"cancelled", plugins::cancel_active_install(id)}, {"id", id}};
}

market::HostMarketOp begin_op(RequestContext& ctx) {
  auto op = market::begin_market_op(ctx.state);
  if (!op) throw RpcFailure(1001, "host is shutting down", "HOST_SHUTTING_DOWN");
  return std::move(*op);
}

Json installed_list(const market::MarketAccess& access) {
  return plugins::to_json(access.with([](plugins::PluginManager& m) { return m.list(); }));
}

Json market_check_updates(RequestContext& ctx) {
  const bool refresh = bool_or(ctx.params, "refreshRemote", true);
  const auto op = begin_op(ctx);
  auto updates = map_errors([&] { return market::check_updates(op.access, refresh); });
  Json list = Json::array();
  for (const auto& u : updates) list.push_back(update_json(u));
  return Json{{"plugins", installed_list(op.access)}, {"updates", std::move(list)}};
}

Json market_apply_updates(RequestContext& ctx) {
  const bool only_auto = bool_or(ctx.params, "onlyAuto", true);
  const auto op = begin_op(ctx);
  auto results = map_errors([&] { return market::apply_updates(op.access, only_auto); }, plugin_err);
  Json list = Json::array();
  for (const auto& r : results) list.push_back(plugins::to_json(r));
  return Json{{"plugins", installed_list(op.access)}, {"results", std::move(list)}};
}

}  // namespace

void register_market_install_methods(MethodTable& t) {
  t.add("market.install", market_install);
  t.add("market.cancelInstall", market_cancel_install);
  t.add("market.checkUpdates", market_check_updates);
  t.add("market.applyUpdates", market_apply_updates);
}

}  // namespace kivo::rpc
