#pragma once
// Where the marketplace catalog comes from, its refresh and its cache.
//
// The source URL is the environment override KIVO_DESKTOP_PLUGIN_MARKET_URL, else the
// channel's catalog. A refresh fetches it through the download path (a file:// source only as
// a regular file under plugins/market, http(s) through curl), resolves relative package URLs
// and stores the catalog (plugins/market/catalog.json) with what was fetched when and from
// where (cache-meta.json); without force it reuses a cache of the same
// source younger than 300 seconds. Views read the cache and fall back to the built-in
// demonstration catalog when the cache is absent, of another source or unusable.
//
// Every catalog handed out carries its origin. Only a catalog that came from a local file (the
// built-in one, or a file:// source the user or the environment chose) may name local package
// files; a catalog fetched over the network never points the host at local files.
//
// The operations on a CatalogPlace do their file work and their fetch on the calling thread.
// Those on a MarketAccess split a refresh into windows: the cache check under the state lock,
// the fetch without it, the store under it again, and a catalog fetched for a source that is
// no longer in force by then is never stored. The caller holds the marketplace's turn
// (turns.hpp), so no other refresh writes the cache meanwhile.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "market/access.hpp"
#include "market/catalog.hpp"
#include "plugins/download.hpp"
#include "plugins/manager.hpp"
#include "support/json.hpp"

namespace kivo::market {

// The three built-in catalogs. The trust rule compares source URLs with exactly these.
inline constexpr std::string_view kOfficialCatalogUrl = "https://plugins.kivo-desktop.dev/catalog.json";
inline constexpr std::string_view kGithubCatalogUrl =
    "https://raw.githubusercontent.com/kivo-desktop/kivo-desktop-plugins/main/catalog.json";
inline constexpr std::string_view kMirrorCatalogUrl =
    "https://gitee.com/kivo-desktop/kivo-desktop-plugins/-/git/raw/main/catalog.json";
bool is_builtin_catalog_url(std::string_view url);

// A fetched catalog younger than this many seconds is reused by a refresh without force.
inline constexpr int64_t kCacheFreshSeconds = 300;

// The trimmed, non-blank value of KIVO_DESKTOP_PLUGIN_MARKET_URL.
std::optional<std::string> market_source_env_override();
// The override, else the channel's catalog URL (custom without a URL: the official one).
std::string market_source_url(const plugins::MarketChannel& channel);

enum class CatalogOrigin : uint8_t {
  local_file,  // the built-in catalog or a file:// source
  network,     // fetched over http(s), or a stored copy whose origin cannot be shown local
};

struct LoadedCatalog {
  MarketCatalogFile catalog;
  CatalogOrigin origin = CatalogOrigin::network;
  bool built_in = false;   // the built-in demonstration catalog (in memory or stored)
  std::string source_url;  // the source URL in force when it was loaded
  // The channel in force when it was loaded or stored (set by the MarketAccess operations).
  plugins::MarketChannel channel;
};

// What the catalog operations need to know; tests set the clock and the download program.
struct CatalogPlace {
  std::filesystem::path data_dir;
  std::string source_url;
  plugins::DownloadConfig download;  // local_root: data_dir/plugins/market
  std::function<int64_t()> now_ms;   // unset: the system clock
};
CatalogPlace catalog_place(const plugins::PluginManager& manager);

std::filesystem::path catalog_path(const std::filesystem::path& data_dir);     // plugins/market/catalog.json
std::filesystem::path cache_meta_path(const std::filesystem::path& data_dir);  // plugins/market/cache-meta.json

// No only when cache-meta.json reads as JSON with a string "sourceUrl" other than `url`.
bool cached_catalog_matches_source(const std::filesystem::path& data_dir, std::string_view url);

// A fresh catalog from the source, or the cache when `force` is false and it is fresh. Throws
// kivo::Error: "PLUGIN_NETWORK: failed to fetch marketplace catalog: ...",
// "PLUGIN_MARKET_INVALID: ..." or a file system error.
LoadedCatalog refresh_catalog_from_remote(const CatalogPlace& place, bool force);
LoadedCatalog refresh_catalog_from_remote(const plugins::PluginManager& manager, bool force);

// The cache when it belongs to the source and has plugins, else the built-in catalog with its
// packages in place. Fetches nothing; throws only a file error of writing those packages.
LoadedCatalog load_cached_catalog(const CatalogPlace& place);
LoadedCatalog load_cached_catalog(const plugins::PluginManager& manager);

// What installs and update checks use: a forced refresh, and on any failure of it the cached
// load. Throws only the cached load's error.
LoadedCatalog fetch_or_cached_catalog(const CatalogPlace& place);
LoadedCatalog fetch_or_cached_catalog(const plugins::PluginManager& manager);

// How many times a refresh fetches when the source keeps changing under it.
inline constexpr int kSourceRounds = 3;

// The refresh in windows. When the source changed while its catalog was fetched, that catalog
// is dropped and the source now in force is fetched instead; after kSourceRounds fetches the
// refresh fails with "PLUGIN_NETWORK: failed to fetch marketplace catalog: the marketplace
// source changed while its catalog was fetched". `cancelled` stops a running curl fetch.
LoadedCatalog refresh_catalog(const MarketAccess& access, bool force, const std::function<bool()>& cancelled = {});
// A forced refresh in windows, and on any failure of it the cached load (in a window).
LoadedCatalog fetch_or_cached_catalog(const MarketAccess& access, const std::function<bool()>& cancelled = {});

// market.refresh: {homepage, name, pluginCount, providerId, sourceUrl, updatedAt}.
Json refresh_market(const MarketAccess& access, bool force);
Json refresh_market(plugins::PluginManager& manager, bool force);

// Start-up: without a catalog.json, one refresh without force, else the built-in catalog
// stored with its packages. Never fails. The host runs the MarketAccess form on a thread of
// its own once it answers requests; a refresh stopped by the host's shutdown stores nothing,
// so the next start tries again.
void bootstrap_catalog(const CatalogPlace& place);
void bootstrap_catalog(const MarketAccess& access);

// `url` without user information and query, for log lines.
std::string url_for_log(std::string_view url);

}  // namespace kivo::market
