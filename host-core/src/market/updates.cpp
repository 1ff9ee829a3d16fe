#include "market/updates.hpp"

#include "market/search.hpp"
#include "market/source.hpp"
#include "market/versions.hpp"
#include "plugins/permissions.hpp"
#include "support/unicode.hpp"

namespace kivo::market {

std::vector<plugins::PluginUpdateInfo> check_updates(plugins::PluginManager& manager, bool refresh) {
  const MarketCatalogFile catalog = (refresh ? fetch_or_cached_catalog(manager) : load_cached_catalog(manager)).catalog;
  std::vector<plugins::PluginUpdateInfo> updates;
  // A copy: marking changes the entries.
  const std::vector<plugins::PluginSummary> installed = manager.entries();
  for (const auto& plugin : installed) {
    const MarketCatalogEntry* entry = nullptr;
    for (const auto& e : catalog.plugins)
      if (e.id == plugin.id) {
        entry = &e;
        break;
      }
    if (!entry) {
      manager.set_market_marks(plugin.id, std::nullopt, std::nullopt);
      continue;
    }
    std::optional<plugins::PluginYankNotice> yanked;
    for (const auto& v : entry->versions)
      if (v.version == plugin.version && v.yanked) {
        yanked = plugins::PluginYankNotice{v.version, v.yanked_reason};
        break;
      }
    const auto index = latest_version_index(*entry);
    const MarketVersion* newest = index ? &entry->versions[*index] : nullptr;
    std::optional<plugins::PluginUpdateInfo> update;
    if (newest && compare_plugin_versions(newest->version, plugin.version) > 0 && host_supports_version(*newest)) {
      update = plugins::PluginUpdateInfo{newest->version, newest->changelog, newest->shasum, newest->url,
                                         plugins::permission_diff(plugin.permissions, newest->permissions)};
      updates.push_back(*update);
    }
    manager.set_market_marks(plugin.id, std::move(update), std::move(yanked));
  }
  manager.save();
  return updates;
}

std::vector<plugins::InstallResult> apply_updates(plugins::PluginManager& manager, bool only_auto,
                                                  const MarketInstallEnv& env) {
  check_updates(manager, true);
  std::vector<MarketInstallRequest> candidates;
  for (const auto& plugin : manager.entries()) {
    if (!plugin.update_available) continue;
    const auto& update = *plugin.update_available;
    if (unicode::is_blank(update.shasum) || unicode::is_blank(update.url)) continue;
    const bool auto_update = plugin.auto_update.value_or(false);
    if (only_auto && (!auto_update || !update.permission_diff.empty())) continue;
    std::vector<std::string> grant = plugin.permissions;
    for (const auto& name : update.permission_diff)
      if (std::find(grant.begin(), grant.end(), name) == grant.end()) grant.push_back(name);
    candidates.push_back({plugin.id, update.version, true, auto_update, std::move(grant)});
  }
  std::vector<plugins::InstallResult> results;
  for (const auto& c : candidates)
    results.push_back(install_from_market_observed(manager, c, std::make_shared<plugins::NoProgress>(), env));
  return results;
}

}  // namespace kivo::market
