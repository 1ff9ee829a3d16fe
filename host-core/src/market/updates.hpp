#pragma once
// Update checks and update runs of installed plugins against the marketplace catalog.
//
// The check marks every installed plugin: "updateAvailable" when the newest non-withdrawn
// catalog version is newer than the installed one and this host supports it (only that one
// version is ever offered), "yanked" when the installed version text is withdrawn in the
// catalog; then it saves the registry. An update run installs the pending updates through the
// marketplace install, silently and without a cancel, stopping at the first failure.
//
// The MarketAccess forms fetch the catalog without the state lock and mark the entries as they
// are once it is in hand; an update whose plugin was uninstalled or changed meanwhile is
// skipped rather than installed over the change (install.hpp, `replacing`).
#include <vector>

#include "market/install.hpp"
#include "plugins/manager.hpp"

namespace kivo::market {

// With `refresh`, a fresh catalog (the cached one when the fetch fails); else the cached one.
std::vector<plugins::PluginUpdateInfo> check_updates(const MarketAccess& access, bool refresh);
std::vector<plugins::PluginUpdateInfo> check_updates(plugins::PluginManager& manager, bool refresh);

// All pending updates, or with `only_auto` those of plugins with automatic updates on whose
// update asks for no new permission; the install results in registry order.
std::vector<plugins::InstallResult> apply_updates(const MarketAccess& access, bool only_auto,
                                                  const MarketInstallEnv& env = {});
std::vector<plugins::InstallResult> apply_updates(plugins::PluginManager& manager, bool only_auto,
                                                  const MarketInstallEnv& env = {});

}  // namespace kivo::market
