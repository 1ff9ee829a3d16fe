#include "market/updates.hpp"

#include "market/search.hpp"
#include "market/source.hpp"
#include "market/versions.hpp"
#include "plugins/permissions.hpp"
#include "support/unicode.hpp"

namespace kivo::market {
namespace {

// Marks every installed entry against the catalog and saves; the offered updates.
std::vector<plugins::PluginUpdateInfo> mark_entries(plugins::PluginManager& manager, const MarketCatalogFile& catalog) {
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

// The catalog of a check: with `refresh` a fresh one (the cached one when the fetch fails),
// else the cached one. The fetch runs outside the windows.
MarketCatalogFile check_catalog(const MarketAccess& access, bool refresh) {
  if (refresh) return fetch_or_cached_catalog(access, access.stopping).catalog;
  return access.with([](plugins::PluginManager& m) { return load_cached_catalog(m).catalog; });
}

}  // namespace

std::vector<plugins::PluginUpdateInfo> check_updates(const MarketAccess& access, bool refresh) {
  const MarketCatalogFile catalog = check_catalog(access, refresh);
  // Marked against the entries as they are when the catalog is in hand.
  return access.with([&](plugins::PluginManager& m) { return mark_entries(m, catalog); });
}

std::vector<plugins::PluginUpdateInfo> check_updates(plugins::PluginManager& manager, bool refresh) {
  return check_updates(direct_access(manager), refresh);
}

std::vector<plugins::InstallResult> apply_updates(const MarketAccess& access, bool only_auto,
                                                  const MarketInstallEnv& env) {
  const MarketCatalogFile catalog = check_catalog(access, true);
  // The check's marks and the candidates they give, in one window.
  const std::vector<MarketInstallRequest> candidates = access.with([&](plugins::PluginManager& m) {
    mark_entries(m, catalog);
    std::vector<MarketInstallRequest> out;
    for (const auto& plugin : m.entries()) {
      if (!plugin.update_available) continue;
      const auto& update = *plugin.update_available;
      if (unicode::is_blank(update.shasum) || unicode::is_blank(update.url)) continue;
      const bool auto_update = plugin.auto_update.value_or(false);
      if (only_auto && (!auto_update || !update.permission_diff.empty())) continue;
      MarketInstallRequest request{plugin.id, update.version, true, auto_update, std::nullopt, std::nullopt};
      // The grants are the entry's permissions with the added ones, taken at the commit.
      request.replacing = MarketInstallRequest::Replacing{plugin.version, only_auto};
      out.push_back(std::move(request));
    }
    return out;
  });
  std::vector<plugins::InstallResult> results;
  for (const auto& c : candidates)
    if (auto r = install_from_market(access, c, std::make_shared<plugins::NoProgress>(), env))
      results.push_back(std::move(*r));
  return results;
}

std::vector<plugins::InstallResult> apply_updates(plugins::PluginManager& manager, bool only_auto,
                                                  const MarketInstallEnv& env) {
  return apply_updates(direct_access(manager), only_auto, env);
}

}  // namespace kivo::market
