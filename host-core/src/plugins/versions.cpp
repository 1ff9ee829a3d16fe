/*
 * Splits a version text into numbers and pre-release identifiers and ranks two such texts. Parsing
 * strips the ends first, then cuts at the first dash; the identifiers are slices of the caller's
 * text, so that text must outlive the parsed result. The ordering parses both sides on each call
 * and compares the whole texts as bytes only when neither side is a version.
 */
#include "plugins/versions.hpp"

#include <charconv>

#include "support/unicode.hpp"

namespace kivo::plugins {
namespace {

// Digits beyond the 64-bit maximum give nullopt: as a core part they make the text a non-version,
// as an identifier they rank like letters, above a number that fits.
std::optional<uint64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::strong_ordering bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : (c == 0 ? std::strong_ordering::equal : std::strong_ordering::greater);
}

std::strong_ordering identifiers(std::string_view a, std::string_view b) {
  const auto na = decimal(a), nb = decimal(b);
  if (na && nb) return *na <=> *nb;
  if (na) return std::strong_ordering::less;
  if (nb) return std::strong_ordering::greater;
  return bytes(a, b);
}

}  // namespace

std::optional<ParsedPluginVersion> ParsedPluginVersion::parse(std::string_view text) {
  std::string_view s = unicode::trim_whitespace(text);
  if (s.starts_with('v')) s.remove_prefix(1);
  // The build part goes before the dash is looked for, so in "1.0+a-b" the dash starts no
  // pre-release.
  if (const size_t plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view core = s, pre;
  if (const size_t dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    pre = s.substr(dash + 1);
  }
  ParsedPluginVersion out;
  size_t start = 0;
  while (true) {
    const size_t dot = core.find('.', start);
    const auto n = decimal(core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    // The count is tested before the push, so a fourth part is refused; the empty part in "1..2"
    // fails in `decimal`.
    if (!n || out.numbers.size() == 3) return std::nullopt;
    out.numbers.push_back(*n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!pre.empty()) {
    start = 0;
    while (true) {
      const size_t dot = pre.find('.', start);
      const auto id = pre.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (id.empty()) return std::nullopt;
      out.pre.push_back(id);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  return out;
}

std::strong_ordering plugin_version_order(std::string_view a, std::string_view b) {
  const auto pa = ParsedPluginVersion::parse(a), pb = ParsedPluginVersion::parse(b);
  if (!pa && !pb) return bytes(a, b);
  if (!pa) return std::strong_ordering::less;
  if (!pb) return std::strong_ordering::greater;
  for (size_t i = 0; i < 3; ++i) {
    const uint64_t x = i < pa->numbers.size() ? pa->numbers[i] : 0;
    const uint64_t y = i < pb->numbers.size() ? pb->numbers[i] : 0;
    if (x != y) return x <=> y;
  }
  // A release ranks above its pre-releases.
  if (pa->pre.empty() && pb->pre.empty()) return std::strong_ordering::equal;
  if (pa->pre.empty()) return std::strong_ordering::greater;
  if (pb->pre.empty()) return std::strong_ordering::less;
  // "beta.2" ranks below "beta.10" because the second identifiers compare as 2 and 10, not as
  // text.
  for (size_t i = 0; i < pa->pre.size() && i < pb->pre.size(); ++i)
    if (auto c = identifiers(pa->pre[i], pb->pre[i]); c != 0) return c;
  return pa->pre.size() <=> pb->pre.size();
}

}  // namespace kivo::plugins
