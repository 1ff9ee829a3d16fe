#pragma once
// Marketplace installs: a catalog plugin, at a named version or the newest one, turned into a
// verified package file and handed to the plugin manager's package install with its
// marketplace origin.
//
// The install fetches a fresh catalog (the cached one when that fails), chooses and checks the
// version, and gets the package either through the plugin centre's resolver and its mirrors
// (default channel, no catalog override) or from the catalog's own package URL, checking size
// and SHA-256. A package URL naming a local file is read only when the catalog itself came from
// a local file (the demonstration catalog, a file:// source), and only inside plugins/market.
//
// The catalog step, the resolver and the downloads run without the state lock (in windows of a
// MarketAccess, access.hpp); the package install itself is one window under it. The caller
// holds the marketplace's turn. A cancel (the observer) or the host's shutdown (the access)
// ends a running curl within its poll and is checked between the steps.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "market/access.hpp"
#include "market/catalog.hpp"
#include "market/resolver.hpp"
#include "market/source.hpp"
#include "plugins/download.hpp"
#include "plugins/manager.hpp"

namespace kivo::market {

// What one install downloads, copied out of the catalog once the version is chosen.
struct MarketDownloadInfo {
  std::string plugin_id;
  std::string version;
  std::string url;     // as the catalog gives it
  std::string shasum;  // as the catalog gives it
  uint64_t size_bytes = 0;
  std::optional<MarketProvenance> provenance;
  std::optional<std::string> publisher_id;
  std::string trust;
};

struct MarketInstallRequest {
  std::string plugin_id;
  std::optional<std::string> version;
  bool enable = true;
  bool auto_update = false;
  std::optional<std::vector<std::string>> granted_permissions;
  // An update of an installed plugin (an update run). The package is installed only when the
  // entry is still at `version` when the download is done, and, with `only_auto`, still asks
  // for automatic updates and gains no permission; the grants and the auto-update flag are
  // then taken from the entry as it is at that moment, so a change made meanwhile is kept.
  struct Replacing {
    std::string version;
    bool only_auto = false;
  };
  std::optional<Replacing> replacing;
};

// The outside programs and waits an install uses; tests replace them.
struct MarketInstallEnv {
  std::string curl = "curl";
  // The retry wait of the resolver; unset: a sleep that wakes on a cancel.
  std::function<void(std::chrono::seconds)> resolver_sleep;
};

// The install result; nullopt only for an update (`replacing`) whose entry changed so that the
// update no longer applies (nothing is installed then).
std::optional<plugins::InstallResult> install_from_market(const MarketAccess& access, const MarketInstallRequest& request,
                                                          std::shared_ptr<plugins::InstallObserver> observer,
                                                          const MarketInstallEnv& env = {});
plugins::InstallResult install_from_market_observed(plugins::PluginManager& manager, const MarketInstallRequest& request,
                                                    std::shared_ptr<plugins::InstallObserver> observer,
                                                    const MarketInstallEnv& env = {});

// The text with every URL in it cut as url_for_log cuts it (no user information, no query),
// for the error fields of log lines.
std::string log_text(std::string_view text);

// "{id}-{version}.kivoplug" in plugins/cache/download, both sanitized.
std::filesystem::path cached_package_path(const std::filesystem::path& data_dir, std::string_view plugin_id,
                                          std::string_view version);

}  // namespace kivo::market
