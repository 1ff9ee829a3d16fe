// Strict base64 and the lossy UTF-8 repair.
#include <gtest/gtest.h>

#include "support/base64.hpp"
#include "support/unicode.hpp"

namespace kivo {
namespace {

using namespace std::string_literals;

TEST(Base64, EncodesPaddedAndDecodesOnlyCanonicalText) {
  const std::pair<std::string, std::string> known[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"\x00\xff\xfe"s, "AP/+"}, {"\xfb\xef", "++8="},
  };
  for (const auto& [bytes, text] : known) {
    EXPECT_EQ(base64::encode(bytes), text);
    EXPECT_EQ(base64::decode(text), bytes) << text;
  }
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "====", "Zg==Zg==", "Zm-v", "Zm_v", " Zm9v", "Zm9v\n"}) {
    EXPECT_FALSE(base64::decode(bad)) << bad;
  }
}

TEST(Utf8Repair, ReplacesEachMaximalBadSubpart) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain \u00e9\U0001F600", "plain \u00e9\U0001F600"},
      {"a\xffz", "a\uFFFDz"},
      {"\xe2\x82z", "\uFFFDz"},            // truncated three-byte sequence: one replacement
      {"\xc0\xaf", "\uFFFD\uFFFD"},        // overlong lead: each byte on its own
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xf0\x9f\x98", "\uFFFD"},
      {"x\xf0\x9f", "x\uFFFD"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(unicode::to_valid_utf8(in), out);
    EXPECT_TRUE(unicode::is_valid_utf8(unicode::to_valid_utf8(in)));
  }
}

}  // namespace
}  // namespace kivo
