#include "market/versions.hpp"

#include "support/unicode.hpp"

namespace kivo::market {

bool host_supports_min_version(const std::optional<std::string>& min_version) {
  if (!min_version) return true;
  const std::string_view min = unicode::trim_whitespace(*min_version);
  if (min.empty() || !ParsedPluginVersion::parse(min)) return true;
  return compare_plugin_versions(kHostVersion, min) != std::strong_ordering::less;
}

bool host_supports_version(const MarketVersion& version) { return host_supports_min_version(version.min_kivo_desktop); }

}  // namespace kivo::market
