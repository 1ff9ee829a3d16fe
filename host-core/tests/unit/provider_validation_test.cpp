// Which provider headers, thinking levels and aliases may be stored, with the exact refusals.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "error_text.hpp"
#include "providers/validation.hpp"
#include "support/error.hpp"

namespace kivo::providers {
namespace {

// The error text of a strict check, or "" when it passed.
std::string strict_error(const HeaderMap& headers) {
  // The returned map is discarded; what counts is whether normalize_headers_input throws, and with
  // which text.
  return testing::error_of([&] { normalize_headers_input(headers); });
}

TEST(ProviderHeaders, StrictRefusalsNameTheFault) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string name;
    std::string value;
    std::string error;
  };
  // The two length cases sit one past the limits of 256 and 4096 that WhatPasses accepts. Reserved
  // names match regardless of letter case but are quoted as typed. The NUL case passes an explicit
  // length of 3 because the literal would otherwise end at its first zero byte.
  const Case cases[] = {
      {"", "x", "HEADERS_INVALID: header name is required"},
      {std::string(257, 'a'), "x", "HEADERS_INVALID: header name is too long"},
      {"X-Big", std::string(4097, 'v'), "HEADERS_INVALID: header value is too long"},
      {"X-A", "a\nb", "HEADERS_INVALID: must not contain CR or LF"},
      {"X-A", "a\rb", "HEADERS_INVALID: must not contain CR or LF"},
      {"X_Trace", "x", "HEADERS_INVALID: header name \"X_Trace\" is not allowed"},
      {"X.Trace", "x", "HEADERS_INVALID: header name \"X.Trace\" is not allowed"},
      {"X Trace", "x", "HEADERS_INVALID: header name \"X Trace\" is not allowed"},
      {"-Trace", "x", "HEADERS_INVALID: header name \"-Trace\" is not allowed"},
      {"Authorization", "x", "HEADERS_INVALID: header \"Authorization\" is reserved"},
      {"HOST", "x", "HEADERS_INVALID: header \"HOST\" is reserved"},
      {"X-Api-Key", "x", "HEADERS_INVALID: header \"X-Api-Key\" is reserved"},
      {"Proxy-Authorization", "x", "HEADERS_INVALID: header \"Proxy-Authorization\" is reserved"},
      {"X-A", std::string("a\0b", 3),
       "HEADERS_INVALID: header \"X-A\" value has U+0000 at character index 1; header values must be printable "
       "Latin-1"},
      {"X-A", "ab\x7f",
       "HEADERS_INVALID: header \"X-A\" value has U+007F at character index 2; header values must be printable "
       "Latin-1"},
      // The index counts characters, not bytes: é is two bytes but one character.
      {"X-A", "\xC3\xA9" + euro,
       "HEADERS_INVALID: header \"X-A\" value has " + euro +
           " (U+20AC) at character index 1; header values must be printable Latin-1"},
      {"X-A", "\xF0\x9F\x94\x91",
       "HEADERS_INVALID: header \"X-A\" value has \xF0\x9F\x94\x91 (U+1F511) at character index 0; header values "
       "must be printable Latin-1"},
  };
  for (const auto& c : cases) {
    // The failure message shows at most 40 characters of the name, so the 257-character one does
    // not flood it.
    EXPECT_EQ(strict_error({{c.name, c.value}}), c.error) << c.name.substr(0, 40);
    // Dropped without a word by the lenient reading.
    EXPECT_TRUE(storable_headers({{c.name, c.value}}).empty()) << c.name.substr(0, 40);
  }
}

TEST(ProviderHeaders, WhatPasses) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string name;
    std::string value;
    HeaderMap stored;
  };
  // A blank value drops the header, and so does a pair whose name and value are both blank; an
  // empty name with a real value is an error in the test above. A byte order mark is trimmed from
  // both ends like a space.
  const Case cases[] = {
      {"X-Request-1", "v", {{"X-Request-1", "v"}}},
      {"User-Agent", "kivo/1", {{"User-Agent", "kivo/1"}}},
      {std::string(256, 'a'), "x", {{std::string(256, 'a'), "x"}}},
      {"X-Big", std::string(4096, 'v'), {{"X-Big", std::string(4096, 'v')}}},
      {"X-Tab", "a\tb", {{"X-Tab", "a\tb"}}},
      {"X-Latin", "caf\xC3\xA9", {{"X-Latin", "caf\xC3\xA9"}}},
      // Full-width forms fold to ASCII; a lone ideographic space trims to nothing.
      {"X-Wide", "\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3", {{"X-Wide", "ABC"}}},
      {"X-Blank", "\xE3\x80\x80", {}},
      {"  ", "  ", {}},
      {bom + " X-Bom " + bom, bom + " v " + bom, {{"X-Bom", "v"}}},
  };
  for (const auto& c : cases) {
    // On acceptable input the strict and the lenient reading must give the same map.
    EXPECT_EQ(normalize_headers_input({{c.name, c.value}}), c.stored) << c.name.substr(0, 40);
    EXPECT_EQ(storable_headers({{c.name, c.value}}), c.stored) << c.name.substr(0, 40);
  }
  // A value of 4096 bytes after folding passes although the typed form was longer.
  std::string wide;
  // Three bytes per letter make 12288 bytes typed, which fold to 4096, so the length limit applies
  // after folding.
  for (int i = 0; i < 4096; ++i) wide += "\xEF\xBC\xA1";
  EXPECT_EQ(normalize_headers_input({{"X-W", wide}}).at("X-W"), std::string(4096, 'A'));
}

