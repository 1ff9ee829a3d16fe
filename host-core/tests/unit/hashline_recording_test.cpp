// Read windows and what the tools record of them; Grep's file tags.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "host_client.hpp"
#include "test_files.hpp"
#include "tools/hashline/recording.hpp"
#include "tools/hashline/tag.hpp"

namespace kivo::tools::hashline {
namespace {

namespace fs = std::filesystem;
using kivo::testing::spit;
using kivo::testing::TempDir;

std::string recording_numbered(int n) { return kivo::testing::numbered_lines(1, n); }

// The four numbers after the tag are the zero-based first line, the line cap, the character cap
// for each row and the byte cap for the whole text.
TEST(ReadWindow, RowsCapsAndMarks) {
  const std::string t = recording_numbered(5);
  auto w = format_read_window("f.txt", t, "ABCD", 0, 10, 100, 1000);
  // Rows are joined by newlines with none after the last one, so the text can be measured exactly
  // against the byte cap.
  EXPECT_EQ(w.text, "[f.txt#ABCD]\n1:l1\n2:l2\n3:l3\n4:l4\n5:l5");
  EXPECT_EQ(w.shown, 5u);
  EXPECT_EQ(w.seen, (SeenLines{1, 2, 3, 4, 5}));
  EXPECT_FALSE(w.more_lines);

  w = format_read_window("f.txt", t, "ABCD", 1, 2, 100, 1000);
  // Offset 1 skips one line, and the printed numbers stay those of the file: the window begins
  // with row 2.
  EXPECT_EQ(w.text, "[f.txt#ABCD]\n2:l2\n3:l3");
  EXPECT_TRUE(w.more_lines);
  EXPECT_FALSE(w.byte_cap_hit);
  // Reaching the line cap on the last line is the end, not more lines.
  w = format_read_window("f.txt", t, "ABCD", 3, 2, 100, 1000);
  EXPECT_EQ(w.shown, 2u);
  EXPECT_FALSE(w.more_lines);
  w = format_read_window("f.txt", t, "ABCD", 5, 2, 100, 1000);
  // Starting right after the last line is not an error. The header comes back alone, and neither
  // mark is set because nothing was left out.
  EXPECT_EQ(w.text, "[f.txt#ABCD]\n");
  EXPECT_EQ(w.shown, 0u);
  EXPECT_FALSE(w.more_lines);
  EXPECT_FALSE(w.byte_cap_hit);

  // A byte cap the first row already passes: the header alone, both marks.
  w = format_read_window("f.txt", t, "ABCD", 0, 10, 100, 16);
  // The header takes 13 bytes and the row "1:l1" another 4, which makes 17 and passes the cap of
  // 16. Rows are left out whole, not cut to fit.
  EXPECT_EQ(w.text, "[f.txt#ABCD]\n");
  EXPECT_TRUE(w.byte_cap_hit);
  EXPECT_TRUE(w.more_lines);
  // Exactly at the cap is in: header 13 + "1:l1" 4 = 17.
  w = format_read_window("f.txt", t, "ABCD", 0, 10, 100, 17);
  EXPECT_EQ(w.shown, 1u);
  EXPECT_EQ(w.text.size(), 17u);
}

TEST(ReadWindow, CharacterCapCountsCharactersAndClippedRowsAreNotSeen) {
  const std::string exact(8, 'x');
  // The second line is nine two-byte characters. A cap of 8 keeps eight of them, 16 bytes;
  // counting bytes would have stopped after four.
  std::string t = exact + "\n" + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" + "\n";
  auto w = format_read_window("f", t, "ABCD", 0, 10, 8, 100000);
  EXPECT_EQ(w.text, "[f#ABCD]\n1:xxxxxxxx\n2:\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
  EXPECT_EQ(w.clipped, 1u);
  EXPECT_EQ(w.seen, SeenLines{1});
}

TEST(ReadWindow, RecordingWithAndWithoutAContext) {
  auto store = std::make_shared<HashlineStore>();
  const std::optional<HashlineContext> ctx = HashlineContext{"s", store};
  record_read(ctx, "/k", "a\nb\n", "1234", {2});
  EXPECT_EQ(store->latest_matching_text("s", "/k", "a\nb\n")->seen, SeenLines{2});
  record_read(std::nullopt, "/k2", "x", "1234", {1});
  // Without a context there is nowhere to record, so the call must pass without effect.
  EXPECT_FALSE(store->lookup_tag("s", "/k2", "1234"));
  record_post_write(ctx, "/w", "a\nb\nc", tag_of_lf_text("a\nb\nc"));
  // A write marks each line as seen, including the last one, which has no newline behind it.
  EXPECT_EQ(store->latest_matching_text("s", "/w", "a\nb\nc")->seen, (SeenLines{1, 2, 3}));
  record_post_write(ctx, "/e", "", tag_of_lf_text(""));
  // The empty file does get a snapshot; it just has no lines to mark.
  EXPECT_TRUE(store->latest_matching_text("s", "/e", "")->seen.empty());
  // Keys use forward slashes on any platform, so one file does not end up under two spellings.
  EXPECT_EQ(canonical_key(fs::path("C:\\x\\y.txt")), "C:/x/y.txt");
  // A byte that is not valid UTF-8 is replaced by U+FFFD, whose encoding is these three bytes.
  EXPECT_EQ(canonical_key(fs::path("/a/\xFF.txt")), "/a/\xEF\xBF\xBD.txt");
}

TEST(GrepTags, TextFilesAreTaggedAndRecordedBinaryOnesAreNot) {
  TempDir dir;
  auto store = std::make_shared<HashlineStore>();
  const std::optional<HashlineContext> ctx = HashlineContext{"s", store};
  const fs::path text = dir.path() / "a.txt";
  spit(text, "one\r\ntwo\r\n" + std::string(20000, 'w') + "\r\n");
  auto tag = record_grep_file(ctx, text, "a.txt", std::vector<uint64_t>{2, 3, 99});
  ASSERT_TRUE(tag);
  const std::string lf = "one\ntwo\n" + std::string(20000, 'w') + "\n";
  // The file on disk has CRLF endings, but the tag is that of the text with plain newlines, the
  // same one an edit of this file would compute.
  EXPECT_EQ(*tag, (std::pair<std::string, std::string>{"a.txt", tag_of_lf_text(lf)}));
  // Line 3 was shown cut by Grep: not seen.
  EXPECT_EQ(store->latest_matching_text("s", canonical_key(text), lf)->seen, SeenLines{2});

  const fs::path nohits = dir.path() / "b.txt";
  spit(nohits, "b\n");
  ASSERT_TRUE(record_grep_file(ctx, nohits, "b.txt", std::nullopt));
  // With no list of lines the snapshot is stored and nothing in it is marked as seen.
  EXPECT_TRUE(store->latest_matching_text("s", canonical_key(nohits), "b\n")->seen.empty());
  // A tag is still returned without a context; just the recording is skipped.
  EXPECT_TRUE(record_grep_file(std::nullopt, nohits, "b.txt", std::nullopt));

  const fs::path bin = dir.path() / "c.bin";
  // The length is given because the constructor would otherwise stop at the NUL, and the file
  // would hold a plain x.
  spit(bin, std::string("x\0y", 3));
  EXPECT_FALSE(record_grep_file(ctx, bin, "c.bin", std::nullopt));
  EXPECT_EQ(store->snapshot_count("s", canonical_key(bin)), 0u);
  const fs::path mostly_blank = dir.path() / "d.txt";
  // Thousands of tabs and newlines with a carriage return as the last byte still count as text.
  spit(mostly_blank, std::string(3000, '\t') + std::string(3000, '\n') + "\r");
  EXPECT_TRUE(record_grep_file(ctx, mostly_blank, "d.txt", std::nullopt));
  // A carriage return inside a line: Grep's line numbers would not be the tag's.
  const fs::path lone = dir.path() / "lone.txt";
  spit(lone, "a\rb TODO\nc\n");
  EXPECT_FALSE(record_grep_file(ctx, lone, "lone.txt", std::vector<uint64_t>{1}));
  // A missing file and a directory give an empty result rather than an exception.
  EXPECT_FALSE(record_grep_file(ctx, dir.path() / "missing", "missing", std::nullopt));
  EXPECT_FALSE(record_grep_file(ctx, dir.path(), "dir", std::nullopt));

  Json result{{"matches", Json::array()}};
  // An empty tag list adds no "tags" entry, so the result stays exactly as it was.
  EXPECT_EQ(attach_tags(result, {}), result);
  EXPECT_EQ(attach_tags(result, {{"a.txt", "ABCD"}})["tags"], (Json{{"a.txt", "ABCD"}}));
}

}  // namespace
}  // namespace kivo::tools::hashline
