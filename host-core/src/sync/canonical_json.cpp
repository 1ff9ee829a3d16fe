/*
 * Turns JSON values into one fixed text, so that equal content gives equal bytes, and compares
 * values by rules of its own. append_canonical picks the form by type and calls itself for nested
 * values, leaving texts and doubles to their own functions. ObjectWriter builds on the same
 * functions for records whose members keep the order in which they are added. Everything is
 * appended to a string the caller owns, so nested parts need no strings of their own.
 */
#include "sync/canonical_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace kivo::sync {
namespace {

// Whether one of the eight bytes at `p` is a control character, '"' or '\\' (the word tests
// of "any byte below n" and "any byte zero", exact for the word as a whole).
bool escape_in_word(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  // The exclusive or turns a byte equal to the wanted character into zero, which the zero test
  // below then finds.
  const uint64_t quote = x ^ (kOnes * '"');
  const uint64_t backslash = x ^ (kOnes * '\\');
  // A byte below 0x20 borrows in the subtraction and sets its high bit: 0x0A becomes 0xEA, while
  // 0x41 becomes 0x21. Masking with the inverted word drops bytes from 0x80 up, so UTF-8 text
  // passes. A borrow can also mark the byte above, but only when a lower byte really matched, so
  // the answer for the word holds.
  return (((x - kOnes * 0x20) & ~x) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHigh;
}

}  // namespace

void append_canonical_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Start of the text not yet copied; plain bytes are appended in one piece when an escape or the
  // end is reached.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Most text needs no escape: eight bytes at a time while none does.
    while (i + 8 <= text.size() && !escape_in_word(text.data() + i)) i += 8;
    // The eight-byte steps can land exactly on the end, where there is no byte left to read.
    if (i == text.size()) break;
    // Unsigned, because with a signed char the bytes from 0x80 up would be negative and be taken
    // for control characters.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text, run, std::string_view::npos);
  out += '"';
}

void append_canonical_double(std::string& out, double value) {
  if (std::isnan(value) || std::isinf(value)) {
    // JSON has no such numbers; nothing read from JSON holds one.
    out += "null";
    return;
  }
  // Tests the sign bit and not "less than zero", so negative zero is written as -0.0.
  if (std::signbit(value)) out += '-';
  value = std::fabs(value);
  if (value == 0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form, d[.ddd]e±x.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e_pos = s.find('e');
  std::string digits(1, s[0]);
  // Collects the digits without the point: 1.25e+01 gives 125 with exponent 1. With a single digit
  // there is no point, and the e stands at index 1.
  if (e_pos > 1) digits.append(s.substr(2, e_pos - 2));
  int exp = 0;
  const char* exp_first = s.data() + e_pos + 1;
  // from_chars does not accept a leading plus sign.
  if (*exp_first == '+') ++exp_first;
  std::from_chars(exp_first, s.data() + s.size(), exp);

  const int n = static_cast<int>(digits.size());
  if (exp >= 0 && exp <= 15) {
    // 100 has the digit 1 and exponent 2, so two zeros are added, giving 100.0. 12.5 has three
    // digits and exponent 1, so the point goes after the second.
    if (n <= exp + 1) {
      // Integral: every digit, zeros up to the point, then ".0".
      out += digits;
      out.append(static_cast<size_t>(exp + 1 - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<size_t>(exp + 1));
      out += '.';
      out.append(digits, static_cast<size_t>(exp + 1), std::string::npos);
    }
    return;
  }
  if (exp >= -5 && exp <= -1) {
    out += "0.";
    // 0.001 has exponent -3 and gets two zeros after the point.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  out += 'e';
  // Written from the number, so the plus sign and padding of to_chars are gone: 1e+16 becomes
  // 1e16.
  out += std::to_string(exp);
}

void append_canonical(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(value.get<int64_t>()); return;
    // Kept apart from the signed case so that values above the signed 64-bit maximum are not
    // changed.
    case Json::value_t::number_unsigned: out += std::to_string(value.get<uint64_t>()); return;
    case Json::value_t::number_float: append_canonical_double(out, value.get<double>()); return;
    case Json::value_t::string: append_canonical_string(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        append_canonical(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_canonical_string(out, key);
        out += ':';
        append_canonical(out, item);
      }
      out += '}';
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; return;
  }
}

std::string canonical_text(const Json& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

void append_canonical_texts(std::string& out, const std::vector<std::string>& values) {
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    append_canonical_string(out, values[i]);
  }
  out += ']';
}

// The caller must append exactly one value before adding the next member. Keys are neither sorted
// nor checked for repeats.
std::string& ObjectWriter::member(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  append_canonical_string(out_, key);
  out_ += ':';
  return out_;
}

ObjectWriter& ObjectWriter::text(std::string_view key, std::string_view value) {
  append_canonical_string(member(key), value);
  return *this;
}

ObjectWriter& ObjectWriter::number(std::string_view key, uint64_t value) {
  member(key) += std::to_string(value);
  return *this;
}

ObjectWriter& ObjectWriter::flag(std::string_view key, bool value) {
  member(key) += value ? "true" : "false";
  return *this;
}

ObjectWriter& ObjectWriter::value(std::string_view key, const Json& value) {
  append_canonical(member(key), value);
  return *this;
}

ObjectWriter& ObjectWriter::texts(std::string_view key, const std::vector<std::string>& values) {
  append_canonical_texts(member(key), values);
  return *this;
}

namespace {

// True for signed and unsigned integers alike, but not for doubles.
bool is_integer(const Json& v) { return v.is_number_integer(); }

}  // namespace

bool portable_equal(const Json& a, const Json& b) {
  if (is_integer(a) || is_integer(b)) {
    if (!is_integer(a) || !is_integer(b)) return false;
    const bool a_neg = a.is_number_unsigned() ? false : a.get<int64_t>() < 0;
    const bool b_neg = b.is_number_unsigned() ? false : b.get<int64_t>() < 0;
    // Without this test, -1 converted to unsigned would equal 18446744073709551615.
    if (a_neg != b_neg) return false;
    if (a_neg) return a.get<int64_t>() == b.get<int64_t>();
    const uint64_t av = a.is_number_unsigned() ? a.get<uint64_t>() : static_cast<uint64_t>(a.get<int64_t>());
    const uint64_t bv = b.is_number_unsigned() ? b.get<uint64_t>() : static_cast<uint64_t>(b.get<int64_t>());
    return av == bv;
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    // By value, so 0.0 equals -0.0 although their canonical texts differ.
    case Json::value_t::number_float: return a.get<double>() == b.get<double>();
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        // Calls itself because the library's own comparison would treat a nested 1 and 1.0 as
        // equal.
        if (!portable_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      auto ia = a.begin();
      auto ib = b.begin();
      for (; ia != a.end(); ++ia, ++ib) {
        // Both objects keep their keys in the same order, so walking them side by side is enough;
        // the sizes are already known to match.
        if (ia.key() != ib.key() || !portable_equal(ia.value(), ib.value())) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

}  // namespace kivo::sync
