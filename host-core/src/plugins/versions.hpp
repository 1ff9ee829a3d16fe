#pragma once
// Plugin version texts: the one grammar they are read by and the one order they are compared
// in, for installed plugins and the marketplace alike (market/versions.hpp adds the host check).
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

namespace kivo::plugins {

struct ParsedPluginVersion {
  std::vector<uint64_t> numbers;         // one to three
  std::vector<std::string_view> pre;     // slices of the text that was parsed

  // nullopt when the text is not a version.
  static std::optional<ParsedPluginVersion> parse(std::string_view text);
};

// A total preorder on all texts, versions or not.
std::strong_ordering plugin_version_order(std::string_view a, std::string_view b);

}  // namespace kivo::plugins
