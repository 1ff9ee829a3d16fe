// plugins.*: the installed plugins, their installs, enable state, scope, locale and grants.
// Where a method changes whether a plugin is active, its declared providers follow; a failure
// there is logged and does not change the answer.
#include "plugins/providers.hpp"
#include "rpc/capability_params.hpp"
#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
#include "rpc/params.hpp"
#include "support/logging.hpp"

namespace kivo::rpc {
namespace {

constexpr std::string_view kPluginMethodsLog = "kivo_desktop_host_core::rpc::plugin_methods";

// A manager call that returns no summary is answered as "plugin": null, not as a failure.
Json plugin_or_null(const std::optional<plugins::PluginSummary>& s) { return s ? plugins::to_json(*s) : Json(nullptr); }

// Runs the provider work that follows a plugin change already made. Only Error is caught and
// logged; an exception of another type still leaves the method. Keep the plugin change itself out
// of fn, or its failure would be hidden from the client.
template <class Fn>
void provider_step(std::string_view message, std::string_view id, Fn&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    log::warn(kPluginMethodsLog, message, {{"plugin", id}, {"error", e.chain_text()}});
  }
}

Json plugins_list(RequestContext& ctx) {
  auto guard = ctx.state->lock();
  return Json{{"plugins", plugins::to_json(guard->plugins->list())}};
}

// Searches the installed list by id. An unknown id gives the same empty array as a plugin that has
// no permissions, so the answer cannot be used to test whether a plugin exists.
Json plugins_get_permissions(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  auto guard = ctx.state->lock();
  for (const auto& p : guard->plugins->list())
    if (p.id == id) return Json{{"permissions", p.permissions}};
  return Json{{"permissions", Json::array()}};
}

Json plugins_enable(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  auto guard = ctx.state->lock();
  auto s = map_errors([&] { return guard->plugins->set_enabled(id, true); });
  // The providers are reconciled only when the manager returned a summary, and after set_enabled,
  // so that this step works from the new enable state.
  if (s)
    provider_step("plugin provider sync failed", id, [&] {
      plugins::reconcile_plugin(guard->db->conn(), *guard->secrets, *guard->plugins, id, true);
    });
  return Json{{"plugin", plugin_or_null(s)}};
}

Json plugins_disable(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  auto guard = ctx.state->lock();
  auto s = map_errors([&] { return guard->plugins->set_enabled(id, false); });
  // Disabling only switches the plugin's providers off; removing them is left to
  // plugins_uninstall, so enabling again has something to return to.
  if (s)
    provider_step("plugin provider disable failed", id,
                  [&] { plugins::set_plugin_providers_enabled(guard->db->conn(), id, false); });
  return Json{{"plugin", plugin_or_null(s)}};
}

Json plugins_set_scope(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  // Read before the lock, so an unusable scope is refused without touching the state.
  const auto scope = parse_scope(ctx.params);
  auto guard = ctx.state->lock();
  return Json{{"plugin", plugin_or_null(map_errors([&] { return guard->plugins->set_scope(id, scope); }))}};
}

// A missing locale is passed on as an empty string. The answer reads the locale back from the
// manager, so it shows what is in effect and not merely what was sent.
Json plugins_set_locale(RequestContext& ctx) {
  const std::string locale = opt_str(ctx.params, "locale").value_or("");
  auto guard = ctx.state->lock();
  guard->plugins->set_locale(locale);
  return Json{{"ok", true}, {"locale", guard->plugins->locale()}};
}

Json plugins_set_auto_update(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  // The default is false, so a call that sends only the id turns automatic updates off.
  const bool enabled = bool_or(ctx.params, "enabled", false);
  auto guard = ctx.state->lock();
  return Json{{"plugin", plugin_or_null(map_errors([&] { return guard->plugins->set_auto_update(id, enabled); }))}};
}

Json plugins_grant(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  // opt_str_list rejects a list as a whole, so ["a", 1] arrives here as an empty list, just like a
  // missing one, and the call goes on with no permissions to grant.
  const auto list = opt_str_list(ctx.params, "permissions").value_or(std::vector<std::string>{});
  auto guard = ctx.state->lock();
  return Json{{"plugin", plugin_or_null(map_errors([&] { return guard->plugins->grant_permissions(id, list); }))}};
}

Json plugins_revoke(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  // Read as in plugins_grant: a missing or mixed list becomes an empty one, not an error.
  const auto list = opt_str_list(ctx.params, "permissions").value_or(std::vector<std::string>{});
  auto guard = ctx.state->lock();
  return Json{{"plugin", plugin_or_null(map_errors([&] { return guard->plugins->revoke_permissions(id, list); }))}};
}

// Common body of the two install methods; package decides only whether expectedShasum is read, so
// a plain path install ignores that parameter.
Json install(RequestContext& ctx, bool package) {
  const std::string path = require_str(ctx.params, "path");
  plugins::InstallOptions options;
  // Unlike the flag in plugins_set_auto_update, this one defaults to true: leaving it out asks for
  // the plugin to be enabled.
  options.enable = bool_or(ctx.params, "enable", true);
  // Kept optional so that the installer can tell a list that was not sent (nullopt) from one sent
  // empty.
  options.granted_permissions = opt_str_list(ctx.params, "grantedPermissions");
  if (package) options.expected_shasum = opt_str(ctx.params, "expectedShasum");
  auto guard = ctx.state->lock();
  auto result = map_errors([&] { return guard->plugins->install_from_path(path, options); }, plugin_err);
  return Json{{"result", plugins::to_json(result)}};
}

Json plugins_install_from_path(RequestContext& ctx) { return install(ctx, false); }
Json plugins_install_from_package(RequestContext& ctx) { return install(ctx, true); }

// Picks the code from the message text, because the Error is searched for the marker wherever it
// stands: "x: PLUGIN_INVALID" gives 1009, and a message without it gives 1010. Rewording the
// message in the loader can therefore change the code that clients see.
JsonRpcError load_dev_err(const Error& e) {
  if (e.message().find("PLUGIN_INVALID") != std::string::npos) return rpc_err(1009, e.message(), "PLUGIN_INVALID");
  return rpc_err(1010, e.message(), "PLUGIN_LOAD_FAILED");
}

Json plugins_load_dev(RequestContext& ctx) {
  const std::string path = require_str(ctx.params, "path");
  auto guard = ctx.state->lock();
  auto s = map_errors([&] { return guard->plugins->load_dev(path); }, load_dev_err);
  // The request carries only a path, so the id comes from the loaded summary. load_dev either
  // returns a summary or throws, which is why there is no empty case to test as in plugins_enable.
  provider_step("plugin provider sync failed", s.id, [&] {
    plugins::reconcile_plugin(guard->db->conn(), *guard->secrets, *guard->plugins, s.id, true);
  });
  return Json{{"plugin", plugins::to_json(s)}};
}

// When the manager reports that nothing was removed, the answer is ok false and the providers are
// left alone. The provider removal also gets the secrets store, which the disable step does not
// need.
Json plugins_uninstall(RequestContext& ctx) {
  const std::string id = require_id(ctx.params);
  auto guard = ctx.state->lock();
  const bool removed = map_errors([&] { return guard->plugins->uninstall(id); });
  if (removed)
    provider_step("plugin provider removal failed", id,
                  [&] { plugins::remove_plugin_providers(guard->db->conn(), *guard->secrets, id); });
  return Json{{"ok", removed}};
}

}  // namespace

// Both install names lead to install() and differ only in the package flag.
void register_plugin_methods(MethodTable& t) {
  t.add("plugins.list", plugins_list);
  t.add("plugins.getPermissions", plugins_get_permissions);
  t.add("plugins.enable", plugins_enable);
  t.add("plugins.disable", plugins_disable);
  t.add("plugins.setScope", plugins_set_scope);
  t.add("plugins.setLocale", plugins_set_locale);
  t.add("plugins.setAutoUpdate", plugins_set_auto_update);
  t.add("plugins.grantPermissions", plugins_grant);
  t.add("plugins.revokePermissions", plugins_revoke);
  t.add("plugins.installFromPath", plugins_install_from_path);
  t.add("plugins.installFromPackage", plugins_install_from_package);
  t.add("plugins.loadDev", plugins_load_dev);
  t.add("plugins.uninstall", plugins_uninstall);
}

}  // namespace kivo::rpc
