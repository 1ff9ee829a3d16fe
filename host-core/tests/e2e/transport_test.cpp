// The wire as the interface sees it: framing, envelopes, the loop's own answers, shutdown.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "host_client.hpp"
#include "mutations.hpp"
#include "support/unicode.hpp"

namespace kivo::testing {
namespace {

// One host takes all ten lines in turn, so each answer also shows that the bad line before it left
// the loop running. No handshake is made: a line that cannot be read as a request is answered with
// -32700 before the handshake gate can refuse it with 1001. The id stays null even where the line
// holds a readable "id":1.
TEST(Transport, ParseErrorsAnswerWithNullIdAndNoData) {
  HostProcess host;
  const char* bad_lines[] = {
      "not json",
      "{\"id\":1}",                                // no method
      "{\"id\":1,\"method\":5}",                   // method not a string
      "{\"id\":1,\"Method\":\"app.health\"}",      // names are case-sensitive
      "{\"id\":1,\"id\":2,\"method\":\"app.health\"}",  // repeated member
      "[7,\"app.health\"]",                        // array of the wrong length
      "[{\"id\":1,\"method\":\"app.health\"}]",    // a batch fails whole
      "\"app.health\"",
      "{}",
      "{\"id\":1,\"method\":\"app.health\"} x",   // trailing text
  };
  for (const char* line : bad_lines) {
    host.send_line(line);
    Json resp = host.read_json();
    SCOPED_TRACE(line);
    EXPECT_EQ(resp["jsonrpc"], "2.0");
    EXPECT_TRUE(resp["id"].is_null());
    EXPECT_EQ(resp["error"]["code"], -32700);
    EXPECT_TRUE(resp["error"]["message"].get<std::string>().starts_with("parse error: "));
    // Other refusals do carry data, such as the UNAUTHORIZED errorCode that comes with 1001.
    EXPECT_FALSE(resp["error"].contains("data"));
  }
  EXPECT_EQ(host.finish(), 0);
}

TEST(Transport, DeepNestingIsRefusedAtLevel128) {
  HostProcess host;
  auto nested = [](int depth) {
    // The envelope object adds one level to these depth - 1 arrays, so nested(127) holds 126
    // bracket pairs and is 127 levels deep. The depth must be at least 1, since a negative count
    // would turn into a huge string size.
    std::string open(depth - 1, '['), close(depth - 1, ']');
    return "{\"id\":1,\"method\":\"app.getVersion\",\"params\":" + open + close + "}";
  };
  host.send_line(nested(127));  // the envelope's own object is level 1
  Json ok = host.read_json();
  EXPECT_EQ(ok["error"]["code"], 1001) << ok.dump();  // read fine; refused by the gate
  // Here 127 arrays inside the envelope object make 128 levels. The code changes from 1001 to
  // -32700 because the line now fails in the parser and never gets as far as the gate.
  host.send_line(nested(128));
  Json bad = host.read_json();
  EXPECT_EQ(bad["error"]["code"], -32700) << bad.dump();
  EXPECT_EQ(host.finish(), 0);
}

TEST(Transport, RequestsWithoutIdAreDroppedAndBlankLinesIgnored) {
  HostProcess host;
  host.send_line("");
  host.send_line("   \t ");
  // The params are those of a handshake that would succeed, so only the absent id keeps it from
  // opening the gate for the call below.
  host.send_line(R"({"jsonrpc":"2.0","method":"app.handshake","params":{"protocolVersion":11}})");
  // An explicit null id counts as no id at all.
  host.send_line(R"({"jsonrpc":"2.0","id":null,"method":"app.handshake","params":{"protocolVersion":11}})");
  // Neither notification ran the handshake: the gate still refuses.
  Json err = host.call_error("app.getVersion");
  EXPECT_EQ(err["code"], 1001);
  EXPECT_EQ(err["message"], "handshake required");
  EXPECT_EQ(host.finish(), 0);
}

TEST(Transport, IdsAreEchoedExactly) {
  HostProcess host;
  host.handshake();
  // The ids include the largest unsigned 64-bit integer and both ends of the signed range, which
  // would change if they passed through a double, as well as an empty string, an array and an
  // object.
  const char* ids[] = {"42", "1.5", "\"\"", "\"abc\"", "-7", "18446744073709551615", "{\"a\":[1,true]}",
                       "[1,2]", "true", "9223372036854775807", "-9223372036854775808"};
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    host.send_line(std::string("{\"id\":") + id + ",\"method\":\"app.getVersion\"}");
    // The raw line is compared, not parsed JSON, because parsing could hide a change in how the id
    // is spelled.
    auto line = host.read_line();
    ASSERT_TRUE(line);
    // Ending the prefix with the result member shows that nothing follows the id's own text and
    // that the request was served, not refused.
    std::string expect_prefix = std::string("{\"jsonrpc\":\"2.0\",\"id\":") + id + ",\"result\":";
    EXPECT_TRUE(line->starts_with(expect_prefix)) << *line;
  }
  EXPECT_EQ(host.finish(), 0);
}

TEST(Transport, EnvelopeMemberOrderAndArrayForm) {
  HostProcess host;
  // The array form gives id, method and params by position. The answer still comes back as an
  // object, and whole lines are compared so that the member order is fixed too.
  host.send_line(R"([7,"app.health",{}])");
  EXPECT_EQ(*host.read_line(),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":1001,"message":"handshake required","data":{"errorCode":"UNAUTHORIZED"}}})");
  // "jsonrpc" is neither required nor checked; CRLF endings read like LF.
  host.send_line("{\"jsonrpc\":\"1.0\",\"id\":8,\"method\":\"app.handshake\",\"params\":{\"protocolVersion\":11}}\r");
  EXPECT_EQ(*host.read_line(),
            R"({"jsonrpc":"2.0","id":8,"result":{"capabilities":["tools","sessions","providers","secrets","plugins","permissions","scheduled","artifacts","plans","search","turns","notifications"],"protocolVersion":11,"version":"0.25.2"}})");
  // This request also leaves out params, and it is served because the handshake with id 8 opened
  // the gate.
  host.send_line(R"({"id":9,"method":"app.getVersion"})");
  EXPECT_EQ(*host.read_line(),
            R"({"jsonrpc":"2.0","id":9,"result":{"name":"kivo-desktop-host-core","protocolVersion":11,"version":"0.25.2"}})");
  EXPECT_EQ(host.finish(), 0);
}

TEST(Transport, OverlongLineIsAnsweredAndTheNextRequestServed) {
  HostProcess host;
  host.handshake();
  // 67,108,865 bytes with the line feed: one over the limit.
  std::string head = R"({"id":"big","method":"app.getVersion","params":{"pad":")";
  std::string tail = "\"}}";
  // The padding makes the text exactly 67,108,864 bytes (64 MiB). The line feed counts towards the
  // limit, so the line is 67,108,865 bytes long.
  std::string big = head + std::string(67'108'864 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(big.size() + 1, 67'108'865u);
  // A write this large can block until the host has read most of it, so a second thread does it
  // while this one waits for the answer. The thread uses big by reference and is joined before big
  // goes away.
  std::thread writer([&] {
    host.send_raw(big + "\n" + R"({"id":2,"method":"app.getVersion"})" + "\n");
  });
  Json first = host.read_json(60s);
  writer.join();
  // The id is still recovered from a line that is refused for its length.
  EXPECT_EQ(first["id"], "big");
  EXPECT_EQ(first["error"]["code"], 1002);
  EXPECT_EQ(first["error"]["message"], "request line exceeds 64 MiB");
  EXPECT_EQ(first["error"]["data"]["errorCode"], "LIMIT_EXCEEDED");
  // The second request went out in the same write, so its answer shows that the rest of the long
  // line was skipped up to its line feed and no further.
  Json second = host.read_json(30s);
  EXPECT_EQ(second["id"], 2);
  EXPECT_TRUE(second.contains("result"));
  EXPECT_EQ(host.finish(), 0);
}

TEST(Transport, LineExactlyAtTheLimitIsARequest) {
  HostProcess host;
  host.handshake();
  std::string head = R"({"id":3,"method":"app.getVersion","params":{"pad":")";
  std::string tail = "\"}}";
  // One byte less padding than in the overlong case: 67,108,863 bytes of text and the line feed
  // make 67,108,864, which is still accepted.
  std::string line = head + std::string(67'108'863 - head.size() - tail.size(), 'y') + tail;
  ASSERT_EQ(line.size() + 1, 67'108'864u);
  std::thread writer([&] { host.send_raw(line + "\n"); });
  Json resp = host.read_json(60s);
  writer.join();
  EXPECT_EQ(resp["id"], 3);
  EXPECT_TRUE(resp.contains("result")) << resp.dump().substr(0, 300);
  EXPECT_EQ(host.finish(), 0);
}