TEST(ProviderHeaders, DuplicatesAndCount) {
  // The two names differ as map keys, so the map holds both. Uppercase sorts first in byte order,
  // so "x-trace" comes second: it is the one refused here and the one the lenient reading keeps.
  EXPECT_EQ(strict_error({{"X-Trace", "1"}, {"x-trace", "2"}}), "HEADERS_INVALID: duplicate header \"x-trace\"");
  EXPECT_EQ(storable_headers({{"X-Trace", "1"}, {"x-trace", "2"}}), (HeaderMap{{"x-trace", "2"}}));

  HeaderMap many;
  // Zero padding makes name order match number order: of X-H00 to X-H32 the last is the one
  // dropped.
  for (int i = 0; i < 33; ++i) many[fmt::format("X-H{:02}", i)] = "v";
  EXPECT_EQ(strict_error(many), "HEADERS_INVALID: at most 32 headers");
  HeaderMap kept = storable_headers(many);
  ASSERT_EQ(kept.size(), 32u);
  EXPECT_EQ(kept.begin()->first, "X-H00");
  EXPECT_EQ(kept.rbegin()->first, "X-H31");
  // The 32 kept are those whose lower-cased names sort first, whatever case they were typed in.
  many.erase("X-H00");
  // The count is still 33. In plain byte order lowercase "a" sorts after "X", and a-first would be
  // the one cut; compared in lower case it comes first and stays.
  many["a-first"] = "v";
  EXPECT_TRUE(storable_headers(many).contains("a-first"));
  // A fault in one header wins over the count.
  for (int i = 0; i < 40; ++i) many[fmt::format("X-M{:02}", i)] = "v";
  many["Cookie"] = "c";
  // The map holds 74 headers by now, far past 32, yet the reserved name is what gets reported.
  EXPECT_EQ(strict_error(many), "HEADERS_INVALID: header \"Cookie\" is reserved");
}

TEST(ProviderText, FoldFullwidth) {
  // Both ends of the folded range: U+FF01 to U+FF5E shift down by 0xFEE0 onto "!" to "~", and
  // U+3000 becomes a plain space.
  EXPECT_EQ(fold_fullwidth("\xEF\xBC\x81\xEF\xBD\x9E\xE3\x80\x80x"), "!~ x");  // U+FF01, U+FF5E, U+3000
  EXPECT_EQ(fold_fullwidth("\xEF\xBD\x9F"), "\xEF\xBD\x9F");                   // U+FF5F stays
  EXPECT_EQ(fold_fullwidth("sk-\xEF\xBC\x91\xEF\xBC\x92"), "sk-12");
  EXPECT_TRUE(is_header_trim(0xFEFF));
  EXPECT_TRUE(is_header_trim(0x3000));
  EXPECT_FALSE(is_header_trim('a'));
}

TEST(ProviderText, ThinkingLevels) {
  // Levels are trimmed, then matched with case, so " high" counts and "HIGH" does not; repeats
  // collapse onto the first.
  EXPECT_EQ(normalize_thinking_levels({" high", "high", "HIGH", "turbo", "off"}),
            (std::vector<std::string>{"high", "off"}));
  // Input order is kept; the levels are not ranked.
  EXPECT_EQ(normalize_thinking_levels({"ultra", "none", "minimal", "xhigh", "max", "low", "medium"}),
            (std::vector<std::string>{"ultra", "none", "minimal", "xhigh", "max", "low", "medium"}));
  EXPECT_TRUE(normalize_thinking_levels({"High", ""}).empty());
}

TEST(ProviderText, AliasLimitCountsCharacters) {
  auto alias_error = [](std::string alias) {
    ModelBinding b;
    // The padded id appears in the refusal as "m1", trimmed.
    b.id = " m1 ";
    b.alias = std::move(alias);
    return testing::error_of([&] { validate_model_aliases({b}); });
  };
  EXPECT_EQ(alias_error(std::string(60, 'a')), testing::kNoError);
  // 64 characters typed but 60 after trimming, so the outer spaces do not count towards the limit.
  EXPECT_EQ(alias_error("  " + std::string(60, 'a') + "  "), testing::kNoError);
  EXPECT_EQ(alias_error(std::string(61, 'a')), "MODEL_ALIAS_TOO_LONG: alias for model \"m1\" exceeds 60 characters");
  std::string accented;
  for (int i = 0; i < 60; ++i) accented += "\xC3\xA9";  // 120 bytes, 60 characters
  EXPECT_EQ(alias_error(accented), testing::kNoError);
  EXPECT_NE(alias_error(accented + "x"), testing::kNoError);
}

}  // namespace
}  // namespace kivo::providers
