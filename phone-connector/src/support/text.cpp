/*
 * Decodes UTF-8 and builds the character-level text rules on that step. Counting, trimming, folded
 * comparison and quoting walk a string through decode_rune and advance by the length it reports,
 * which is at least 1, so a walk ends even on broken input. They tell an invalid byte from a
 * genuine U+FFFD by that length: 1 for the former, 3 for the latter. Cutting, query escaping, hex
 * and ASCII lower-casing work on raw bytes instead. No state is kept between calls.
 */
#include "support/text.hpp"

#include <fmt/format.h>

#include "support/unicode.hpp"


namespace kivo::phone::text {


Rune decode_rune(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned char c = p[i];
  if (c < 0x80) return {c, 1};
  size_t len = 0;
  // Range allowed for the second byte. The leads E0, ED, F0 and F4 narrow it below to shut out
  // overlong forms, surrogates and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    else if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    else if (c == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1};
  }
  // Checked before a continuation byte is read. A sequence cut off by the end of the text gives
  // one replacement per byte, since the caller moves on by 1.
  if (i + len > n) return {kReplacement, 1};
  if (p[i + 1] < lo || p[i + 1] > hi) return {kReplacement, 1};
  for (size_t k = 1; k < len; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) return {kReplacement, 1};
    // For E2 82 AC, cp starts as 0x2, becomes 0x82 and ends as 0x20AC.
    cp = (cp << 6) | (p[i + k] & 0x3F);
  }
  return {cp, len};
}

// The caller must pass a valid code point, as surrogates and values above U+10FFFF are not checked
// here. U+00E9 takes the two-byte branch and gives C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

size_t rune_count(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); i += decode_rune(s, i).len) ++count;
  return count;
}

// Returns a view into the caller's buffer, which must outlive the result. A text of white space
// alone gives an empty view.
std::string_view trim_space(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Rune r = decode_rune(s, start);
    if (r.len == 1 && r.cp == kReplacement) break;
    if (!unicode::is_whitespace(r.cp)) break;
    start += r.len;
  }
  size_t end = s.size();
  while (end > start) {
    // Find the start of the character that ends at `end`.
    size_t b = end - 1;
    while (b > start && end - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    Rune r = decode_rune(s, b);
    // Decoding forward confirms the backward search. With a space followed by a stray 0x80, the
    // search lands on the space, whose length of 1 does not reach `end`, so trimming stops and
    // both bytes stay.
    if (b + r.len != end || (r.len == 1 && r.cp == kReplacement) || !unicode::is_whitespace(r.cp)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

bool is_blank(std::string_view s) { return trim_space(s).empty(); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

char32_t simple_fold(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
  // 0xD7, the multiplication sign, sits among the capitals but has no case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c == 0x017F) return 's';   // long s
  if (c == 0x212A) return 'k';   // Kelvin sign
  if (c == 0x212B) return 0xE5;  // Angstrom sign
  if (c == 0xB5 || c == 0x039C) return 0x03BC;  // micro sign, capital mu
  if (c >= 0x0100 && c <= 0x017F) {
    // Latin Extended-A: pairs of capital and small letters, in two runs of opposite parity.
    if ((c >= 0x0139 && c <= 0x0148) || (c >= 0x0179 && c <= 0x017E)) return (c % 2 == 1) ? c + 1 : c;
    // The parity rule below would otherwise turn the even 0x0130 and 0x0138 into the letters after
    // them.
    if (c == 0x0130 || c == 0x0131 || c == 0x0138 || c == 0x0149) return c;
    // Its small letter lies in Latin-1, outside this block.
    if (c == 0x0178) return 0xFF;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x0391 && c <= 0x03AB && c != 0x03A2) return c + 0x20;  // Greek capitals
  if (c == 0x03C2) return 0x03C3;                                   // final sigma
  if (c >= 0x0410 && c <= 0x042F) return c + 0x20;                  // Cyrillic
  if (c >= 0x0400 && c <= 0x040F) return c + 0x50;
  if (c >= 0x0460 && c <= 0x04FF && c != 0x04C0) {
    // Capitals are odd in this run, so 0x04C1 folds to 0x04C2, while the Cyrillic runs below have
    // even capitals.
    if (c >= 0x04C1 && c <= 0x04CE) return (c % 2 == 1) ? c + 1 : c;
    if ((c >= 0x0460 && c <= 0x0481) || (c >= 0x048A && c <= 0x04BF) || (c >= 0x04D0 && c <= 0x04FF)) {
      return (c % 2 == 0) ? c + 1 : c;
    }
  }
  if (c >= 0x0531 && c <= 0x0556) return c + 0x30;  // Armenian
  if (c >= 0x1E00 && c <= 0x1EFF && c != 0x1E9E && !(c >= 0x1E96 && c <= 0x1E9F)) {
    return (c % 2 == 0) ? c + 1 : c;  // Latin Extended Additional
  }
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;  // full-width Latin
  return c;
}

bool equal_fold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Rune ra = decode_rune(a, i), rb = decode_rune(b, j);
    bool bad_a = ra.len == 1 && ra.cp == kReplacement, bad_b = rb.len == 1 && rb.cp == kReplacement;
    // An invalid byte matches only the same invalid byte, never a genuine U+FFFD, although both
    // decode to the same code point.
    if (bad_a || bad_b) {
      if (!(bad_a && bad_b && a[i] == b[j])) return false;
    } else if (simple_fold(ra.cp) != simple_fold(rb.cp)) {
      return false;
    }
    // Each side advances by its own length, because letters that fold alike can differ in size:
    // the Kelvin sign takes three bytes and "k" one.
    i += ra.len;
    j += rb.len;
  }
  return i == a.size() && j == b.size();
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    Rune r = decode_rune(s, i);
    if (r.len == 1 && r.cp == kReplacement) {
      // Prints the original byte, not the replacement, so 0xFF appears as \xff and differing bad
      // bytes stay distinguishable.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r.cp == '"' || r.cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r.cp));
    } else if (r.cp == '\n') {
      out += "\\n";
    } else if (r.cp == '\r') {
      out += "\\r";
    } else if (r.cp == '\t') {
      out += "\\t";
    } else if (r.cp < 0x20 || r.cp == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r.cp));
    } else if ((r.cp >= 0x80 && r.cp < 0xA0) || r.cp == 0x2028 || r.cp == 0x2029 || r.cp == 0xFEFF) {
      // These are invisible or can act as line breaks, so they are shown by number; four digits
      // hold each of them.
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.cp));
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  out.push_back('"');
  return out;
}

