// A Bash call's output engines: the UTF-8 capture with its limits, and the batching of
// "tools.output" notifications into a real outgoing line queue.
#include <thread>

#include <gtest/gtest.h>

#include "outbox/line_queue.hpp"
#include "support/json.hpp"
#include "tools/shell/output.hpp"

namespace kivo::tools::shell {
namespace {

using namespace std::chrono_literals;

TEST(CapturedOutput, DecodesAcrossReadsAndReplacesBrokenSequences) {
  CapturedOutput c;
  EXPECT_EQ(c.push("a\xE2\x82"), "a");  // the euro sign's first two bytes are held back
  EXPECT_EQ(c.push("\xAC" "b"), "\xE2\x82\xAC" "b");
  EXPECT_EQ(c.push("\xFF"), "\xEF\xBF\xBD");
  EXPECT_EQ(c.push("\xE2\x28"), "\xEF\xBF\xBD(");  // invalid continuation: one U+FFFD, then the byte
  EXPECT_EQ(c.push("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate is three
  EXPECT_EQ(c.push("\xE2\x82"), "");
  EXPECT_EQ(c.finish(), "\xEF\xBF\xBD");  // cut off at the end: one U+FFFD
  EXPECT_EQ(c.finish(), "");
  auto [text, cut] = c.result();
  EXPECT_EQ(text, "a\xE2\x82\xAC" "b\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_FALSE(cut);
}

TEST(CapturedOutput, ByteLimit) {
  CapturedOutput exact;
  exact.push(std::string(kCaptureMaxBytes, 'x'));
  EXPECT_FALSE(exact.result().second);
  exact.push("y");
  auto [text, cut] = exact.result();
  EXPECT_TRUE(cut);
  EXPECT_EQ(text, std::string(kCaptureMaxBytes, 'x') +
                      "\n\n[truncated: output exceeded 512KB or 200000 lines; omitted 1 bytes and 1 lines]");
  exact.push("zz\n");  // full: everything after counts
  EXPECT_EQ(exact.omitted_bytes(), 4u);
  EXPECT_EQ(exact.omitted_lines(), 2u);

  // A two-byte character across the limit is not split.
  CapturedOutput straddle;
  straddle.push(std::string(kCaptureMaxBytes - 1, 'x') + "\xC3\xA9");
  EXPECT_TRUE(straddle.truncated());
  EXPECT_EQ(straddle.result().first.substr(0, kCaptureMaxBytes), std::string(kCaptureMaxBytes - 1, 'x') + "\n");
  EXPECT_EQ(straddle.omitted_bytes(), 2u);
  EXPECT_EQ(straddle.omitted_lines(), 1u);
}

TEST(CapturedOutput, LineLimit) {
  CapturedOutput c;
  std::string lines;
  for (int i = 0; i < 200001; ++i) lines += "x\n";
  c.push(lines);
  auto [text, cut] = c.result();
  EXPECT_TRUE(cut);
  EXPECT_EQ(text.substr(0, 400000), lines.substr(0, 400000));
  EXPECT_EQ(text.substr(400000),
            "\n\n[truncated: output exceeded 512KB or 200000 lines; omitted 2 bytes and 1 lines]");
}

class Notifier : public ::testing::Test {
 protected:
  std::shared_ptr<outbox::LineQueue> queue = std::make_shared<outbox::LineQueue>();
  outbox::LineSender sender{queue};

  std::vector<Json> taken() {
    std::vector<Json> out;
    std::lock_guard lock(queue->mu);
    for (auto& l : queue->lines) {
      EXPECT_EQ(l.back(), '\n');
      out.push_back(Json::parse(l));
    }
    queue->lines.clear();
    return out;
  }
};

TEST_F(Notifier, BatchesBySizeAndAgeWithOneSharedClock) {
  OutputNotifier n("s1", "c1", "bash", &sender);
  n.push(Stream::stdout_, std::string(10000, 'a'));
  EXPECT_TRUE(taken().empty());
  n.push(Stream::stdout_, std::string(10000, 'b'));  // 20000 bytes gathered: sent at once, whole
  auto sent = taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Json{{"jsonrpc", "2.0"},
                           {"method", "tools.output"},
                           {"params",
                            {{"chunk", std::string(10000, 'a') + std::string(10000, 'b')},
                             {"commandShellId", "bash"},
                             {"sessionId", "s1"},
                             {"stream", "stdout"},
                             {"toolCallId", "c1"}}}}));

  n.push(Stream::stderr_, "e");  // stays: the last send was just now
  n.push(Stream::stdout_, std::string(kNotifyBufferBytes, 'c'));
  EXPECT_EQ(taken().size(), 1u);
  std::this_thread::sleep_for(kNotifyAge + 10ms);
  n.push(Stream::stderr_, "f");  // old enough now
  sent = taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["params"]["chunk"], "ef");
  EXPECT_EQ(sent[0]["params"]["stream"], "stderr");

  n.push(Stream::stdout_, "tail");
  n.push(Stream::stderr_, "etail");
  n.finish();
  sent = taken();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["params"]["stream"], "stdout");
  EXPECT_EQ(sent[1]["params"]["stream"], "stderr");
}

TEST_F(Notifier, StopsAfter1024AndWithoutSender) {
  OutputNotifier n("s", "c", "bash", &sender);
  for (int i = 0; i < 1100; ++i) n.push(Stream::stdout_, std::string(kNotifyBufferBytes, 'x'));
  n.finish();
  EXPECT_EQ(taken().size(), 1024u);
  EXPECT_EQ(n.sent(), 1024u);
  EXPECT_EQ(n.dropped_bytes(), 76u * kNotifyBufferBytes);

  OutputNotifier none("local", "local", "bash", nullptr);
  none.push(Stream::stdout_, std::string(kNotifyBufferBytes, 'x'));
  none.finish();
  EXPECT_EQ(none.sent(), 0u);
  EXPECT_EQ(none.dropped_bytes(), kNotifyBufferBytes);

  // The interface gone: pushes are dropped by the queue, the notifier carries on.
  {
    outbox::LineReceiver gone(queue);
  }
  OutputNotifier late("s", "c", "bash", &sender);
  late.push(Stream::stdout_, std::string(kNotifyBufferBytes, 'x'));
  late.finish();
  EXPECT_EQ(late.sent(), 1u);
}

}  // namespace
}  // namespace kivo::tools::shell
