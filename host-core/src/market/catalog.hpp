#pragma once
// The marketplace catalog document: its five records, the strict reader and the pretty form
// the cached copy (plugins/market/catalog.json) is written in.
//
// The document and its entries use snake case keys, versions and everything below them lower
// camel case; a key in the other style is an unknown key, skipped and lost on rewrite. Reading
// refuses the whole document at the first fault (a wrong type, a repeated or missing key,
// trailing text), with the fault and its line and column; texts are kept exactly as given.
// Writing lists every document and entry key (absent values as null) and leaves absent
// optional keys of versions, provenance, reviews and localized texts out.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/model.hpp"
#include "support/json.hpp"

namespace kivo::market {

using plugins::MarketProvenance;
using plugins::PluginDisplayI18n;
// Locale tag to localized texts, in byte order of the tag.
using I18nMap = std::map<std::string, PluginDisplayI18n>;

struct MarketReview {
  std::optional<std::string> decision, risk, policy_version, reviewed_at;
};

struct MarketVersion {
  std::string version;
  std::string published_at;
  std::optional<std::string> changelog;
  std::optional<std::string> min_kivo_desktop;
  std::string shasum;
  std::string url;
  uint64_t size_bytes = 0;
  std::vector<std::string> permissions;
  bool yanked = false;
  std::optional<std::string> yanked_reason;
  std::optional<MarketProvenance> provenance;
  std::optional<MarketReview> review;
  // Carried and shown; nothing verifies them.
  std::optional<std::string> signature, signature_alg, key_id;
};

struct MarketCatalogEntry {
  std::string id;
  std::string name;
  std::string description;
  std::string author;
  std::optional<std::string> icon_url;
  std::vector<std::string> categories;
  bool verified = false;
  std::optional<std::string> trust;
  std::optional<std::string> publisher_id;
  std::optional<uint64_t> downloads;
  std::optional<std::string> homepage;
  std::optional<std::string> repository;
  std::optional<std::string> readme_markdown;
  std::optional<I18nMap> i18n;
  std::optional<std::string> safety_notes;
  std::vector<MarketVersion> versions;
};

struct MarketCatalogFile {
  uint32_t schema_version = 1;
  std::string provider_id = "official";
  std::optional<std::string> catalog_id;
  std::optional<std::string> name;
  std::optional<std::string> homepage;
  std::optional<std::string> updated_at;
  std::optional<std::string> generated_at;
  std::optional<std::string> policy_version;
  std::optional<std::string> artifact_base_url;
  std::vector<MarketCatalogEntry> plugins;
};

// Reads one catalog document (UTF-8 text). The error names the fault and its position:
// "missing field `versions` at line 3 column 5".
std::expected<MarketCatalogFile, std::string> read_catalog(std::string_view text);

// The pretty form: two-space indentation, keys in record order, no final line break.
std::string catalog_text(const MarketCatalogFile& catalog);

// RPC values (keys sorted, absent optional keys left out).
Json version_json(const MarketVersion& version);
Json versions_json(const std::vector<MarketVersion>& versions);

}  // namespace kivo::market
