// Seeded mutations of valid inputs fed to the readers of outside input: the request line
// reader, the strict JSON reader, the typed record readers, transcript files, the revisions
// file and the in-flight checkpoint. Each input must be read or refused with an error: no
// crash (the sanitizer run watches the memory), no hang, no output out of proportion.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "mutations.hpp"
#include "transcript_test_util.hpp"

#include "rpc/envelope.hpp"
#include "rpc/stdio.hpp"
#include "sessions/messages.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/unicode.hpp"
#include "transcripts/inflight.hpp"
#include "transcripts/layout.hpp"
#include "transcripts/paths.hpp"
#include "transcripts/reader.hpp"
#include "transcripts/revisions.hpp"
#include "transcripts/writer.hpp"

namespace kivo::transcripts::testing {
namespace {

using kivo::testing::Mutator;
namespace fs = std::filesystem;

constexpr size_t kInputs = 3000;

// Bytes that make or break JSON structure, escapes and UTF-8, which random flips rarely hit.
const std::vector<std::string> kTokens = {
    "{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "\\ud83d", "\\udc00", "\\u0000", "null", "true", "-",
    "1e999", "-0", "18446744073709551616", "-9223372036854775809", "0.", "\xc3", "\xed\xa0\x80", "\xff", "\n",
    "\r", std::string(1, '\0'), "\"type\":\"message\",", "\"id\":\"m1\",", "[[[[[[[[[[", "{\"a\":{\"a\":",
};

MessageRecord rich_message(const std::string& id) {
  MessageRecord m = message(id, "caf\xc3\xa9 \xf0\x9f\x98\x80 \"quoted\" \\ line\nbreak", "assistant");
  m.blocks.push_back(Json{{"type", "tool_call"}, {"callId", "call-" + id}, {"name", "Read"},
                          {"input", {{"path", "/tmp/a"}, {"limit", 20}, {"ratio", 0.5}, {"flags", {true, false, nullptr}}}}});
  m.tool_name = "Read";
  m.is_error = true;
  m.meta = Json{{"usage", {{"inputTokens", 12}, {"outputTokens", -3}}}, {"model", "x"}};
  return m;
}

std::vector<std::string> json_seeds() {
  std::vector<std::string> seeds = {
      R"({"jsonrpc":"2.0","id":7,"method":"session.appendMessage","params":{"sessionId":"s1","message":{"id":"m1","role":"user","content":"hi","createdAt":"2025-01-01T00:00:00Z"}}})",
      R"([1,-2,3.5,1e3,-0,9223372036854775807,18446744073709551615,-9223372036854775808,"\u00e9\ud83d\ude00\n\t\"",true,false,null,{},[]])",
      R"({"a":{"b":{"c":[{"d":[[[]]]},{"e":"f"}]}},"dup":1,"z":"\\\/"})",
      R"("a string with \"escapes\" and \u0041 and caf)" "\xc3\xa9\"",
      R"(  {"spaces" : [ 1 , 2 ] }  )",
  };
  for (const char* id : {"m1", "m2"}) seeds.push_back(tagged(rich_message(id)));
  seeds.push_back(tagged(compaction("c1")));
  return seeds;
}

// A strict parse that succeeds gives a value that writes and reads back the same.
void check_json(const std::string& input) {
  auto parsed = json::parse_strict(input);
  if (parsed) {
    const std::string text = json::dump(*parsed);
    ASSERT_LE(text.size(), input.size() * 2 + 400) << input;  // a float may write out in full
    auto again = json::parse_strict(text);
    ASSERT_TRUE(again) << text;
    ASSERT_EQ(*again, *parsed) << input;
  } else {
    ASSERT_FALSE(parsed.error().message.empty());
  }
  auto kept = json::parse_keep_last(input);
  if (kept) {
    ASSERT_TRUE(parsed || parsed.error().message.starts_with("duplicate field")) << input;
  }
}