TEST(Transport, OverlongLineCutInsideAMultibyteCharacterIsStillAnswered) {
  HostProcess host;
  host.handshake();
  // The byte past the limit is the middle of a 3-byte character: the line is judged on its
  // raw bytes, answered, and the host goes on.
  std::string head = R"({"id":-12.5,"method":"x","p":")";
  std::string body;
  while (head.size() + body.size() < 67'108'864 + 30) body += "\xE2\x82\xAC";  // euro sign
  std::string big = head + body + "\"}";
  // The head is 30 bytes, which leaves 67,108,834 bytes up to the limit: 22,369,611 whole euro
  // signs and one byte more. Byte 67,108,864 is therefore a first byte, 0xE2, and the cut falls
  // right after it. A change to the head's length can move the cut to a character boundary, and
  // this check then stops the test.
  ASSERT_EQ((67'108'864 - head.size()) % 3, 1u);  // byte 67,108,865 is a continuation byte
  std::thread writer([&] { host.send_raw(big + "\n" + R"({"id":4,"method":"app.getVersion"})" + "\n"); });
  Json first = host.read_json(60s);
  writer.join();
  EXPECT_EQ(first["id"], -12);  // the peek reads the integer part
  EXPECT_EQ(first["error"]["code"], 1002);
  Json second = host.read_json(30s);
  EXPECT_EQ(second["id"], 4);
  EXPECT_EQ(host.finish(), 0);
}

