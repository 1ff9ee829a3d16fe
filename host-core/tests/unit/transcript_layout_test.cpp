// Telling a line's kind without parsing it, the byte-offset layout and reads through it.
#include <gtest/gtest.h>

#include "support/error.hpp"
#include "transcript_test_util.hpp"
#include "transcripts/layout.hpp"
#include "transcripts/writer.hpp"

namespace kivo::transcripts {
namespace {

namespace fs = std::filesystem;
using testing::compaction;
using testing::message;

// A line's kind comes from the first `type` key at the top level of its object, and that key's
// value must be a string that matches a known kind exactly, case included. Anything else gives
// nullopt instead of an error: blank text, an array, or a value cut off before its closing quote.
// Spaces before the object and around the colon do not matter.
TEST(SniffLineKind, Cases) {
  const std::pair<std::string, std::optional<LineKind>> cases[] = {
      {R"({"type":"message","id":"a"})", LineKind::message},
      {R"(  { "type" : "compaction" })", LineKind::compaction},
      {R"({"type":"session"})", LineKind::session},
      {R"({"type":"revision"})", LineKind::revision},
      {R"({"type":"revision_live"})", LineKind::revision_live},
      {R"({"a":{"type":"message"},"b":["x",{"type":"session"}],"type":"compaction"})", LineKind::compaction},
      {R"({"a":"type","type":"message"})", LineKind::message},   // "type" as a value is not the key
      {R"({"say \"type\"":1,"type":"message"})", LineKind::message},
      {R"({"a":{"type":"message"}})", std::nullopt},              // nested only
      {R"({"type":"message2"})", std::nullopt},
      {R"({"type":"Message"})", std::nullopt},
      {R"({"type":5,"x":"message"})", std::nullopt},
      {R"({"type":"other","type":"message"})", std::nullopt},     // only the first type key counts
      {R"({"id":"a"} {"type":"message"})", std::nullopt},         // the object ended first
      {R"({"type":"mess)", std::nullopt},
      {"   ", std::nullopt},
      {"{", std::nullopt},
      {"[1,2]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, kind] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(sniff_line_kind(line), kind);
  }
  // The index passed in is that of the opening quote. The result pairs the raw text between the
  // quotes, escapes left undecoded, with the index just after the closing quote. Here the quotes
  // sit at 1 and 6, so the scan ends at 7.
  EXPECT_EQ(scan_json_string(R"(x"a\"b"y)", 1), (std::pair<std::string_view, size_t>{R"(a\"b)", 7}));
  // The last quote is escaped, so the string never closes and there is no result.
  EXPECT_FALSE(scan_json_string(R"("abc\")", 0));
}

class LayoutTest : public testing::DataDirTest {
 protected:
  // Gives the exact bytes a message takes up in the file, line feed included, so the tests can
  // work out expected offsets from string sizes.
  std::string line_of(const MessageRecord& m) { return tagged(m) + "\n"; }
};

TEST_F(LayoutTest, ScanRefreshAndWindows) {
  // A transcript that does not exist yet gives an empty layout, not an error.
  EXPECT_EQ(refresh_layout(data_, "s", {}), TranscriptLayout{});
  // With nothing to read the file is not even opened.
  TranscriptLayout phantom;
  EXPECT_TRUE(read_transcript_window_with_layout(data_, "s", phantom, 0, std::nullopt).messages.empty());

  const std::string header = header_line("s", "t") + "\n";
  // The line that is not JSON sits between m1 and m2 to show that it takes no place in the layout:
  // the three messages keep indexes 0 to 2.
  std::string text = header + line_of(message("m0")) + tagged(compaction("c0")) + "\n" + line_of(message("m1")) +
                     "not json\n" + line_of(message("m2"));
  // This is a complete record that lacks just its line feed, which is how a line looks while an
  // append is unfinished.
  const std::string torn = R"({"type":"message","id":"m3","role":"user","blocks":[],"createdAt":"t"})";
  spit(transcript("s"), text + torn);

  TranscriptLayout layout = refresh_layout(data_, "s", {});
  ASSERT_EQ(layout.message_offsets.size(), 3u);
  // Offsets count from the start of the file and point at the first byte of the record's line, so
  // the first message starts where the header line ends.
  EXPECT_EQ(layout.message_offsets[0], header.size());
  EXPECT_EQ(layout.compaction_offsets, std::vector<uint64_t>{header.size() + line_of(message("m0")).size()});
  EXPECT_EQ(layout.scanned_len, text.size());  // stops at the first byte of the torn line

  // The whole read still takes the complete last line; the layout waits for its line feed.
  EXPECT_EQ(read_transcript(data_, "s").size(), 4u);
  // Appending the lone line feed completes the m3 line. The refresh takes the earlier layout,
  // whose scanned_len equals text.size(), and that is also the offset the new message gets.
  spit(transcript("s"), "\n", true);
  layout = refresh_layout(data_, "s", layout);
  ASSERT_EQ(layout.message_offsets.size(), 4u);
  EXPECT_EQ(layout.message_offsets[3], text.size());

  // Start 0 with no count reads through to the last message.
  TranscriptRead all = read_transcript_window_with_layout(data_, "s", layout, 0, std::nullopt);
  ASSERT_EQ(all.messages.size(), 4u);
  EXPECT_EQ(all.messages[3].id, "m3");
  ASSERT_EQ(all.compactions.size(), 1u);
  // The numbers are a start index and a count, so 1 and 2 select m1 and m2. The compaction comes
  // back although its line lies before the window, because compactions are not cut to the window.
  TranscriptRead mid = read_transcript_window_with_layout(data_, "s", layout, 1, 2);
  ASSERT_EQ(mid.messages.size(), 2u);
  EXPECT_EQ(mid.messages[0].id, "m1");
  EXPECT_EQ(mid.messages[1].id, "m2");
  EXPECT_EQ(mid.compactions.size(), 1u);
  // A start beyond the four messages gives no messages, but still the compaction. With a count of
  // SIZE_MAX, a plain start + count would wrap round to 8, so the end of the window has to be
  // clamped without that sum.
  TranscriptRead past = read_transcript_window_with_layout(data_, "s", layout, 9, SIZE_MAX);
  EXPECT_TRUE(past.messages.empty());
  EXPECT_EQ(past.compactions.size(), 1u);

  // Unchanged length keeps the cached layout; a shorter file is scanned afresh.
  EXPECT_EQ(refresh_layout(data_, "s", layout), layout);
  // The rewritten file is shorter than the cached scanned_len, so the old offsets no longer
  // describe it and none of them may survive the refresh.
  write_transcript_with_compactions(data_, "s", "t", {message("only")}, {});
  TranscriptLayout fresh = refresh_layout(data_, "s", layout);
  ASSERT_EQ(fresh.message_offsets.size(), 1u);
  EXPECT_TRUE(fresh.compaction_offsets.empty());
  fs::remove(transcript("s"));
  // Once the file is gone, even a filled layout is replaced by an empty one.
  EXPECT_EQ(refresh_layout(data_, "s", fresh), TranscriptLayout{});
}

TEST_F(LayoutTest, LookupsGoNewestFirst) {
  MessageRecord call = message("t1", "out", "tool");
  call.blocks = Json::array({Json{{"type", "tool_call"}, {"callId", "call-1"}, {"text", "out"}}});
  MessageRecord later_call = call;
  later_call.id = "t2";
  // A tool message whose blocks carry no callId; the search has to pass over it.
  MessageRecord no_ids = message("t3", "x", "tool");
  MessageRecord assistant_with_call = message("a1", "x", "assistant");
  assistant_with_call.blocks = Json::array({Json{{"type", "tool_call"}, {"callId", "call-2"}}});
  write_transcript_with_compactions(data_, "s", "t",
                                    {message("a"), call, message("b"), message("a", "again"), later_call, no_ids,
                                     assistant_with_call},
                                    {});
  TranscriptLayout layout = refresh_layout(data_, "s", {});
  // Id "a" was written at indexes 0 and 3, and the later one wins.
  EXPECT_EQ(find_message_position(data_, "s", layout, "a"), 3u);
  EXPECT_EQ(find_message_position(data_, "s", layout, "b"), 2u);
  EXPECT_FALSE(find_message_position(data_, "s", layout, "zz"));

  auto found = read_tool_call(data_, "s", layout, "call-1");
  ASSERT_TRUE(found);
  // Both t1 and t2 hold call-1, and t2 was written later.
  EXPECT_EQ(found->id, "t2");
  EXPECT_FALSE(read_tool_call(data_, "s", layout, "call-2"));  // not a tool message
  EXPECT_FALSE(read_tool_call(data_, "s", layout, "none"));

  // A line that passes the probe but does not read in full is an error.
  spit(transcript("s"), R"({"type":"message","role":"tool","blocks":[{"callId":"call-9"}],"id":"x"})" "\n", true);
  // The lookup works from the offsets in the layout, so the appended line has to be taken in by a
  // refresh before it can be found.
  layout = refresh_layout(data_, "s", layout);
  EXPECT_THROW(read_tool_call(data_, "s", layout, "call-9"), Error);

  // These two need the transcript.
  EXPECT_THROW(find_message_position(data_, "gone", layout, "a"), Error);
  // The missing file is an error even with an empty layout, unlike the window read, which returns
  // nothing in that case.
  EXPECT_THROW(read_tool_call(data_, "gone", TranscriptLayout{}, "a"), Error);
}

// A window at the end of a long transcript reads only its own lines, and a grown file is
// scanned only over its new tail.
TEST_F(LayoutTest, WindowsCostOnlyTheirLines) {
  constexpr size_t kMessages = 100'000;
  std::vector<MessageRecord> records;
  records.reserve(kMessages);
  for (size_t i = 0; i < kMessages; ++i) records.push_back(message("m" + std::to_string(i), "message body " + std::to_string(i)));
  write_transcript_with_compactions(data_, "s", "t", records, {});
  records.clear();

  // The counters are running totals that may already hold counts from earlier work, so each check
  // compares two snapshots.
  LineCounters c0 = line_counters();
  TranscriptLayout layout = refresh_layout(data_, "s", {});
  LineCounters c1 = line_counters();
  ASSERT_EQ(layout.message_offsets.size(), kMessages);
  EXPECT_EQ(c1.lines_scanned - c0.lines_scanned, kMessages + 1);  // the header too, by kind only
  EXPECT_EQ(c1.records_parsed, c0.records_parsed);

  // The window starts at 99950 and runs to the last message. It parses its 50 records and scans no
  // lines, because the offsets already say where to read.
  TranscriptRead tail = read_transcript_window_with_layout(data_, "s", layout, kMessages - 50, 50);
  LineCounters c2 = line_counters();
  ASSERT_EQ(tail.messages.size(), 50u);
  EXPECT_EQ(tail.messages.back().id, "m99999");
  EXPECT_EQ(c2.records_parsed - c1.records_parsed, 50u);
  EXPECT_EQ(c2.lines_scanned, c1.lines_scanned);

  for (int i = 0; i < 10; ++i) append_message(data_, "s", "t", message("n" + std::to_string(i)));
  // The old layout is moved in and replaced by the result, so it must not be used in between.
  layout = refresh_layout(data_, "s", std::move(layout));
  LineCounters c3 = line_counters();
  EXPECT_EQ(c3.lines_scanned - c2.lines_scanned, 10u);
  tail = read_transcript_window_with_layout(data_, "s", layout, layout.message_offsets.size() - 50, 50);
  LineCounters c4 = line_counters();
  EXPECT_EQ(c4.records_parsed - c3.records_parsed, 50u);
  EXPECT_EQ(tail.messages.back().id, "n9");
  // There are now 100010 messages, so the window starts at 99960: 40 old messages followed by the
  // 10 appended ones.
  EXPECT_EQ(tail.messages.front().id, "m99960");
}

}  // namespace
}  // namespace kivo::transcripts