// `max` does not count the ellipsis: with the default one, three bytes in UTF-8, a cut at 10
// returns 13 bytes. The cut can fall inside a character.
std::string cut(std::string_view s, size_t max, std::string_view ellipsis) {
  if (s.size() <= max) return std::string(s);
  std::string out(s.substr(0, max));
  out += ellipsis;
  return out;
}

std::string query_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps bytes above 0x7F from turning negative, which would break the range
  // tests and the index into kHex.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool hex_decode(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  // Decoded into a local string so that `out` keeps its old value when a later digit is bad. Empty
  // input succeeds and empties `out`.
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  out = std::move(bytes);
  return true;
}

std::string duration_text(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // The most negative count has no positive int64_t counterpart. Adding one before negating, then
  // adding it back as unsigned, avoids that overflow.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  // `digits` must equal the number of zeros in `unit`, since the padding keeps the place value:
  // 1050000 with unit 1000000 leaves 50000, padded to "050000" and stripped to "05", giving
  // "1.05".
  auto fraction = [](uint64_t value, uint64_t unit, int digits) {
    std::string s = fmt::format("{}", value / unit);
    uint64_t rest = value % unit;
    if (rest != 0) {
      std::string f = fmt::format("{:0{}}", rest, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) return sign + fmt::format("{}ns", u);
  if (u < 1000000) return sign + fraction(u, 1000, 3) + "µs";
  if (u < 1000000000) return sign + fraction(u, 1000000, 6) + "ms";
  uint64_t secs_ns = u % 60000000000ULL;
  uint64_t total_min = u / 60000000000ULL;
  std::string out = sign;
  if (total_min >= 60) out += fmt::format("{}h", total_min / 60);
  // Tests the total, not the remainder, so minutes follow hours even at zero: 3600 s gives
  // "1h0m0s".
  if (total_min > 0) out += fmt::format("{}m", total_min % 60);
  out += fraction(secs_ns, 1000000000, 9) + "s";
  return out;
}

}  // namespace kivo::phone::text
