// The review diff: line splitting, the table walk and its tie rule, hunk grouping and headers,
// and the limits (side bytes, 4000 lines, the cell cap) on generated inputs.
#include "review/diff.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "host_client.hpp"
#include "test_files.hpp"

namespace kivo::review {
namespace {

namespace fs = std::filesystem;

// Both ends are included and each line ends in "\n": lines(1, 10) gives ten lines, "l1" to "l10",
// which the limit cases below count on.
std::string lines(int from, int to, std::string_view prefix = "l") { return testing::numbered_lines(from, to, prefix); }

// Reduces a diff to its header strings, so one comparison checks the number, order and ranges of
// the hunks.
std::vector<std::string> headers(const DiffSummary& d) {
  std::vector<std::string> out;
  for (const auto& h : d.hunks) out.push_back(h.header);
  return out;
}

TEST(ReviewDiff, HunksAndCounts) {
  struct Case {
    std::string name, before, after;
    std::vector<std::string> headers;
    uint64_t additions, deletions;
  };
  std::string ten = lines(1, 10);
  std::string ten_changed = ten;
  // The newline in the search text pins a whole line, and the length must equal that of the text
  // searched for. A miss would make replace throw std::out_of_range.
  ten_changed.replace(ten_changed.find("l5\n"), 3, "five\n");
  // Changes at lines 2 and 9 have six unchanged lines between them; at 2 and 10, seven.
  std::string six_apart = lines(1, 12), seven_apart = lines(1, 12);
  for (auto* s : {&six_apart, &seven_apart}) s->replace(s->find("l2\n"), 3, "two\n");
  six_apart.replace(six_apart.find("l9\n"), 3, "nine\n");
  seven_apart.replace(seven_apart.find("l10\n"), 4, "ten\n");
  const std::vector<Case> cases{
      {"identical", "a\nb\n", "a\nb\n", {}, 0, 0},
      {"line ends only", "a\r\nb\r\n", "a\nb", {}, 0, 0},
      {"created", "", "x\ny\nz\n", {"@@ -1,0 +1,3 @@"}, 3, 0},
      {"emptied", "x\ny\n", "", {"@@ -1,2 +1,0 @@"}, 0, 2},
      {"line 5 of 10", ten, ten_changed, {"@@ -2,7 +2,7 @@"}, 1, 1},
      {"six apart share a hunk", lines(1, 12), six_apart, {"@@ -1,12 +1,12 @@"}, 2, 2},
      {"seven apart split", lines(1, 12), seven_apart, {"@@ -1,5 +1,5 @@", "@@ -7,6 +7,6 @@"}, 2, 2},
      {"lone CR stays in the line", "a\rb\n", "a\nb\n", {"@@ -1,1 +1,2 @@"}, 2, 1},
  };
  for (const auto& c : cases) {
    const DiffSummary d = summarize_texts(c.before, c.after);
    EXPECT_EQ(headers(d), c.headers) << c.name;
    EXPECT_EQ(d.additions, c.additions) << c.name;
    EXPECT_EQ(d.deletions, c.deletions) << c.name;
    EXPECT_FALSE(d.binary || d.truncated) << c.name;
  }

  // The replaced line: context 2-4, del then add, context 6-8.
  const DiffSummary d = summarize_texts(ten, ten_changed);
  // Must be an ASSERT, since hunks[0] is read next.
  ASSERT_EQ(d.hunks.size(), 1u);
  std::vector<std::pair<DiffOp::Kind, std::string>> got;
  for (const auto& op : d.hunks[0].lines) got.emplace_back(op.kind, op.text);
  using K = DiffOp::Kind;
  EXPECT_EQ(got, (std::vector<std::pair<K, std::string>>{{K::Context, "l2"}, {K::Context, "l3"}, {K::Context, "l4"},
                                                         {K::Del, "l5"}, {K::Add, "five"}, {K::Context, "l6"},
                                                         {K::Context, "l7"}, {K::Context, "l8"}}));
  EXPECT_EQ(hunks_json(d.hunks)[0]["lines"][3], (Json{{"type", "del"}, {"text", "l5"}}));
  // A replaced stretch lists all its deletions first.
  auto ops = diff_ops(diff_lines("a\nb\n"), diff_lines("c\nd\n"));
  ASSERT_TRUE(ops);
  // The two texts share no line, so the order rests on the tie rule alone; a, c, b, d would be an
  // equally short edit.
  EXPECT_EQ(*ops, (std::vector<DiffOp>{{K::Del, "a"}, {K::Del, "b"}, {K::Add, "c"}, {K::Add, "d"}}));
}

TEST(ReviewDiff, BinaryAndLimits) {
  struct Case {
    std::string name, before, after;
    bool binary, truncated;
  };
  // The zero byte case passes its length because a plain literal would end at the zero. The last
  // two pairs share no lines and bracket the cell cap: 1413 x 1413 is 1,996,569 line pairs and
  // passes, 1414 x 1414 is 1,999,396 and does not.
  const std::vector<Case> cases{
      {"zero byte", "a\n", std::string("a\0b\n", 4), true, false},
      {"not UTF-8", "caf\xE9\n", "cafe\n", true, false},
      {"4000 lines against nothing", "", lines(1, 4000), false, false},
      {"4001 lines", lines(1, 4001), "x\n", false, true},
      {"1413 against 1413", lines(1, 1413, "a"), lines(1, 1413, "b"), false, false},
      {"1414 against 1414", lines(1, 1414, "a"), lines(1, 1414, "b"), false, true},
  };
  for (const auto& c : cases) {
    const DiffSummary d = summarize_texts(c.before, c.after);
    EXPECT_EQ(d.binary, c.binary) << c.name;
    EXPECT_EQ(d.truncated, c.truncated) << c.name;
    // A refused diff carries no partial counts or hunks.
    if (d.binary || d.truncated) {
      EXPECT_EQ(d.additions + d.deletions, 0u) << c.name;
      EXPECT_TRUE(d.hunks.empty()) << c.name;
    }
  }
  // The table checks only flags for these sizes; the counts show that the largest accepted inputs
  // are diffed in full.
  EXPECT_EQ(summarize_texts("", lines(1, 4000)).additions, 4000u);
  EXPECT_EQ(summarize_texts(lines(1, 1413, "a"), lines(1, 1413, "b")).deletions, 1413u);

  // The before copy on disk: one byte over the read limit, none at all, or a link in its place
  // stops the diff; so does an after side too large to be read.
  testing::TempDir dir;
  const auto before = dir.path() / "before";
  const std::optional<std::string> after = "small\n";
  // Exactly at the limit still passes; without a newline it is a single line, so the line limit
  // plays no part.
  testing::spit(before, std::string(kDiffSideBytes, 'x'));
  EXPECT_FALSE(summarize_change(true, true, before, true, after).truncated);
  testing::spit(dir.path() / "elsewhere", "small\n");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "link");
  // The target is short and equals the after text, so only the link itself can cause the
  // truncation.
  EXPECT_TRUE(summarize_change(true, true, dir.path() / "link", true, after).truncated);
  testing::spit(before, std::string(kDiffSideBytes + 1, 'x'));
  EXPECT_TRUE(summarize_change(true, true, before, true, after).truncated);
  // The file existed but has no copy, so its old text is unknown. The same missing path with a
  // false first flag, below, means a created file and diffs against nothing.
  EXPECT_TRUE(summarize_change(true, false, dir.path() / "missing", true, after).truncated);
  EXPECT_TRUE(summarize_change(false, false, dir.path() / "missing", true, std::nullopt).truncated);
  const DiffSummary added = summarize_change(false, false, dir.path() / "missing", true, after);
  EXPECT_EQ(headers(added), std::vector<std::string>{"@@ -1,0 +1,1 @@"});
  // An absent after side is a deletion here, whereas the same nullopt for an existing file
  // truncates above.
  EXPECT_EQ(summarize_change(true, true, dir.path() / "elsewhere", false, std::nullopt).deletions, 1u);
}

}  // namespace
}  // namespace kivo::review
