// Plugin version texts: the grammar, the order and the host check, as tables.
#include <gtest/gtest.h>

#include "market/versions.hpp"

namespace kivo::market {
namespace {

// The accepted rows fix the grammar: one to three numbers, an optional lowercase v directly before
// them, and outer whitespace that may include U+00A0 and U+3000. Leading zeros are read by value,
// so "01.002.3" gives 1, 2, 3.
TEST(PluginVersionGrammar, ReadsAndRefuses) {
  struct Case {
    std::string_view text;
    std::vector<uint64_t> numbers;  // empty: not a version
    // Identifiers after the first hyphen, split at dots, without anything from a plus sign on:
    // "1.0.0-a+b.c" gives just "a", and "1.2.3-rc-1" keeps "rc-1" whole.
    std::vector<std::string_view> pre;
  };
  // The two 20-digit rows sit on either side of the 64-bit limit: UINT64_MAX is read, and one more
  // makes the whole text a non-version instead of wrapping to 0.
  const std::vector<Case> cases{
      {" v1.2.3 ", {1, 2, 3}, {}},
      {"\u00a01.2\u3000", {1, 2}, {}},
      {"7", {7}, {}},
      {"01.002.3", {1, 2, 3}, {}},
      {"1.2.3-", {1, 2, 3}, {}},
      {"1.2.3-rc-1", {1, 2, 3}, {"rc-1"}},
      {"1.2.3-rc.1+build.5", {1, 2, 3}, {"rc", "1"}},
      {"1.2.3+build-x.y", {1, 2, 3}, {}},
      {"1.0.0-a+b.c", {1, 0, 0}, {"a"}},
      {"18446744073709551615", {UINT64_MAX}, {}},
      {"V1.2.3", {}, {}},
      {"v 1.2.3", {}, {}},
      {"vv1", {}, {}},
      {"1.2.3.4", {}, {}},
      {"1..2", {}, {}},
      {"", {}, {}},
      {"v", {}, {}},
      {"1.2.x", {}, {}},
      {"+1", {}, {}},
      {"-1", {}, {}},
      {"1.2.3-a..b", {}, {}},
      {"1.2.3-.a", {}, {}},
      {"1.2.3-a.", {}, {}},
      {"18446744073709551616", {}, {}},
      {"1. 2", {}, {}},
      {">=0.2.0", {}, {}},
  };
  for (const auto& c : cases) {
    const auto p = ParsedPluginVersion::parse(c.text);
    if (c.numbers.empty()) {
      EXPECT_FALSE(p.has_value()) << "'" << c.text << "'";
      continue;
    }
    // Fatal on purpose, because the lines below dereference p.
    ASSERT_TRUE(p.has_value()) << "'" << c.text << "'";
    EXPECT_EQ(p->numbers, c.numbers) << c.text;
    EXPECT_EQ(p->pre, c.pre) << c.text;
  }
}

TEST(PluginVersionOrder, AscendingChainAndEqualities) {
  // Strictly ascending, so a new text must go at its exact place. Texts that are not versions come
  // before every version here, and numbers compare by value: 0.9.9 is below 0.10.0, and beta.2
  // below beta.11.
  const std::vector<std::string_view> chain{
      "",  "ab", "abc", "abd", "latest", "0.0.1", "0.9.9", "0.10.0", "1.0.0-alpha", "1.0.0-alpha.1",
      "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.9", "1.10",
      "2.0.0"};
  for (size_t i = 0; i < chain.size(); ++i)
    for (size_t j = 0; j < chain.size(); ++j) {
      // The positions give the expected order. "0.9.9" at 6 against "0.10.0" at 7 wants less, the
      // swapped pair wants greater, and a text against itself wants equal.
      const auto want = i <=> j;
      EXPECT_EQ(compare_plugin_versions(chain[i], chain[j]), want) << chain[i] << " vs " << chain[j];
    }
  // Missing numbers count as zero, build text is ignored, and a numeric identifier compares by
  // value, so 01 equals 1.
  const std::vector<std::pair<std::string_view, std::string_view>> equal{
      {"1", "1.0"}, {"1.0", "1.0.0"}, {"2.0", "2.0.0"}, {"v1.2.3+abc", "1.2.3"}, {"1.2.3-", "1.2.3"},
      {"1.0.0-01", "1.0.0-1"}, {" 1.0.0 ", "1.0.0"}};
  for (const auto& [a, b] : equal) {
    EXPECT_EQ(compare_plugin_versions(a, b), std::strong_ordering::equal) << a << " vs " << b;
    EXPECT_EQ(compare_plugin_versions(b, a), std::strong_ordering::equal) << b << " vs " << a;
  }
  // Twenty nines do not fit 64 bits: a non-numeric identifier, above every numeric one.
  EXPECT_EQ(compare_plugin_versions("1.0.0-99999999999999999999", "1.0.0-5"), std::strong_ordering::greater);
  // Non-versions compare as they are, untrimmed.
  EXPECT_EQ(compare_plugin_versions(" x", "x"), std::strong_ordering::less);
  // As plain text "V1" would sort above "1.0.0"; it is less because an uppercase V makes it a
  // non-version.
  EXPECT_EQ(compare_plugin_versions("V1", "1.0.0"), std::strong_ordering::less);
}

// The host is 0.25.2. A minimum is a version or ">=" and a version; any other text sets no limit.
TEST(PluginVersionHost, MinimumHostVersions) {
  struct Case {
    std::optional<std::string> min;
    bool supported;
  };
  // A short minimum is filled with zeros, so "0.25" means 0.25.0 and is met. "0.25.2-beta" comes
  // before the 0.25.2 release and is met too, while ">=0.26-rc.1" is already above the host.
  const std::vector<Case> cases{
      // Versions.
      {std::nullopt, true}, {"", true}, {"   ", true}, {"0.25.2", true}, {"0.25", true}, {"v0.25.1", true},
      {"0.25.2-beta", true}, {" 0.25.2 ", true}, {"0.25.3", false}, {"0.26", false}, {"1.0.0-rc.1", false},
      {" v1 ", false},
      // ">=" names the minimum, with or without spaces.
      {">=0.2.0", true}, {" >= 0.2.0 ", true}, {">=0.25.2", true}, {">=v0.25.1+build", true},
      {">=9.0.0", false}, {">= 9.0.0", false}, {"  >=0.30.0", false}, {">=0.25.3", false}, {">=0.26-rc.1", false},
      {">=\t1\u3000", false},
      // Unreadable: no limit.
      {">=", true}, {">=  ", true}, {"0.2.x", true}, {">=9.x", true}, {">9.0.0", true}, {"=>9.0.0", true},
      {"> =9.0.0", true}, {">==9.0.0", true}, {">=>=9.0.0", true}, {"<=0.1.0", true}, {"^9.0.0", true},
      {"~9.0.0", true}, {">=9.0.0 <10.0.0", true}, {">=9.0.0,<10", true}, {"9.0.0 - 10.0.0", true},
      {"\u22659.0.0", true},
  };
  for (const auto& c : cases) {
    MarketVersion v;
    v.min_kivo_desktop = c.min;
    EXPECT_EQ(host_supports_version(v), c.supported) << (c.min ? *c.min : "<none>");
  }
  // What a refusal names as the minimum.
  EXPECT_EQ(named_min_version(" >= 9.0.0 "), "9.0.0");
  // The name is trimmed but not rewritten: the v stays.
  EXPECT_EQ(named_min_version(" v1 "), "v1");
  EXPECT_EQ(named_min_version(">=9.x"), std::nullopt);
  EXPECT_EQ(named_min_version(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace kivo::market