TEST(Transport, OverlongLineWithoutIdGetsNullId) {
  HostProcess host;
  // The text alone is over the limit and has no JSON in it, so there is no id to find. No
  // handshake was made either, yet the answer is 1002 and not 1001: the length is judged before
  // the gate.
  std::string big(67'108'865, 'z');
  std::thread writer([&] { host.send_raw(big + "\n"); });
  Json first = host.read_json(60s);
  writer.join();
  EXPECT_TRUE(first["id"].is_null());
  EXPECT_EQ(first["error"]["code"], 1002);
  EXPECT_EQ(host.finish(), 0);
}

TEST(Transport, InvalidUtf8EndsTheHostWithAReadError) {
  HostProcess host;
  // The byte 0xFF cannot occur in UTF-8. Unlike a malformed request, which gets a -32700 answer,
  // it ends the whole process with status 1.
  host.send_raw("{\"id\":1,\"method\":\"app.getVersion\",\"x\":\"\xff\"}\n");
  EXPECT_EQ(host.finish(), 1);
  EXPECT_NE(host.stderr_text().find("Error: host stdin read failed: stream did not contain valid UTF-8"),
            std::string::npos)
      << host.stderr_text();
}

// Damaged request lines (valid UTF-8; other bytes end the host, above) are each answered or
// dropped, and the host goes on answering.
TEST(Transport, MutatedRequestLinesAreAnsweredOrDropped) {
  HostProcess host;
  host.handshake();
  const std::vector<std::string> seeds = {
      R"({"jsonrpc":"2.0","id":1,"method":"session.list","params":{}})",
      R"({"jsonrpc":"2.0","id":"two","method":"settings.get"})",
      R"({"jsonrpc":"2.0","id":3,"method":"session.get","params":{"id":"nobody","limit":5}})",
      R"({"jsonrpc":"2.0","id":4,"method":"search.query","params":{"query":"café","limit":[1,2.5,null]}})",
      R"({"jsonrpc":"2.0","id":5,"method":"session.appendMessage","params":{"sessionId":"s1","message":{"id":"m1","role":"user","content":"hi","createdAt":"2025-01-01T00:00:00Z"}}})",
      R"([6,"app.getVersion",{}])",
  };
  Mutator mutator(0x5eed0101);
  size_t sent = 0;
  for (int batch = 0; batch < 20; ++batch) {
    std::string lines;
    for (auto& line : mutator.corpus(seeds, 100)) {
      // One invalid line would end the host with status 1 and stop the whole run.
      if (!unicode::is_valid_utf8(line)) continue;
      lines += line + "\n";
      ++sent;
    }
    // Dropped lines give no answer, so the number of answers cannot be known beforehand. The reply
    // to this valid last request marks the end of the batch instead.
    const std::string marker = "marker-" + std::to_string(batch);
    lines += R"({"jsonrpc":"2.0","id":")" + marker + R"(","method":"app.getVersion"})" "\n";
    host.send_raw(lines);
    for (;;) {
      auto line = host.read_line(30s);
      ASSERT_TRUE(line) << "no answer to " << marker << "; stderr: " << host.stderr_text();
      Json msg = Json::parse(*line);
      ASSERT_EQ(msg["jsonrpc"], "2.0") << *line;
      // Comparing the two booleans with != demands exactly one of result and error; both or
      // neither fails.
      ASSERT_TRUE(msg.contains("result") != msg.contains("error")) << *line;
      if (msg["id"] == marker) break;
    }
  }
  // Guards against a run in which the filter removed nearly everything and the loop proved little.
  EXPECT_GT(sent, 1000u);
  EXPECT_EQ(host.finish(), 0) << host.stderr_text();
}