TEST(ReaderMutations, StrictJsonAndTheRecordReadersReadOrRefuse) {
  const auto seeds = json_seeds();
  Mutator mutator(0x5eed0001);
  auto corpus = mutator.corpus(seeds, kInputs);
  for (size_t i = 0; i < 1000; ++i) corpus.push_back(mutator.insert(seeds[mutator.pick(seeds.size())], kTokens));
  corpus.push_back(std::string(100'000, '['));  // deeper than the limit, refused without recursion
  corpus.push_back(std::string(50'000, '[') + std::string(50'000, ']'));

  for (const auto& input : corpus) {
    check_json(input);
    if (::testing::Test::HasFatalFailure()) return;

    // The typed readers, from text and from a parsed value.
    auto msg = read_message_record(input);
    if (msg) {
      ASSERT_TRUE(read_message_record(tagged(*msg))) << input;
    }
    auto comp = read_compaction_record(input);
    if (comp) {
      ASSERT_EQ(read_compaction_record(tagged(*comp)).value(), *comp) << input;
    }
    (void)read_identity(input);
    (void)read_tool_identity(input);
    (void)read_revision_record(input);
    (void)read_live_revision_record(input);
    (void)read_inflight_record(input);
    (void)sniff_line_kind(input);
    if (auto value = json::parse_keep_last(input)) {
      (void)compaction_from_value(*value);
      (void)sessions::ui_message_from_value(*value);
      (void)sessions::ui_messages_from_value(*value);
      if (value->is_object() && value->contains("message")) (void)sessions::ui_message_from_value((*value)["message"]);
      if (value->is_object() && value->contains("params")) (void)sessions::ui_message_from_value((*value)["params"]);
    }
  }
}

TEST(ReaderMutations, RequestLinesReadOrRefuse) {
  const auto seeds = json_seeds();
  Mutator mutator(0x5eed0002);
  auto corpus = mutator.corpus(seeds, kInputs);
  for (size_t i = 0; i < 1000; ++i) corpus.push_back(mutator.insert(seeds[0], kTokens));
  for (const auto& line : corpus) {
    auto request = rpc::read_request(line);
    if (request) {
      // Whatever it read can be answered.
      const Json id = request->id.value_or(Json());
      const std::string answer = rpc::result_line(id, Json::object());
      ASSERT_TRUE(json::parse_strict(std::string_view(answer).substr(0, answer.size() - 1))) << answer;
    } else {
      ASSERT_FALSE(request.error().empty());
    }
    (void)rpc::peek_jsonrpc_id(line);
  }
}

// The reader thread cuts any byte stream into lines that put together give the stream back.
TEST(ReaderMutations, TheStdinReaderCutsAnyStreamIntoItsLines) {
  ::signal(SIGPIPE, SIG_IGN);  // a write after the reader stopped fails instead
  const auto seeds = json_seeds();
  Mutator mutator(0x5eed0003);
  for (int round = 0; round < 40; ++round) {
    std::string stream;
    for (const auto& line : mutator.corpus(seeds, 60)) stream += line + (mutator.pick(4) == 0 ? "\r\n" : "\n");
    stream = mutator.mutate(stream, seeds[0]);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string got;
    std::vector<std::string> failures;
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    rpc::StdinSink sink{
        [&](rpc::StdinEvent event) {
          std::lock_guard lock(mu);
          if (auto* line = std::get_if<rpc::StdinLine>(&event)) {
            got += line->text;
          } else {
            failures.push_back(event.index() == 1 ? "too large" : std::get<rpc::StdinReadError>(event).text);
            ended = ended || event.index() == 2;  // a read error is the reader's last event
            cv.notify_all();
          }
        },
        [&] {
          std::lock_guard lock(mu);
          ended = true;
          cv.notify_all();
        }};
    std::thread reader = rpc::spawn_stdin_reader(fds[0], sink);
    bool written = false;
    std::thread writer([&] {
      written = files::write_all(fds[1], stream);  // fails once a reader that stopped early is gone
      ::close(fds[1]);
    });
    bool in_time;
    {
      std::unique_lock lock(mu);
      in_time = cv.wait_for(lock, std::chrono::seconds(20), [&] { return ended; });
    }
    ASSERT_TRUE(in_time) << "round " << round;
    reader.join();
    ::close(fds[0]);
    writer.join();
    if (unicode::is_valid_utf8(stream)) {
      EXPECT_TRUE(written);
      EXPECT_TRUE(failures.empty()) << failures.front();
      EXPECT_EQ(got, stream) << "round " << round;
    } else {
      // Input that is not UTF-8 ends the reading with its one error, after the lines before it.
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0], "stream did not contain valid UTF-8");
      EXPECT_TRUE(stream.starts_with(got));
    }
  }
}

class FileReaderMutations : public DataDirTest {
 protected:
  fs::path file(std::string_view suffix) const { return path_for(data_, "s1", suffix); }
};

// A damaged transcript reads as the lines that still read: never more messages than lines,
// the windowed reader agreeing with the whole-file reader.
TEST_F(FileReaderMutations, TranscriptFilesReadWhatStillReads) {
  for (const char* id : {"m1", "m2", "m3"}) append_message(data_, "s1", "2025-01-01T00:00:00.000Z", rich_message(id));
  append_compaction(data_, "s1", "2025-01-01T00:00:00.000Z", compaction("c1"));
  append_message(data_, "s1", "2025-01-01T00:00:00.000Z", message("m4", "last"));
  const std::string valid = slurp(file(kTranscriptSuffix));
  const std::vector<std::string> seeds = {valid, valid.substr(valid.find('\n') + 1)};

  Mutator mutator(0x5eed0004);
  auto corpus = mutator.corpus(seeds, kInputs);
  for (size_t i = 0; i < 500; ++i) corpus.push_back(mutator.insert(valid, kTokens));
  CapturedLog quiet;
  for (const auto& bytes : corpus) {
    spit(file(kTranscriptSuffix), bytes);
    const size_t lines = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
    TranscriptRead whole = read_transcript_window(data_, "s1");
    ASSERT_LE(whole.messages.size() + whole.compactions.size(), lines);
    TranscriptLayout layout = refresh_layout(data_, "s1", {});
    ASSERT_LE(layout.message_offsets.size() + layout.compaction_offsets.size(), lines);
    for (uint64_t offset : layout.message_offsets) ASSERT_LT(offset, bytes.size());
    TranscriptRead window = read_transcript_window_with_layout(data_, "s1", layout, 0, std::nullopt);
    ASSERT_LE(window.messages.size(), layout.message_offsets.size());
    (void)read_transcript_window_with_layout(data_, "s1", layout, 2, 1);
    (void)find_message_position(data_, "s1", layout, "m2");
    try {
      (void)read_tool_call(data_, "s1", layout, "call-m3");
    } catch (const Error&) {
      // a matching line that does not read in full is refused
    }
    // A layout extended over a grown file agrees with one scanned afresh.
    TranscriptLayout half = refresh_layout(data_, "s1", {});
    spit(file(kTranscriptSuffix), tagged(message("m9")) + "\n", true);
    ASSERT_EQ(refresh_layout(data_, "s1", half), refresh_layout(data_, "s1", {}));
  }
}

TEST_F(FileReaderMutations, RevisionsAndCheckpointsReadOrCountAsNone) {
  RevisionRecord revision{"u1", 1, "2025-01-01T00:00:00.000Z", {rich_message("a1"), message("a2")}, {{"a1", "t1"}}};
  append_revision(data_, "s1", revision);
  revision.revision_index = 2;
  append_revision(data_, "s1", revision);
  append_live_revision(data_, "s1", LiveRevisionRecord{"u1", 3, "2025-01-01T00:00:00.000Z"});
  const std::string revisions = slurp(file(kRevisionsSuffix));

  write_inflight(data_, "s1", InflightRecord{1, "s1", "t1", "2025-01-01T00:00:00.000Z", rich_message("a9")});
  const std::string checkpoint = slurp(file(kInflightSuffix));

  Mutator mutator(0x5eed0005);
  CapturedLog quiet;
  for (const auto& bytes : mutator.corpus({revisions}, kInputs)) {
    spit(file(kRevisionsSuffix), bytes);
    for (int64_t index : {1, 2, 3}) {
      if (auto found = read_revision(data_, "s1", "u1", index)) {
        const int64_t got = std::visit([](const auto& r) { return r.revision_index; }, *found);
        ASSERT_EQ(got, index) << bytes;
      }
    }
  }
  for (auto bytes : mutator.corpus({checkpoint}, kInputs)) {
    if (mutator.pick(2) == 0) bytes = mutator.insert(bytes, kTokens);
    spit(file(kInflightSuffix), bytes);
    if (auto found = read_inflight(data_, "s1")) {
      ASSERT_EQ(found->schema, 1) << bytes;
    }
    ASSERT_EQ(list_inflight_sessions(data_), std::vector<std::string>{"s1"});
  }
}

}  // namespace
}  // namespace kivo::transcripts::testing
