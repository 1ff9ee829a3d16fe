/*
 * Tests a published version's minimum against this host: the minimum is first reduced to a bare
 * version text, then ordered against kHostVersion.
 */
#include "market/versions.hpp"

#include "support/unicode.hpp"

namespace kivo::market {

// The returned view points into the caller's string and must not outlive it.
std::optional<std::string_view> named_min_version(const std::optional<std::string>& min_version) {
  if (!min_version) return std::nullopt;
  std::string_view min = unicode::trim_whitespace(*min_version);
  if (min.starts_with(">=")) min = unicode::trim_whitespace(min.substr(2));
  if (min.empty() || !ParsedPluginVersion::parse(min)) return std::nullopt;
  return min;
}

bool host_supports_min_version(const std::optional<std::string>& min_version) {
  const auto min = named_min_version(min_version);
  // Equality passes: host 0.25.2 meets ">=0.25.2" but not "0.26.0".
  return !min || compare_plugin_versions(kHostVersion, *min) != std::strong_ordering::less;
}

bool host_supports_version(const MarketVersion& version) { return host_supports_min_version(version.min_kivo_desktop); }

}  // namespace kivo::market
