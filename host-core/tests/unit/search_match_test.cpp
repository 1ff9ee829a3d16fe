// Matching by full lower case, match ranges in characters, excerpts and sentence excerpts, and
// the SQL function on a real connection.
#include <gtest/gtest.h>

#include <string>

#include "db_fixture.hpp"
#include "sessions/search_match.hpp"
#include "support/error.hpp"

namespace kivo::testing {
namespace {

using session_search::excerpt;
using session_search::match_range;
using session_search::MatchRange;
using session_search::sentence_excerpt;

const std::string kEll = "\u2026";

// A text of n characters where character i is a letter from a repeating alphabet.
std::string letters(size_t n, char base = 'a') {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(base + i % 26);
  return s;
}

TEST(SearchMatch, ContainsByFullLowerCaseNotByFolding) {
  struct Case {
    std::string text, needle;
    bool found;
  } cases[] = {
      {"Hello World", "WORLD", true},
      {"STRASSE", "straße", false},      // lower case is not case folding
      {"straße", "STRASSE", false},
      {"ÉCOLE ÅNGSTRÖM", "école", true},  // accented capitals lower-case to the needle
      // The last capital sigma becomes a final sigma, so only a needle with ς matches it.
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c3", false},
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2", true},
      {"\u212A", "k", true},                        // the Kelvin sign lower-cases to ASCII k
      {"anything", "", true},
      {"", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(session_search::contains(c.text, c.needle), c.found) << c.text << " / " << c.needle;
}

TEST(SearchMatch, SqlFunctionArgumentsAndTypes) {
  TempDatabase t;
  auto& conn = t.conn();
  auto value = [&](const std::string& sql) { return conn.query_i64(sql); };
  EXPECT_EQ(value("SELECT kivo_search_contains('Grüße aus KÖLN', 'köln')"), 1);
  EXPECT_EQ(value("SELECT kivo_search_contains(NULL, 'x')"), 0);
  EXPECT_EQ(value("SELECT kivo_search_contains(NULL, '')"), 1);
  EXPECT_EQ(value("SELECT kivo_search_contains('abc', '')"), 1);
  for (const char* bad : {"SELECT kivo_search_contains('abc', NULL)", "SELECT kivo_search_contains(5, 'a')",
                          "SELECT kivo_search_contains(X'6162', 'a')", "SELECT kivo_search_contains('a', 5)",
                          "SELECT kivo_search_contains(CAST(X'FF61' AS TEXT), 'a')"}) {
    EXPECT_THROW(value(bad), Error) << bad;
  }
  // The needle of a statement is lower-cased once and reused for every row.
  conn.exec_batch("CREATE TEMP TABLE t(x); INSERT INTO t VALUES ('One'), ('ONE'), ('two'), (NULL), ('bone')");
  auto st = conn.prepare("SELECT COUNT(*) FROM t WHERE kivo_search_contains(x, ?1)");
  st.bind(1, "ONE");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get_i64(0), 3);
  // ... and a new needle bound to the same statement is lower-cased anew.
  st.reset();
  st.bind(1, "TWO");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get_i64(0), 1);
}

TEST(SearchMatch, MatchRangeCountsCharactersOfTheTextItself) {
  EXPECT_EQ(match_range("say HELLO there", "hello"), (MatchRange{4, 9}));
  EXPECT_EQ(match_range("say hello", "  hello\t"), (MatchRange{4, 9}));  // the query is trimmed
  EXPECT_EQ(match_range("éé hello", "HELLO"), (MatchRange{3, 8}));      // characters, not bytes
  // The capital dotted I lower-cases to two characters; a small i matches the whole of it.
  EXPECT_EQ(match_range("\u0130stanbul", "i"), (MatchRange{0, 1}));
  EXPECT_EQ(match_range("\u0130stanbul", "stan"), (MatchRange{1, 5}));
  EXPECT_EQ(match_range("abc", "   "), std::nullopt);
  EXPECT_EQ(match_range("abc", "abd"), std::nullopt);
}

TEST(SearchMatch, ExcerptWindows) {
  // A 500-character text whose match covers characters 300 to 303.
  std::string text = std::string(300, 'x') + "NEEDLE" + std::string(194, 'y');
  text.replace(300, 6, "abc");
  text.insert(303, "xxx");
  ASSERT_EQ(text.size(), 500u);
  ASSERT_EQ(match_range(text, "abc"), (MatchRange{300, 303}));
  EXPECT_EQ(excerpt(text, "abc", 180), kEll + text.substr(240, 180) + kEll);

  // A match near the start: no leading mark; a short text comes back whole and unmarked.
  const std::string long_text = letters(10) + "MATCH" + std::string(300, '-');
  EXPECT_EQ(excerpt(long_text, "match", 180), long_text.substr(0, 180) + kEll);
  EXPECT_EQ(excerpt("short text with match", "match", 180), "short text with match");

  // A match longer than max minus lead is shown whole.
  const std::string big = std::string(100, '.') + std::string(200, 'M') + std::string(100, '.');
  EXPECT_EQ(excerpt(big, std::string(200, 'm'), 180), kEll + big.substr(40, 260) + kEll);

  // No match, or a blank query: the beginning of the text.
  EXPECT_EQ(excerpt(std::string(200, 'z'), "   ", 180), std::string(180, 'z') + kEll);
  EXPECT_EQ(excerpt(std::string(200, 'z'), "nope", 180), std::string(180, 'z') + kEll);
  // Cut by characters: multi-byte characters are never split.
  EXPECT_EQ(excerpt(std::string(5, 'a') + "ééééé", "", 7), "aaaaaéé" + kEll);
}

TEST(SearchMatch, SentenceExcerpts) {
  struct Case {
    std::string text, query, expected;
  } cases[] = {
      {"First one. The second has the needle! Third here.", "needle", "The second has the needle!"},
      {"Pi is 3.14 and the needle is here. Next.", "needle", "Pi is 3.14 and the needle is here."},
      {"He said \"the needle.\" Then left.", "needle", "He said \"the needle.\""},
      {"Ends here. Starts there", "here. Starts", "Ends here. Starts there"},
      {"Line one\nline two has needle\nline three", "needle", "line two has needle"},
      {"no terminator at all needle in it", "needle", "no terminator at all needle in it"},
      {"Why?! Because needle.) More", "needle", "Because needle.)"},
      {"第一句。第二句有针。第三句", "针", "第二句有针。"},
      {"e.g. the needle", "needle", "the needle"},  // a full stop before a blank ends a sentence
      {"nothing matches. here", "zzz", "nothing matches. here"},
  };
  for (const auto& c : cases) EXPECT_EQ(sentence_excerpt(c.text, c.query, 180), c.expected) << c.text;

  // A sentence longer than max is cut again around the match, with a lead of max / 3.
  const std::string sentence = std::string(200, 'a') + " needle " + std::string(200, 'b') + ".";
  const std::string got = sentence_excerpt("Short. " + sentence + " Tail.", "needle", 180);
  EXPECT_EQ(got, kEll + sentence.substr(141, 180) + kEll);
}

}  // namespace
}  // namespace kivo::testing
