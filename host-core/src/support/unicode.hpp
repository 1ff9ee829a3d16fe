#pragma once
// UTF-8 checks on raw bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::unicode {

// Strict UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF,
// no truncated sequences.
bool is_valid_utf8(std::string_view s);

// True at 0, at s.size(), and before any byte that is not a continuation byte; false past
// the end.
bool is_char_boundary(std::string_view s, size_t pos);

// The largest char boundary <= pos (s.size() when pos is past the end).
size_t utf8_floor_boundary(std::string_view s, size_t pos);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);
// Number of characters (Unicode scalar values) of UTF-8 text: the bytes that start one.
size_t char_count(std::string_view s);
// The first `n` characters of the text (all of it when it is shorter).
std::string_view prefix_chars(std::string_view s, size_t n);
// Decodes the character at s[pos] and moves pos past it (valid UTF-8 assumed; a bad byte
// decodes as itself). pos must be below s.size().
char32_t next_char(std::string_view s, size_t& pos);

// The full Unicode lower-case mapping, language-neutral (no Turkish or Lithuanian rules), so
// that orders and comparisons do not depend on the locale. Ill-formed input is repaired first.
std::string to_lower(std::string_view s);

// Trimming of the characters a predicate names, at the start, the end or both.
std::string_view trim_start_matching(std::string_view s, bool (*pred)(char32_t));
std::string_view trim_end_matching(std::string_view s, bool (*pred)(char32_t));
std::string_view trim_matching(std::string_view s, bool (*pred)(char32_t));

// Unicode white space (White_Space property): the ASCII controls 9 to 13, space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. Inline, so
// that code which needs only this table does not link the ICU parts of this module.
inline bool is_whitespace(char32_t c) {
  if (c <= 0x7F) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}
// ASCII-only case folding, for protocol tokens (header names, schemes, hex digests, file
// extensions) whose comparison must not follow Unicode rules. Inline, like is_whitespace.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}
inline bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}
// The text without its leading, trailing or surrounding white space.
std::string_view trim_start_whitespace(std::string_view s);
std::string_view trim_end_whitespace(std::string_view s);
std::string_view trim_whitespace(std::string_view s);
// Empty or only white space.
inline bool is_blank(std::string_view s) { return trim_whitespace(s).empty(); }
// Offset of the first white-space character, or s.size().
size_t find_whitespace(std::string_view s);

// One step of a UTF-8 decoder at s[pos] (pos < s.size()): the length of a whole character, 0
// for a well-formed start that the end of the text cuts off, or minus the length of the
// maximal subpart of an ill-formed sequence (at least 1).
int utf8_step(std::string_view s, size_t pos);

// The text with every ill-formed sequence replaced by U+FFFD, one replacement for each maximal
// subpart (the policy of the Unicode standard); valid input comes back unchanged.
std::string to_valid_utf8(std::string_view s);

}  // namespace kivo::unicode
