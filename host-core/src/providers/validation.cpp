/*
 * Decides which provider settings are acceptable and brings them into one form.
 * normalize_one_header holds the whole rule for a header; normalize_headers_input lets its error
 * through, while storable_headers catches it and drops the pair. Both collect results under the
 * lower-cased name to find duplicates, then return them under the name as it was written. A change
 * to the single-header rule therefore affects both what can be saved and what survives a read.
 */
#include "providers/validation.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "support/error.hpp"
#include "support/unicode.hpp"

namespace kivo::providers {
namespace {

// Headers the host or the interface's HTTP stack sets itself; a provider may not override them.
constexpr std::array<std::string_view, 17> kReservedHeaders{
    "te",         "host",       "cookie",       "trailer",       "upgrade",        "api-key",
    "x-api-key",  "set-cookie", "connection",   "keep-alive",    "content-type",   "authorization",
    "content-length", "transfer-encoding", "chatgpt-account-id", "x-opencode-session", "proxy-authorization",
};

// Matched exactly, so entries must stay lower case; the order here has no effect on results.
constexpr std::array<std::string_view, 9> kThinkingLevels{"off",  "none", "minimal", "low",  "medium",
                                                          "high", "xhigh", "max",    "ultra"};

// Spelled out because std::isalnum depends on the locale and is undefined for negative char
// values; bytes of multi-byte characters fail here.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

Error headers_invalid(std::string_view detail) { return Error(fmt::format("HEADERS_INVALID: {}", detail)); }

// "U+007F" for controls and DEL, "€ (U+20AC)" for anything printable.
std::string describe_char(char32_t c) {
  std::string code = fmt::format("U+{:04X}", static_cast<uint32_t>(c));
  // Control characters are given by code only, so they do not end up raw in the error text.
  if (c < 0x20 || c == 0x7F) return code;
  std::string out;
  unicode::append_utf8(out, c);
  return fmt::format("{} ({})", out, code);
}

// Tab, printable ASCII and U+0080 to U+00FF: U+00E9 passes, U+20AC and DEL do not.
bool value_char_allowed(char32_t c) { return c == '\t' || (c >= 0x20 && c <= 0x7E) || (c >= 0x80 && c <= 0xFF); }

}  // namespace


// U+FEFF is named separately because Unicode does not class it as white space.
bool is_header_trim(char32_t c) { return c == 0xFEFF || unicode::is_whitespace(c); }

std::string fold_fullwidth(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // next_char moves `i` past the character, so the start is kept to copy its original bytes when
    // it is not folded.
    const size_t start = i;
    const char32_t c = unicode::next_char(text, i);
    if (c >= 0xFF01 && c <= 0xFF5E) {
      // The two ranges lie 0xFEE0 apart: U+FF21 minus 0xFEE0 is 0x41, "A".
      out += static_cast<char>(c - 0xFEE0);
    } else if (c == 0x3000) {
      out += ' ';
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> normalize_one_header(std::string_view raw_name,
                                                                        std::string_view raw_value) {
  const std::string name(unicode::trim_matching(raw_name, is_header_trim));
  // Only the value is folded; a name in full-width letters stays as it is and fails the ASCII
  // check below. The length limit applies to the folded text, where such a letter takes one byte
  // instead of three.
  const std::string value = fold_fullwidth(unicode::trim_matching(raw_value, is_header_trim));
  if (name.empty()) {
    if (value.empty()) return std::nullopt;
    throw headers_invalid("header name is required");
  }
  if (name.size() > kMaxHeaderNameBytes) throw headers_invalid("header name is too long");
  if (value.size() > kMaxHeaderValueBytes) throw headers_invalid("header value is too long");
  auto has_line_break = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
  // Breaks at the ends are already trimmed, so this catches those inside, where the rest of the
  // text could be read as another header.
  if (has_line_break(name) || has_line_break(value)) throw headers_invalid("must not contain CR or LF");
  // name[0] exists because empty names have left above. "X-Team" passes; "-x" and "x_team" do not.
  const bool name_ok =
      is_ascii_alnum(name[0]) && std::all_of(name.begin(), name.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; });
  if (!name_ok) throw headers_invalid(fmt::format("header name \"{}\" is not allowed", name));
  if (std::ranges::find(kReservedHeaders, ascii_lower(name)) != kReservedHeaders.end()) {
    throw headers_invalid(fmt::format("header \"{}\" is reserved", name));
  }
  // Counts characters, not bytes, from 0 in the trimmed and folded value: in "é€" the euro sign is
  // reported at index 1, though it starts at byte 2.
  size_t index = 0;
  for (size_t i = 0; i < value.size(); ++index) {
    const char32_t c = unicode::next_char(value, i);
    if (!value_char_allowed(c)) {
      throw headers_invalid(fmt::format(
          "header \"{}\" value has {} at character index {}; header values must be printable Latin-1", name,
          describe_char(c), index));
    }
  }
  // Comes last on purpose of order: a bad or reserved name is refused even when its value is
  // blank.
  if (value.empty()) return std::nullopt;
  return std::pair{name, value};
}

HeaderMap normalize_headers_input(const HeaderMap& headers) {
  std::map<std::string, std::pair<std::string, std::string>> by_key;
  for (const auto& [raw_name, raw_value] : headers) {
    auto header = normalize_one_header(raw_name, raw_value);
    if (!header) continue;
    // try_emplace leaves its arguments unmoved when the key is taken, so header->first is still
    // valid for the error text below.
    auto [it, fresh] = by_key.try_emplace(ascii_lower(header->first), std::move(*header));
    if (!fresh) throw headers_invalid(fmt::format("duplicate header \"{}\"", header->first));
  }
  // Skipped blank pairs do not count: 33 entries with one blank pass.
  if (by_key.size() > kMaxHeaders) throw headers_invalid(fmt::format("at most {} headers", kMaxHeaders));
  HeaderMap out;
  for (auto& [key, header] : by_key) out.insert(std::move(header));
  return out;
}

HeaderMap storable_headers(const HeaderMap& headers) {
  std::map<std::string, std::pair<std::string, std::string>> by_key;
  for (const auto& [raw_name, raw_value] : headers) {
    try {
      auto header = normalize_one_header(raw_name, raw_value);
      if (!header) continue;
      std::string key = ascii_lower(header->first);
      // The input map is sorted by bytes, capitals first, so of "X-A" and "x-a" the second one
      // stays.
      by_key.insert_or_assign(std::move(key), std::move(*header));
    } catch (const Error&) {
      // Dropped: what is already stored or imported must not fail a read.
    }
  }
  HeaderMap out;
  for (auto& [key, header] : by_key) {
    // by_key is sorted by lower-cased name, so the cut does not depend on how names are
    // capitalised.
    if (out.size() == kMaxHeaders) break;
    out.insert(std::move(header));
  }
  return out;
}

// For example " high", "HIGH", "low", "high" gives "high", "low": the capitals are unknown and the
// last one is a repeat.
std::vector<std::string> normalize_thinking_levels(const std::vector<std::string>& levels) {
  std::vector<std::string> out;
  for (const auto& raw : levels) {
    std::string_view level = unicode::trim_whitespace(raw);
    if (std::ranges::find(kThinkingLevels, level) == kThinkingLevels.end()) continue;
    if (std::ranges::find(out, level) != out.end()) continue;
    out.emplace_back(level);
  }
  return out;
}

void validate_model_aliases(const std::vector<ModelBinding>& bindings) {
  for (const auto& b : bindings) {
    if (!b.alias) continue;
    // Characters count, not bytes: an alias of exactly 60 passes, 61 throws. The alias itself is
    // not changed here.
    if (unicode::char_count(unicode::trim_whitespace(*b.alias)) > kMaxAliasChars) {
      throw Error(fmt::format("MODEL_ALIAS_TOO_LONG: alias for model \"{}\" exceeds {} characters",
                              unicode::trim_whitespace(b.id), kMaxAliasChars));
    }
  }
}

}  // namespace kivo::providers
