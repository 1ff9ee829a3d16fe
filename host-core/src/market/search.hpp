#pragma once
// What the interface shows of the catalog: the search list and one plugin's page, each
// plugin joined with what the plugin manager knows (installed version, display language) and
// with the catalog source, which decides how far the catalog's "verified" claim is trusted.
// Reads the cached catalog on every call and writes nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "market/catalog.hpp"
#include "plugins/manager.hpp"
#include "support/json.hpp"

namespace kivo::market {

struct MarketPluginSummary {
  std::string id;
  std::string name;         // localized
  std::string description;  // localized
  std::string author;
  std::optional<std::string> icon_url;
  std::string latest_version;  // "0.0.0" without one
  std::optional<uint64_t> downloads;
  std::string updated_at;  // the latest version's publishedAt, else now
  std::vector<std::string> categories;
  std::vector<std::string> permission_summary;
  bool verified = false;
  std::string trust;  // "verified", "community" or "unknown"
  std::optional<std::string> publisher_id;
  bool installed = false;
  std::optional<std::string> installed_version;
  bool update_available = false;
  bool installable = false;
  bool yanked = false;
};

struct MarketPluginDetail {
  MarketPluginSummary summary;
  std::optional<std::string> readme_markdown;
  std::vector<MarketVersion> versions;  // newest first, yanked ones included
  std::optional<std::string> homepage;
  std::optional<std::string> repository;
  std::vector<std::string> permissions;
  std::optional<std::string> safety_notes;
};

Json to_json(const MarketPluginSummary& summary);
Json to_json(const MarketPluginDetail& detail);

// The greatest version that is not yanked; among equal ones the later in the list.
std::optional<size_t> latest_version_index(const MarketCatalogEntry& entry);

// The catalog's trust claim as far as this source backs it: "verified" only under one of the
// built-in catalog URLs; "community" for community claims and for verified ones from other
// sources; "unknown" for any other stated trust.
std::string resolve_trust(const MarketCatalogEntry& entry, std::string_view source_url);

// Every localized name and description, in locale order, joined by spaces.
std::string localized_search_haystack(const std::optional<I18nMap>& i18n);

MarketPluginSummary to_market_summary(const MarketCatalogEntry& entry, const plugins::PluginManager& manager,
                                      std::string_view source_url);

// Entries matching the query (a substring of the lower-cased id, texts and localized texts)
// and the category (ASCII case folded), sorted by lower-cased localized name, stable.
std::vector<MarketPluginSummary> market_search(const plugins::PluginManager& manager,
                                               const std::optional<std::string>& query,
                                               const std::optional<std::string>& category);

// The first entry with this id; "PLUGIN_NOT_FOUND: <id>" without one.
MarketPluginDetail market_get(const plugins::PluginManager& manager, std::string_view id);

}  // namespace kivo::market
