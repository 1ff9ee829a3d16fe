// The command reader, the event writer and the line reader.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "protocol.hpp"
#include "support/json_value.hpp"
#include "support/json_writer.hpp"

namespace kivo::phone {
namespace {

// An unknown key is skipped together with its whole nested value, so "final", which follows
// "extra", is still read.
TEST(CommandReader, MatchesKeysWithoutCaseAndIgnoresOthers) {
  auto c = decode_command(
      R"({"TYPE":"media","Id":"7","transfer":"t","FILE":"f","mime":"image/png","Size":12,"sha256":"ab","extra":{"x":[1,2,{"y":null}]},"final":true})");
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->type, "media");
  EXPECT_EQ(c->id, "7");
  EXPECT_EQ(c->file, "f");
  EXPECT_EQ(c->size, 12);
  EXPECT_TRUE(c->final);
}

// "TEXT" and "text" name the same field, so they count as duplicates and "b" wins. A null is no
// value at all: the id stays "1".
TEST(CommandReader, LaterDuplicateWinsAndNullLeavesTheValue) {
  auto c = decode_command(R"({"type":"reply","text":"a","TEXT":"b","id":"1","id":null})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->text, "b");
  EXPECT_EQ(c->id, "1");
}

TEST(CommandReader, StringsWithBrokenUnicodeAreRepaired) {
  auto c = decode_command("{\"type\":\"reply\",\"text\":\"a\xFF\\ud800b\\ud83d\\ude00\"}");
  ASSERT_TRUE(c);
  // The stray byte FF and the lone surrogate d800 each become one U+FFFD (EF BF BD), while the
  // pair d83d de00 joins into one emoji. The literal is split before the "b" because the hex
  // escape would otherwise take it in as a digit.
  EXPECT_EQ(c->text, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xF0\x9F\x98\x80");
}

TEST(CommandReader, RefusesWhatIsNotOneCommandObject) {
  // The size has to be written as a plain integer that fits 64 bits: 1e3 is refused although it is
  // a whole number, and so is the value of twenty nines. Text after the object is refused too,
  // even when it is a second valid command.
  const char* bad[] = {
      "",
      "   ",
      "{",
      "[]",
      "\"reply\"",
      R"({"type":"reply"} x)",
      R"({"type":"reply"}{"type":"reply"})",
      R"({"id":1})",
      R"({"type":true})",
      R"({"final":"yes"})",
      R"({"size":1.5})",
      R"({"size":1e3})",
      R"({"size":"5"})",
      R"({"size":99999999999999999999})",
      R"({"type":"reply",})",
      R"({'type':'reply'})",
      "{\"type\":\"re\x01ply\"}",
      R"({"type":"\x"})",
  };
  for (const char* line : bad) EXPECT_FALSE(decode_command(line)) << line;
  // A top-level null decodes to a command without a type, which the loop then refuses.
  auto null_line = decode_command(" null ");
  ASSERT_TRUE(null_line);
  EXPECT_EQ(null_line->type, "");
  // The lowest 64-bit value still decodes, so the decoder itself does not turn down a negative
  // size.
  EXPECT_TRUE(decode_command(R"({"size":-9223372036854775808})"));
}

TEST(CommandReader, DeepNestingIsRefusedNotRecursedInto) {
  // A reader that called itself for each bracket could run out of stack here. The brackets sit
  // under an unknown key, so the depth limit has to hold for skipped values as well; 100 levels
  // still pass.
  std::string deep = R"({"type":"reply","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(decode_command(deep));
  std::string fine = R"({"type":"reply","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(decode_command(fine));
}

TEST(EventWriter, KeysInProtocolOrderAndOnlyWhenSet) {
  Event plain;
  plain.type = "reply_failed";
  // The line feed is part of the encoded event, so each one is a complete line for a reader that
  // goes line by line.
  EXPECT_EQ(encode_event(plain), "{\"type\":\"reply_failed\"}\n");

  Event m;
  m.type = "message";
  m.id = "3";
  m.text = "<b>&";
  m.attachments.push_back({"incoming-a.png", "image/png", 42, "00"});
  EXPECT_EQ(encode_event(m),
            "{\"attachments\":[{\"file\":\"incoming-a.png\",\"mime\":\"image/png\",\"size\":42,\"sha256\":\"00\"}],"
            "\"type\":\"message\",\"id\":\"3\",\"text\":\"\\u003cb\\u003e\\u0026\"}\n");

  Event all;
  all.type = "t";
  all.transfer = "x";
  all.media = true;
  all.qr = "q";
  all.unsupported = true;
  EXPECT_EQ(encode_event(all), "{\"type\":\"t\",\"transfer\":\"x\",\"media\":true,\"qr\":\"q\",\"unsupported\":true}\n");
}

TEST(JsonWriter, EscapesForEmbeddingAndRepairsBytes) {
  std::string out;
  json::append_string(out, "\"\\\n\r\t\x01\xE2\x80\xA8\xE2\x80\xA9\xFF\xE4\xBD\xA0");
  EXPECT_EQ(out, "\"\\\"\\\\\\n\\r\\t\\u0001\\u2028\\u2029\\ufffd\xE4\xBD\xA0\"");
}

// Writes `input` into a pipe from another thread and reads it back line by line.
std::vector<std::optional<std::string>> read_lines(const std::string& input, size_t max_lines = 10) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // A pipe holds a limited number of bytes, so writing a long line from the reading thread would
  // block before the first read.
  std::thread writer([&] {
    size_t done = 0;
    while (done < input.size()) {
      // Writes of at most 7000 bytes let a long line reach the reader in several parts.
      ssize_t w = ::write(fds[1], input.data() + done, std::min<size_t>(input.size() - done, 7000));
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    ::close(fds[1]);
  });
  LineReader reader(fds[0]);
  std::vector<std::optional<std::string>> out;
  for (size_t i = 0; i < max_lines; ++i) {
    auto line = reader.next();
    // The empty result is stored before the loop ends, so a test sees it as the last entry, be it
    // the end of the input or a refused line.
    out.push_back(line);
    if (!line) break;
  }
  ::close(fds[0]);
  // Joined after the read end is closed, since a writer blocked on a full pipe would otherwise
  // never return.
  writer.join();
  return out;
}

TEST(LineReader, KeepsTheExactLengthRule) {
  const std::string full(LineReader::kMaxLine, 'a');
  {
    auto lines = read_lines(full + "\n" + "b\r\n" + "c");
    // Three lines and the empty result at the end. "b" loses its carriage return, and "c" counts
    // as a line without a line feed.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]->size(), LineReader::kMaxLine);
    EXPECT_EQ(*lines[1], "b");
    EXPECT_EQ(*lines[2], "c");
    EXPECT_FALSE(lines[3]);
  }
  {
    // A carriage return counts among the bytes before the line feed.
    auto lines = read_lines(full + "\r\nnext\n");
    // The carriage return makes it kMaxLine + 1 bytes. The refusal ends the reading, so "next"
    // does not come out.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(lines[0]);
  }
  {
    // One byte less leaves room for the carriage return, which is then stripped: kMaxLine bytes
    // are read and kMaxLine - 1 are returned.
    auto lines = read_lines(std::string(LineReader::kMaxLine - 1, 'a') + "\r\nnext\n");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0]->size(), LineReader::kMaxLine - 1);
    EXPECT_EQ(*lines[1], "next");
  }
  {
    auto lines = read_lines(full + "a\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(lines[0]);
  }
  {
    // The last line may end with the input, within the same limit.
    auto ok = read_lines(full);
    EXPECT_EQ(ok[0]->size(), LineReader::kMaxLine);
    auto long_last = read_lines(full + "a");
    EXPECT_FALSE(long_last[0]);
  }
  {
    auto lines = read_lines("\n\nx\n");
    ASSERT_EQ(lines.size(), 4u);
    // An empty line is an empty string, which differs from the empty optional that ends the input.
    EXPECT_EQ(*lines[0], "");
    EXPECT_EQ(*lines[1], "");
    EXPECT_EQ(*lines[2], "x");
  }
}

}  // namespace
}  // namespace kivo::phone
