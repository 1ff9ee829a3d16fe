/*
 * Checks, repairs, walks and trims UTF-8 text, with positions given as byte offsets. Trimming and
 * searching step through decode_at, which does not validate but advances by at least one byte and
 * stays inside the text, so these loops also end on malformed input. is_valid_utf8 and utf8_step
 * apply the same byte ranges: the first gives a yes or no, the second tells to_valid_utf8 how many
 * bytes to keep or replace. to_lower alone uses ICU, and only for text that is not pure ASCII.
 */
#include "support/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kivo::unicode {
namespace {

bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Most text is ASCII: skip it eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      // Copying avoids an unaligned read. The mask tests the top bit of each byte, so byte order
      // does not matter.
      std::memcpy(&word, p + i, sizeof word);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Lead byte ranges and the allowed range of the second byte, per RFC 3629.
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only begin overlong forms, and bytes from F5 up would exceed U+10FFFF; they
    // fall through to the refusal below, as does a stray continuation byte.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;       // overlong
      else if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;       // overlong
      else if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (i + len > n) return false;
    // Limits that depend on the lead byte concern the second byte alone: ED A0 80 would be the
    // surrogate U+D800, and A0 is above 9F.
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if (!is_cont(p[i + k])) return false;
    }
    i += len;
  }
  return true;
}

bool is_char_boundary(std::string_view s, size_t pos) {
  if (pos == 0 || pos == s.size()) return true;
  if (pos > s.size()) return false;
  return !is_cont(static_cast<unsigned char>(s[pos]));
}

size_t utf8_floor_boundary(std::string_view s, size_t pos) {
  // Positions past the end become the end. Inside the two bytes C3 A9, position 1 moves back to 0.
  if (pos >= s.size()) return s.size();
  while (pos > 0 && is_cont(static_cast<unsigned char>(s[pos]))) --pos;
  return pos;
}

namespace {

// Decodes the character at s[i] (valid UTF-8 assumed; a bad byte decodes as itself, length 1).
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // A stray continuation byte or a sequence cut off by the end counts as one character of one
  // byte, so callers still move on.
  if (n == 1 || i + n > s.size()) {
    len = 1;
    return b;
  }
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
  // bytes. C3 A9 gives 3 << 6 | 0x29 = U+00E9.
  char32_t c = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return c;
}

// Start of the character that ends at s[end - 1].
size_t char_start_before(std::string_view s, size_t end) {
  // Needs end > 0. It goes back three bytes at the most, since a character has no more than three
  // continuation bytes.
  size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
  return i;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC: four, six and six bits.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  // Counts the bytes that begin a character, so continuation bytes add nothing, stray ones
  // included.
  for (char c : s) n += !is_cont(static_cast<unsigned char>(c));
  return n;
}

std::string_view prefix_chars(std::string_view s, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (is_cont(static_cast<unsigned char>(s[i]))) continue;
    // Cuts where character n + 1 begins, so all bytes of the nth are kept. Text of n characters or
    // fewer comes back whole.
    if (seen == n) return s.substr(0, i);
    ++seen;
  }
  return s;
}

char32_t next_char(std::string_view s, size_t& pos) {
  // The position must lie inside the text; it moves past the character read.
  size_t len = 1;
  char32_t c = decode_at(s, pos, len);
  pos += len;
  return c;
}

std::string to_lower(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Broken sequences become U+FFFD before the conversion, so the result is valid UTF-8 for any
  // input.
  const std::string valid = is_valid_utf8(s) ? std::string(s) : to_valid_utf8(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  // The root locale keeps the result independent of the user's language; Turkish rules would turn
  // "I" into a dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string_view trim_start_matching(std::string_view s, bool (*pred)(char32_t)) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    char32_t c = decode_at(s, i, len);
    if (!pred(c)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end_matching(std::string_view s, bool (*pred)(char32_t)) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = char_start_before(s, end);
    size_t len;
    char32_t c = decode_at(s, start, len);
    // The decoded character must end exactly at the current end. Otherwise the tail is malformed,
    // and trimming stops there.
    if (start + len != end || !pred(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

// The result is a view into the caller's text and lasts no longer than that text does.
std::string_view trim_matching(std::string_view s, bool (*pred)(char32_t)) {
  return trim_end_matching(trim_start_matching(s, pred), pred);
}

std::string_view trim_start_whitespace(std::string_view s) { return trim_start_matching(s, is_whitespace); }
std::string_view trim_end_whitespace(std::string_view s) { return trim_end_matching(s, is_whitespace); }
std::string_view trim_whitespace(std::string_view s) { return trim_matching(s, is_whitespace); }

size_t find_whitespace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    char32_t c = decode_at(s, i, len);
    if (is_whitespace(c)) return i;
    i += len;
  }
  return s.size();
}

// Returns the length of a valid character at pos, 0 if the text ends inside one that is valid so
// far, or minus the number of bytes that form the broken part. E2 82 AC gives 3, E2 82 at the end
// gives 0, and E2 82 41 gives -2. pos must be inside the text.
int utf8_step(std::string_view s, size_t pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) return 1;
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    if (pos + i >= s.size()) return 0;
    const auto c = static_cast<unsigned char>(s[pos + i]);
    // The offending byte is not part of the count, so it is read again as a possible start of the
    // next character.
    if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF)) return -i;
  }
  return need + 1;
}

std::string to_valid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    const int step = utf8_step(s, i);
    if (step > 0) {
      out.append(s.substr(i, static_cast<size_t>(step)));
      i += static_cast<size_t>(step);
    } else {
      // A broken sequence is replaced as one maximal subpart; one cut off by the end is the rest.
      out += kReplacement;
      // For 61 E2 82 41 the step at E2 is -2: one replacement stands for both bytes, and the 41
      // after them is kept.
      i = step == 0 ? s.size() : i + static_cast<size_t>(-step);
    }
  }
  return out;
}

}  // namespace kivo::unicode
