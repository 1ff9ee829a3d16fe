// The text layer of line-tagged edits: normalisation and its way back, tags, the binary
// sniff, section headers and the markup Write strips.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tools/hashline/tag.hpp"

namespace kivo::tools::hashline {
namespace {

TEST(HashlineTag, TagsOfKnownTexts) {
  struct Case {
    std::string text;
    std::string tag;
  };
  const std::vector<Case> cases{{"", "B855"},          {"abc", "15AD"},          {"abc  ", "15AD"},
                                {"abc\n", "18CB"},     {"abc \t\r\n", "18CB"},   {"abc\n\n", "C25F"}};
  for (const auto& c : cases) EXPECT_EQ(tag_of_lf_text(c.text), c.tag) << "[" << c.text << "]";
  // Leading blanks and other white space count.
  EXPECT_NE(tag_of_lf_text(" abc"), "15AD");
  EXPECT_NE(tag_of_lf_text("abc\v"), "15AD");
}

TEST(HashlineTag, NormalizeStylesAndTheWayBack) {
  struct Case {
    std::string bytes;
    std::string text;
    bool crlf;
    bool bom;
  };
  const std::vector<Case> cases{
      {"a\r\nb\r\nc\n", "a\nb\nc\n", true, false},     // CRLF wins 2 to 1
      {"a\r\nb\r\nc\nd\n", "a\nb\nc\nd\n", false, false},  // a tie is LF
      {"a\rb", "a\nb", false, false},                  // old Mac breaks: no CRLF
      {"\xEF\xBB\xBFx\r\n", "x\n", true, true},
      {"\xEF\xBBx", "\xEF\xBF\xBDx", false, false},    // a cut mark: lossy, no mark
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b", false, false},
      {"", "", false, false},
      {"\xEF\xBB\xBF", "", false, true},
      {"\xEF\xBB\xBFplain\nlf\n", "plain\nlf\n", false, true},
      {"\r\r\n\r", "\n\n\n", true, false},
  };
  for (const auto& c : cases) {
    // The reader that takes the bytes over answers the same as the one that copies them.
    for (const NormalizedFile& n : {normalize_file(c.bytes), normalize_owned_file(c.bytes)}) {
      EXPECT_EQ(n.text, c.text);
      EXPECT_EQ(n.crlf, c.crlf) << c.text;
      EXPECT_EQ(n.bom, c.bom) << c.text;
    }
  }
  EXPECT_EQ(tag_of_lf_text(normalize_file("a\xFF").text), tag_of_lf_text("a\xEF\xBF\xBD"));
  EXPECT_EQ(encode_bytes("a\nb\n", true, true), "\xEF\xBB\xBF" "a\r\nb\r\n");
  EXPECT_EQ(encode_bytes("a\nb", true, false), "a\r\nb");
  EXPECT_EQ(encode_bytes("", false, true), "\xEF\xBB\xBF");
  EXPECT_EQ(encode_bytes("a\nb\n", false, false), "a\nb\n");
  // CRLF and BOM files come back byte for byte.
  for (const std::string& bytes : {std::string("\xEF\xBB\xBF" "one\r\ntwo\r\n"), std::string("x\r\ny"), std::string("p\nq\n")}) {
    const NormalizedFile n = normalize_file(bytes);
    EXPECT_EQ(encode_bytes(n.text, n.crlf, n.bom), bytes);
  }
}

TEST(HashlineTag, SplitAndJoinLines) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_lines(""), V{});
  EXPECT_EQ(split_lines("\n"), V{""});
  EXPECT_EQ(split_lines("a\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(split_lines("a\nb"), (V{"a", "b"}));
  EXPECT_EQ(split_lines("a\n\n"), (V{"a", ""}));
  EXPECT_EQ(count_lines("a\n\n"), 2u);
  EXPECT_EQ(count_lines(""), 0u);
  EXPECT_EQ(join_lines({}, false), "");
  EXPECT_EQ(join_lines({}, true), "\n");
  EXPECT_EQ(join_lines({"a", "b"}, true), "a\nb\n");
  EXPECT_EQ(join_lines({"a", "b"}, false), "a\nb");
}

TEST(HashlineTag, BinarySniff) {
  std::string late_nul(5000, 'a');
  late_nul[4500] = '\0';
  EXPECT_FALSE(looks_binary_bytes(late_nul));
  std::string early_nul(100, 'a');
  early_nul[99] = '\0';
  EXPECT_TRUE(looks_binary_bytes(early_nul));
  auto with_controls = [](size_t n) {
    std::string s(4096, 'a');
    for (size_t i = 0; i < n; ++i) s[i] = '\x01';
    return s;
  };
  EXPECT_TRUE(looks_binary_bytes(with_controls(1229)));   // 12290 > 12288
  EXPECT_FALSE(looks_binary_bytes(with_controls(1228)));
  EXPECT_FALSE(looks_binary_bytes(std::string(4096, '\t') + "\n\r\f\v"));
  EXPECT_FALSE(looks_binary_bytes(std::string(100, '\x7f') + std::string(100, '\x80')));
  EXPECT_FALSE(looks_binary_bytes(""));
}

// The sniff counts many bytes at once; it must agree with the rule read a byte at a time, at
// every length around its block size and the 4096-byte window, near the 30 % threshold.
TEST(HashlineTag, BinarySniffAgreesWithTheByteRule) {
  auto by_rule = [](std::string_view bytes) {
    const size_t n = std::min<size_t>(bytes.size(), 4096);
    size_t control = 0;
    for (size_t i = 0; i < n; ++i) {
      const auto b = static_cast<unsigned char>(bytes[i]);
      if (b == 0) return true;
      control += b < 0x09 || (b >= 0x0E && b <= 0x1F);
    }
    return 10 * control > 3 * n;
  };
  std::mt19937 rng(7);
  const std::vector<size_t> lengths{1, 15, 16, 17, 31, 255, 4079, 4095, 4096, 4097, 4111, 5000};
  size_t binary = 0;
  for (int round = 0; round < 400; ++round) {
    const size_t len = lengths[round % lengths.size()];
    // Control bytes at a rate around the threshold, every byte value possible, NUL rare.
    const unsigned rate = 20 + rng() % 20;
    std::string s(len, 'a');
    for (char& c : s) {
      const unsigned pick = rng() % 100;
      c = static_cast<char>(pick < rate ? 1 + rng() % 31 : 32 + rng() % 224);
      if (rng() % 20000 == 0) c = '\0';
    }
    const bool expected = by_rule(s);
    binary += expected;
    ASSERT_EQ(looks_binary_bytes(s), expected) << "round " << round << ", length " << len;
  }
  EXPECT_GT(binary, 40u);  // both sides of the threshold were tried
  EXPECT_LT(binary, 360u);
}

TEST(HashlineTag, SectionHeaders) {
  struct Case {
    std::string line;
    bool ok;
    std::string path;
    std::string tag;
  };
  const std::vector<Case> cases{
      {"[a#b#12ef]", true, "a#b", "12ef"}, {"[#ABCD]", true, "", "ABCD"},   {"[x#ABCD]\r\n", true, "x", "ABCD"},
      {" [x#ABCD]", false, "", ""},        {"[x#ABC]", false, "", ""},      {"[x#ABCDE]", false, "", ""},
      {"[x#ABCG]", false, "", ""},         {"[xABCD]", false, "", ""},      {"[x#ABCD] ", false, "", ""},
      {"", false, "", ""},                 {"]", false, "", ""},
  };
  for (const auto& c : cases) {
    auto h = parse_section_header(c.line);
    ASSERT_EQ(h.has_value(), c.ok) << c.line;
    if (h) {
      EXPECT_EQ(h->path, c.path);
      EXPECT_EQ(h->tag, c.tag);
    }
  }
  EXPECT_EQ(section_header("src/main.rs", "4F1C"), "[src/main.rs#4F1C]");
}

TEST(HashlineTag, WriteMarkupIsStrippedOnlyUnderAHeader) {
  EXPECT_EQ(strip_write_markup("[f#0A1B]\n1:alpha\n2: beta\n10:\nplain\n:x\n"), "alpha\n beta\n\nplain\n:x\n");
  EXPECT_EQ(strip_write_markup("[f#0A1B]\n"), "\n");
  EXPECT_EQ(strip_write_markup("[f#0A1B]"), "");
  EXPECT_EQ(strip_write_markup("1:alpha\n2:beta"), "1:alpha\n2:beta");
  EXPECT_EQ(strip_write_markup("[f#0A1B]\r\n1:a\r\n"), "a\r\n");
  EXPECT_EQ(strip_write_markup(""), "");
}

}  // namespace
}  // namespace kivo::tools::hashline
