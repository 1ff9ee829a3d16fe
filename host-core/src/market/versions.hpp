#pragma once
// Plugin version texts: the one grammar they are read by, the one order they are compared in,
// and whether this host is new enough for a published version.
//
// Grammar: surrounding white space trimmed, one leading lower-case "v" dropped, "+build"
// dropped, then one to three dot-separated decimal parts (u64, leading zeros allowed), then
// optionally "-" and dot-separated non-empty pre-release identifiers of any characters.
// Order: versions above non-versions; non-versions byte by byte; versions by their three
// numbers (missing ones 0), a release above its pre-releases, pre-releases identifier by
// identifier (numeric below alphanumeric, numeric by value, others byte by byte, the longer
// list above its prefix).
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "market/catalog.hpp"

namespace kivo::market {

// The host's own version for compatibility checks: what the handshake reports.
inline constexpr std::string_view kHostVersion = "0.25.2";

struct ParsedPluginVersion {
  std::vector<uint64_t> numbers;         // one to three
  std::vector<std::string_view> pre;     // slices of the text that was parsed

  // nullopt when the text is not a version.
  static std::optional<ParsedPluginVersion> parse(std::string_view text);
};

// A total preorder on all texts, versions or not.
std::strong_ordering compare_plugin_versions(std::string_view a, std::string_view b);

// Whether this host may install a version: a missing, blank or unreadable minimum sets no
// limit; otherwise the host must not be below it.
bool host_supports_min_version(const std::optional<std::string>& min_version);
bool host_supports_version(const MarketVersion& version);

}  // namespace kivo::market