TEST(Transport, EndOfInputWritesEveryResponseAndExitsZero) {
  HostProcess host;
  std::string batch = R"({"id":0,"method":"app.handshake","params":{"protocolVersion":11}})" "\n";
  // The line feed is a separate ordinary literal, because inside a raw string \n would stay two
  // characters.
  for (int i = 1; i <= 20; ++i) batch += R"({"id":)" + std::to_string(i) + R"(,"method":"app.health"})" "\n";
  // A last line without its line feed still counts.
  batch += R"({"id":21,"method":"app.getVersion"})";
  host.send_raw(batch);
  // Input ends before any answer is read, so requests still in progress at that point must be
  // finished too.
  host.close_stdin();
  // Answers are collected by id, so their order does not matter.
  std::set<int> seen;
  for (;;) {
    auto line = host.read_line(20s);
    if (!line) break;
    Json msg = Json::parse(*line);
    seen.insert(msg["id"].get<int>());
  }
  // Ids 0 to 21: the handshake, twenty health calls and the unterminated last line.
  EXPECT_EQ(seen.size(), 22u);
  EXPECT_EQ(host.wait_exit(), 0);
  EXPECT_NE(host.stderr_text().find("host-core starting"), std::string::npos);
}

TEST(Transport, ClosedStdoutEndsWithWriteFailureNotASignal) {
  HostProcess host;
  host.handshake();
  // Closing our end of the host's stdout makes its next write fail with EPIPE.
  host.close_stdout();
  host.send_line(R"({"id":5,"method":"app.getVersion"})");
  host.send_line(R"({"id":6,"method":"app.getVersion"})");
  // Input is still open here, so it is the failed write that ends the host. A death by SIGPIPE
  // would leave no chance to write the message checked below.
  auto status = host.wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(host.stderr_text().find("Error: host stdout write failed: "), std::string::npos) << host.stderr_text();
}

}  // namespace
}  // namespace kivo::testing
