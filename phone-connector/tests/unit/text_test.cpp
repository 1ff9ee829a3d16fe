/*
 * Checks the text helpers on fixed inputs: counting, trimming, folding, escaping, cutting,
 * durations and hex. One rule runs through the UTF-8 cases: a byte that belongs to no valid
 * sequence stands for itself, and is neither joined with its neighbours nor read as the code point
 * of the same number.
 */
#include <gtest/gtest.h>

#include "support/text.hpp"

namespace kivo::phone::text {
namespace {

using namespace std::chrono_literals;

TEST(Text, InvalidBytesCountOneEach) {
  struct Case {
    std::string in;
    size_t runes;
  } cases[] = {
      {"abc", 3},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", 2},   // two CJK characters
      {"\xF0\x9F\x98\x80", 1},           // one emoji
      {"\xE2\x82", 2},                   // a cut three-byte sequence: two bad bytes
      {"\xC0\xAF", 2},                   // an overlong form
      {"\xED\xA0\x80", 3},               // an encoded surrogate
      {"a\xFFz", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(rune_count(c.in), c.runes) << c.in;
}

TEST(Text, TrimSpaceUsesUnicodeWhiteSpaceButNeverABadByte) {
  EXPECT_EQ(trim_space(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(trim_space("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic space, no-break space
  EXPECT_EQ(trim_space("\x85x\xA0"), "\x85x\xA0");      // lone bytes, not U+0085 or U+00A0
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \u2028 "));
  EXPECT_FALSE(is_blank("\xFF"));
}

TEST(Text, FoldingComparesLettersOfSeveralScripts) {
  EXPECT_TRUE(equal_fold("Owner-ABC", "owner-abc"));
  EXPECT_TRUE(equal_fold("\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"));              // ÉTÉ
  EXPECT_TRUE(equal_fold("\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\xBF\xD0\xA0\xD0\x98"));  // При / пРИ
  // Long s takes two bytes and "S" takes one, so strings of different byte lengths can still be
  // equal.
  EXPECT_TRUE(equal_fold("\xC5\xBF", "S"));                                        // long s
  EXPECT_TRUE(equal_fold("\xE2\x84\xAA", "k"));                                    // Kelvin sign
  EXPECT_FALSE(equal_fold("abc", "abd"));
  EXPECT_FALSE(equal_fold("abc", "ab"));
  // Two different bad bytes stay different, although both would turn into the same U+FFFD if they
  // were repaired first.
  EXPECT_FALSE(equal_fold("\xFF", "\xFE"));
}

TEST(Text, QueryEscapeAndCuts) {
  // A space becomes a plus, so a real plus has to become %2B.
  EXPECT_EQ(query_escape("a b/c+d=é~-_."), "a+b%2Fc%2Bd%3D%C3%A9~-_.");
  // The ellipsis comes on top of the four characters kept; a text that just fits stays unmarked.
  EXPECT_EQ(cut("abcdef", 4), "abcd…");
  EXPECT_EQ(cut("abcd", 4), "abcd");
  EXPECT_EQ(quote("a\"b\n\xFF"), "\"a\\\"b\\n\\xff\"");
}

TEST(Text, DurationsReadAsHoursMinutesSeconds) {
  // Units below the largest one are written even when they are zero, but leading ones are left
  // out, as in "5s".
  EXPECT_EQ(duration_text(86400s), "24h0m0s");
  EXPECT_EQ(duration_text(90s), "1m30s");
  EXPECT_EQ(duration_text(5s), "5s");
  EXPECT_EQ(duration_text(1500ms), "1.5s");
  EXPECT_EQ(duration_text(250ms), "250ms");
  EXPECT_EQ(duration_text(3661s), "1h1m1s");
}

TEST(Text, HexRoundTrip) {
  std::string out;
  EXPECT_TRUE(hex_decode("00ffAB", out));
  EXPECT_EQ(out, std::string("\x00\xff\xab", 3));
  EXPECT_EQ(hex_encode(out), "00ffab");
  // An odd number of digits is refused, and so is a character that is no hex digit.
  EXPECT_FALSE(hex_decode("abc", out));
  EXPECT_FALSE(hex_decode("zz", out));
}

}  // namespace
}  // namespace kivo::phone::text
