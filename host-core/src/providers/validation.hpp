#pragma once
// Which provider settings may be stored: custom HTTP headers, thinking levels, model aliases,
// and the two text rules the provider code shares (header trimming, full-width folding).
//
// Headers are checked one by one by the same rule at two strengths: strictly for what a caller
// submits (the first bad header refuses the request with a "HEADERS_INVALID: " error), and
// leniently for what is read back or imported (bad headers are dropped without a word).
// Every function here is pure.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/model.hpp"
#include "support/unicode.hpp"

namespace kivo::providers {

using HeaderMap = std::map<std::string, std::string>;

inline constexpr size_t kMaxHeaderNameBytes = 256;
inline constexpr size_t kMaxHeaderValueBytes = 4096;
inline constexpr size_t kMaxHeaders = 32;
inline constexpr size_t kMaxAliasChars = 60;

// ASCII letters lower-cased, every other byte as it is.
using unicode::ascii_lower;

// Unicode white space and U+FEFF: what header names and values are trimmed of.
bool is_header_trim(char32_t c);

// U+FF01..U+FF5E become "!".."~" and U+3000 a space; everything else stays.
std::string fold_fullwidth(std::string_view text);

// One header: nullopt when the pair is to be skipped (blank name and value, or a blank value),
// else the trimmed name and the trimmed, folded value. Throws kivo::Error "HEADERS_INVALID: ...".
std::optional<std::pair<std::string, std::string>> normalize_one_header(std::string_view name,
                                                                        std::string_view value);

// Strict: every header must pass, names must differ regardless of ASCII case, at most 32.
HeaderMap normalize_headers_input(const HeaderMap& headers);

// Lenient: bad headers dropped, a later case-insensitive duplicate replaces an earlier one, and
// the 32 whose lower-cased names sort first are kept.
HeaderMap storable_headers(const HeaderMap& headers);

// Trimmed, known levels only (case-sensitive), each once, in order of first appearance.
std::vector<std::string> normalize_thinking_levels(const std::vector<std::string>& levels);

// Refuses an alias longer than 60 characters after trimming:
// "MODEL_ALIAS_TOO_LONG: alias for model \"{id}\" exceeds 60 characters".
void validate_model_aliases(const std::vector<ModelBinding>& bindings);

}  // namespace kivo::providers
