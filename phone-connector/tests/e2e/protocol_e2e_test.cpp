// The command loop of the real binary: bad input ends the run with "protocol_error", the end of
// input ends it quietly, and the exit status is 0 either way.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "connector_process.hpp"
#include "temp_dir.hpp"

namespace kivo::phone::testing {
namespace {

using namespace std::chrono_literals;

TEST(ProtocolE2E, BadLinesEndTheRunWithProtocolError) {
  const std::string bad[] = {
      "\n",
      "not json\n",
      "{\"type\":\"reply\",\"id\":1}\n",
      "{\"type\":\"reply\"} trailing\n",
      "{\"type\":\"nonsense\"}\n",
      "{\"id\":\"1\"}\n",
      "[]\n",
      "{\"type\":\"pair\"}\n{\"type\":\"pair\"}\n",
  };
  for (const auto& input : bad) {
    ConnectorProcess c(Env{{"KIVO_PHONE_API_BASE_URL", "http://127.0.0.1:9"}});
    c.send_raw(input);
    // A "pair" against a closed port may report its failure first.
    Json e = c.next_event_of("protocol_error", {"pairing_failed"});
    EXPECT_EQ(c.last_line(), "{\"type\":\"protocol_error\"}") << input;
    EXPECT_EQ(c.wait_exit(), 0) << input;
  }
}

TEST(ProtocolE2E, EndOfInputEndsQuietlyAndRepliesBeforePairingAreIgnored) {
  ConnectorProcess c;
  c.send(Json{{"type", "reply"}, {"id", "1"}, {"text", "hello"}});
  c.send(Json{{"type", "reply"}, {"id", "1"}, {"text", "bye"}, {"final", true}});
  c.send(Json{{"type", "release_incoming"}, {"id", "1"}});
  EXPECT_TRUE(c.quiet_for(300ms));
  EXPECT_EQ(c.finish(), 0);
  EXPECT_FALSE(c.read_line(100ms));
}

TEST(ProtocolE2E, MediaBeforePairingFailsWithItsTransfer) {
  ConnectorProcess c;
  c.send(Json{{"type", "media"}, {"id", "1"}, {"transfer", "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b"}});
  Json e = c.next_event();
  EXPECT_EQ(e, (Json{{"type", "media_failed"}, {"transfer", "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b"}}));
  EXPECT_EQ(c.finish(), 0);
}

TEST(ProtocolE2E, OverlongLineEndsTheRunWithoutAnEvent) {
  ConnectorProcess c;
  std::string line = "{\"type\":\"reply\",\"id\":\"1\",\"text\":\"" + std::string(131072, 'a') + "\"}\n";
  // The connector may stop reading once the line passes the limit and exit before the tail
  // is written, so a broken pipe here is one of the expected outcomes.
  try {
    c.send_raw(line);
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(c.wait_exit(), 0);
  EXPECT_FALSE(c.read_line(100ms));
}

TEST(ProtocolE2E, LineOfExactlyTheLimitIsRead) {
  ConnectorProcess c;
  std::string prefix = "{\"type\":\"reply\",\"id\":\"1\",\"text\":\"";
  std::string line = prefix + std::string(131071 - prefix.size() - 2, 'a') + "\"}";
  ASSERT_EQ(line.size(), 131071u);
  c.send_raw(line + "\n");
  c.send_raw("{\"type\":\"bogus\"}\n");
  // The first line was read as a reply (ignored before pairing); the second is refused.
  Json e = c.next_event();
  EXPECT_EQ(e.value("type", ""), "protocol_error");
  EXPECT_EQ(c.wait_exit(), 0);
}

TEST(ProtocolE2E, UnopenableMediaRootIsAProtocolError) {
  TempDir dir;
  ConnectorProcess c(Env{{"KIVO_PHONE_MEDIA_ROOT", (dir.path() / "missing").string()}});
  EXPECT_EQ(c.next_event().value("type", ""), "protocol_error");
  EXPECT_EQ(c.wait_exit(), 0);
}

TEST(ProtocolE2E, ClosedOutputDoesNotKillTheConnector) {
  ConnectorProcess c(Env{{"KIVO_PHONE_API_BASE_URL", "http://127.0.0.1:9"}});
  c.close_stdout();
  c.send(Json{{"type", "pair"}});  // its "pairing_failed" cannot be written
  std::this_thread::sleep_for(300ms);
  c.send(Json{{"type", "reply"}, {"id", "1"}, {"text", "x"}});
  EXPECT_EQ(c.finish(), 0);
}

}  // namespace
}  // namespace kivo::phone::testing
