#include "support/unicode.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;
using kivo::unicode::char_count;
using kivo::unicode::prefix_chars;
using kivo::unicode::is_char_boundary;
using kivo::unicode::is_valid_utf8;
using kivo::unicode::utf8_floor_boundary;

TEST(UnicodeValid, AcceptsWellFormedText) {
  const std::string good[] = {
      "",
      "plain ascii that is longer than eight bytes",
      "\0nul is ascii"s,
      "\x7f",
      "\xC2\x80",              // U+0080, smallest two-byte
      "\xDF\xBF",              // U+07FF
      "\xE0\xA0\x80",          // U+0800, smallest three-byte
      "\xED\x9F\xBF",          // U+D7FF, just below the surrogates
      "\xEE\x80\x80",          // U+E000, just above
      "\xEF\xBF\xBF",          // U+FFFF
      "\xF0\x90\x80\x80",      // U+10000, smallest four-byte
      "\xF4\x8F\xBF\xBF",      // U+10FFFF, the largest
      "grüße, 日本語, 🎉 and more ascii after the multibyte part",
  };
  for (const auto& s : good) EXPECT_TRUE(is_valid_utf8(s)) << testing::PrintToString(s);
}

TEST(UnicodeValid, RejectsMalformedText) {
  const std::string bad[] = {
      "\x80",                  // lone continuation
      "\xBF",
      "\xC0\x80",              // overlong NUL
      "\xC1\xBF",              // overlong
      "\xE0\x9F\xBF",          // overlong three-byte
      "\xF0\x8F\xBF\xBF",      // overlong four-byte
      "\xED\xA0\x80",          // U+D800
      "\xED\xBF\xBF",          // U+DFFF
      "\xF4\x90\x80\x80",      // U+110000
      "\xF5\x80\x80\x80",
      "\xFF",
      "\xFE",
      "\xC2",                  // truncated
      "\xE2\x82",
      "\xF0\x9F\x8E",
      "\xC2\x41",              // continuation missing
      "\xE2\x41\x82",
      "\xF0\x9F\x41\x89",
  };
  for (const auto& s : bad) {
    EXPECT_FALSE(is_valid_utf8(s)) << testing::PrintToString(s);
    // The fault must be found wherever it sits, also after a run of ASCII the fast path skips.
    EXPECT_FALSE(is_valid_utf8("0123456789abcdefg" + s)) << testing::PrintToString(s);
    EXPECT_FALSE(is_valid_utf8(s + "0123456789abcdefg")) << testing::PrintToString(s);
  }
}

TEST(UnicodeBoundary, FindsCharacterBoundaries) {
  // "a" "é" (2 bytes) "€" (3 bytes) "🎉" (4 bytes) "b"
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\x89" "b";
  ASSERT_EQ(s.size(), 11u);
  const bool boundary[] = {true, true, false, true, false, false, true, false, false, false, true, true};
  const size_t floor[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 11};
  for (size_t pos = 0; pos <= s.size(); ++pos) {
    EXPECT_EQ(is_char_boundary(s, pos), boundary[pos]) << pos;
    EXPECT_EQ(utf8_floor_boundary(s, pos), floor[pos]) << pos;
  }
  EXPECT_FALSE(is_char_boundary(s, 12));
  EXPECT_EQ(utf8_floor_boundary(s, 100), s.size());
  EXPECT_TRUE(is_char_boundary("", 0));
  EXPECT_EQ(utf8_floor_boundary("", 5), 0u);
}

TEST(UnicodeCount, CountsAndCutsWholeCharacters) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\x89" "b";  // a é € 🎉 b
  EXPECT_EQ(char_count(s), 5u);
  EXPECT_EQ(char_count(""), 0u);
  const size_t bytes[] = {0, 1, 3, 6, 10, 11, 11};
  for (size_t n = 0; n <= 6; ++n) EXPECT_EQ(prefix_chars(s, n), s.substr(0, bytes[n])) << n;
}

}  // namespace
