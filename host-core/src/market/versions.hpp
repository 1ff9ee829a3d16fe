#pragma once
// Versions in the marketplace: the plugin version grammar and order (plugins/versions.hpp)
// under their market names, and whether this host is new enough for a published version.
#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "market/catalog.hpp"
#include "plugins/versions.hpp"

namespace kivo::market {

// The host's own version for compatibility checks: what the handshake reports.
inline constexpr std::string_view kHostVersion = "0.25.2";

using plugins::ParsedPluginVersion;

inline std::strong_ordering compare_plugin_versions(std::string_view a, std::string_view b) {
  return plugins::plugin_version_order(a, b);
}

// Whether this host may install a version. Its minimum is a version text, or ">=" and one
// (catalogs write ">=0.2.0"; spaces around either part are fine); the host must not be below
// it. A missing, blank or otherwise unreadable minimum (a wildcard, another range) sets no
// limit.
bool host_supports_min_version(const std::optional<std::string>& min_version);
// The version a minimum names, trimmed ("9.0.0" for ">= 9.0.0"); none when it names none.
std::optional<std::string_view> named_min_version(const std::optional<std::string>& min_version);
bool host_supports_version(const MarketVersion& version);

}  // namespace kivo::market
