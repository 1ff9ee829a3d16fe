// What a crash leaves behind: a last line cut mid-JSON or inside a multi-byte character, and
// a process killed at random moments while it appends.
#include <csignal>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "transcript_test_util.hpp"
#include "transcripts/layout.hpp"
#include "transcripts/reader.hpp"
#include "transcripts/revisions.hpp"
#include "transcripts/writer.hpp"

namespace kivo::transcripts {
namespace {

namespace fs = std::filesystem;
using testing::message;

class CrashTest : public testing::DataDirTest {};

// The start of a message line that a crash cut at `cut` bytes.
std::string cut_line(const MessageRecord& m, size_t cut) { return tagged(m).substr(0, cut); }

TEST_F(CrashTest, TornLastLinesKeepEarlierMessagesReadable) {
  const MessageRecord victim = message("m2", "caf\xc3\xa9 \xe5\xad\x97");  // "café 字"
  const std::string full = tagged(victim);
  const size_t in_char = full.find("\xc3\xa9") + 1;  // between the two bytes of "é"
  const size_t mid_json = full.find("\"createdAt\"");
  for (size_t cut : {mid_json, in_char, full.find("\xe5\xad") + 2}) {
    SCOPED_TRACE(cut);
    const std::string id = "s" + std::to_string(cut);
    append_message(data_, id, "t", message("m0"));
    append_message(data_, id, "t", message("m1"));
    const std::string fragment = cut_line(victim, cut);
    spit(transcript(id), fragment, true);

    testing::CapturedLog log;
    auto before = read_transcript(data_, id);
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[1].id, "m1");
    TranscriptLayout layout = refresh_layout(data_, id, {});
    EXPECT_EQ(layout.message_offsets.size(), 2u);

    // The next append puts the fragment on a line of its own and its own line after it.
    append_message(data_, id, "t", message("m3"));
    const std::string text = slurp(transcript(id));
    EXPECT_TRUE(text.ends_with(fragment + "\n" + tagged(message("m3")) + "\n"));
    auto after = read_transcript(data_, id);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[2].id, "m3");
    layout = refresh_layout(data_, id, layout);
    TranscriptRead window = read_transcript_window_with_layout(data_, id, layout, 0, std::nullopt);
    ASSERT_EQ(window.messages.size(), 3u);
    EXPECT_EQ(window.messages[2], message("m3"));
    EXPECT_EQ(find_message_position(data_, id, layout, "m3"), layout.message_offsets.size() - 1);

    // A rewrite of a streamed message keeps the fragment byte for byte.
    ASSERT_TRUE(update_message(data_, id, message("m1", "final")));
    EXPECT_NE(slurp(transcript(id)).find("\n" + fragment + "\n"), std::string::npos);
    EXPECT_EQ(read_transcript(data_, id)[1], message("m1", "final"));
    const std::string warnings = log.take();
    EXPECT_NE(warnings.find("skipping invalid message line"), std::string::npos);
  }
}

TEST_F(CrashTest, RevisionsFileSurvivesACutCharacter) {
  RevisionRecord r;
  r.root_user_id = "u";
  r.revision_index = 0;
  r.created_at = "first";
  r.messages = {message("a", "\xe5\xad\x97")};
  append_revision(data_, "s", r);
  const fs::path file = data_ / "sessions" / "s.revisions.jsonl";
  r.created_at = "second";
  std::string line = tagged(r);
  line.erase(line.find("\xe5\xad\x97") + 2, 1);  // a whole line, but not UTF-8
  spit(file, line + "\n", true);
  auto got = read_revision(data_, "s", "u", 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<RevisionRecord>(*got).created_at, "first");
}

#ifdef KIVO_APPEND_LOOP_BINARY
// Kills a process that appends in a loop, at random moments, and checks after each kill that
// every acknowledged message is still there and in order; the next process carries on.
TEST_F(CrashTest, KilledAppenderNeverLosesAcknowledgedMessages) {
  std::mt19937 rng(std::random_device{}());
  size_t last_ack = 0;
  size_t rounds_with_damage = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // Small lines, and lines of 1 MB, which the kernel may write only in part when the process
    // dies in the middle of the write.
    const size_t payload = round % 3 == 0 ? 300 : 1'000'000;
    kivo::testing::ChildSpec spec;
    spec.argv = {KIVO_APPEND_LOOP_BINARY, data_.string(), "loop", std::to_string(payload)};
    spec.env = kivo::testing::ChildProcess::current_env();
    spec.env["SPDLOG_LEVEL"] = "off";
    kivo::testing::ChildProcess child(spec);

    // Let a few appends through, then kill at a random moment after an acknowledgement, so
    // the kill falls anywhere in the next append: building the line, writing, syncing.
    const int acks_first = std::uniform_int_distribution<int>(1, 4)(rng);
    for (int seen = 0; seen < acks_first;) {
      auto line = child.read_line(std::chrono::seconds(30));
      ASSERT_TRUE(line) << "the appender stopped";
      last_ack = std::stoul(*line);
      ++seen;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 10'000)(rng)));
    child.kill_now(SIGKILL);
    // Counts already in the pipe were printed after their append returned.
    while (auto line = child.read_line(std::chrono::milliseconds(200))) last_ack = std::stoul(*line);
    ASSERT_TRUE(child.wait_exit(std::chrono::seconds(10)));

    testing::CapturedLog log;
    auto messages = read_transcript(data_, "loop");
    if (log.take().find("skipping") != std::string::npos) ++rounds_with_damage;
    ASSERT_GE(messages.size(), last_ack);
    for (size_t i = 0; i < messages.size(); ++i) {
      ASSERT_EQ(messages[i].id, "m" + std::to_string(i));
      ASSERT_TRUE(messages[i].blocks[0]["text"].get<std::string>().starts_with("\xc3\xa9\xe5\xad\x97"));
    }
  }
  EXPECT_GT(last_ack, 0u);
  RecordProperty("rounds_with_torn_lines", static_cast<int>(rounds_with_damage));
}
#endif

}  // namespace
}  // namespace kivo::transcripts
