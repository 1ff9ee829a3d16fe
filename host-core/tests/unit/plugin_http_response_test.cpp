// The reader of the answer to a package download's own HTTP request: its framing by length,
// chunks and the connection's end, the lengths it refuses at once, and seeded mutations of
// valid answers fed in one piece and in random pieces.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "error_text.hpp"
#include "mutations.hpp"
#include "plugins/http_response.hpp"

namespace kivo::plugins {
namespace {

using testing::error_of;

// Small enough for the cases to step just over it: a length of 4097, an unframed body of 4097
// bytes, or chunks of 0x800 and 0x801 bytes (2048 + 2049 = 4097).
constexpr uint64_t kCap = 4096;
const std::string kInvalid = "PLUGIN_NETWORK: invalid HTTP response";
// The text says 50MB even though the reader here gets a cap of 4096: the wording is fixed and not
// derived from the cap.
const std::string kTooLarge = "PLUGIN_INVALID: package exceeds 50MB limit";
// Ends with the URL handed to the reader in read_answer, so the two must change together.
const std::string kIncomplete = "PLUGIN_NETWORK: incomplete HTTP response from http://h/p";

// The body, or the error text, of an answer fed in pieces of `step` bytes (0: in one piece);
// a feed that reports the body complete ends the reading as the download does.
std::string read_answer(std::string_view bytes, size_t step = 0) {
  // Declared outside the lambda because error_of hands back only a text; it stays empty when the
  // reader throws.
  std::string body;
  const std::string e = error_of([&] {
    HttpResponseReader reader("http://h/p", kCap);
    bool done = false;
    if (step == 0) {
      done = reader.feed(bytes);
    } else {
      // The bound is tested before substr, so a start past the end is never asked for and the last
      // piece may be shorter than the step. With no bytes at all, feed is not called here, while
      // the one-piece branch feeds an empty view; both must end in the same error.
      for (size_t at = 0; at < bytes.size() && !done; at += step) done = reader.feed(bytes.substr(at, step));
    }
    // Kept inside the lambda because an answer that was cut short is only known to be incomplete
    // once the bytes have ended, and that error has to be caught too.
    body = reader.finish();
  });
  // The prefix keeps a body apart from an error text, and makes an empty body visible as "body:".
  return e == testing::kNoError ? "body:" + body : e;
}

// The answer with its control bytes escaped, for failure messages.
std::string printable(std::string_view s) {
  std::string out;
  for (const char c : s) {
    // Where char is signed, 0xFF would be negative and print as a negative number instead of ff.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F) {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out += c;
    }
  }
  return out;
}

// Some pairs of cases fix which fault is reported. A length of 2^64 is too large, but next to a
// differing length the disagreement wins and the answer is invalid. A chunk size of 2^64 (hex 1
// and sixteen zeros) is invalid, not too large. A malformed length is refused even when chunked
// framing would have overridden it.
TEST(OwnHttpResponse, FramingsAndRefusals) {
  struct Case {
    std::string name;
    std::string answer;
    std::string expect;  // "body:..." or the error
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nxyzTRAILING", "body:xyz"},
      {"zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nignored", "body:"},
      {"leading zeros and blanks", "HTTP/1.1 200 OK\r\nContent-Length:  \t003 \r\n\r\nabc", "body:abc"},
      {"the same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\nabc", "body:abc"},
      {"until the end", "HTTP/1.1 200 OK\r\nX: \xFF\r\n\r\nall of it", "body:all of it"},
      {"no headers", "HTTP/1.0 200\r\n\r\nb", "body:b"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=1\r\nde\r\nA \r\n0123456789\r\n0\r\nT: 1\r\n\r\n",
       "body:abcde0123456789"},
      {"chunked wins over a length", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       "body:ab"},
      {"length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n" + std::string(100, 'x'), kTooLarge},
      {"length of 2^64-1", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\nx", kTooLarge},
      {"length above the cap", "HTTP/1.1 200 OK\r\nContent-Length: 4097\r\n\r\nx", kTooLarge},
      {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Length: 5000\r\n\r\n0123456789", kInvalid},
      {"two different lengths, both huge",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Length: 18446744073709551616\r\n\r\n0123456789", kInvalid},
      {"a signed length", "HTTP/1.1 200 OK\r\nContent-Length: +3\r\n\r\nabc", kInvalid},
      {"a length list", "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\n\r\nabc", kInvalid},
      {"an empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\nabc", kInvalid},
      {"a bad length beside chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: x\r\n\r\n0\r\n\r\n",
       kInvalid},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", "PLUGIN_NETWORK: http://h/p answered with status 404"},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", kInvalid},
      {"a short status", "HTTP/1.1 20\r\n\r\n", kInvalid},
      {"a status with letters", "HTTP/1.1 2x0 OK\r\n\r\n", kInvalid},
      {"a four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", kInvalid},
      {"no empty line", "HTTP/1.1 200 OK\r\nno end", kInvalid},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab", kIncomplete},
      {"chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", kIncomplete},
      {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", kIncomplete},
      {"a chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n0\r\n\r\n", kInvalid},
      {"a chunk size that is not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", kInvalid},
      {"a chunk size line ended by LF alone", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\nab\r\n0\r\n\r\n", kInvalid},
      {"a chunk size beyond 64 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", kInvalid},
      {"chunks above the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'a') +
                                   "\r\n801\r\n", kTooLarge},
      {"an endless chunk size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(5000, '0'), kInvalid},
      {"an unframed body above the cap", "HTTP/1.1 200 OK\r\n\r\n" + std::string(4097, 'x'), kTooLarge},
      {"an endless head", "HTTP/1.1 200 OK\r\n" + std::string(70000, 'h'), kInvalid},
      {"nothing", "", kInvalid},
  };
  // Chunk sizes are hex, with an extension or trailing blank ignored: "3", "2;x=1" and "A " give 3
  // + 2 + 10 = 15 body bytes. In the case above the cap, the second size line alone brings the
  // refusal, since none of its data follows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_answer(c.answer), c.expect);
    // The same in pieces of every small size: the framing does not depend on how bytes arrive.
    for (size_t step : {1u, 2u, 3u, 7u, 64u}) EXPECT_EQ(read_answer(c.answer, step), c.expect) << step;
  }
}

// Drives the reader by hand to see its state between feeds, which read_answer hides.
TEST(OwnHttpResponse, ALengthFramedBodyIsCompleteWithoutTheConnectionsEnd) {
  HttpResponseReader reader("http://h/p", kCap);
  // The head and two of the four body bytes have arrived, so the status is known but the body is
  // not complete.
  EXPECT_FALSE(reader.feed("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab"));
  EXPECT_TRUE(reader.head_done());
  EXPECT_EQ(reader.status(), 200);
  // "cd" fills the length of 4; the rest of the piece is left out of the body.
  EXPECT_TRUE(reader.feed("cd and more"));
  EXPECT_EQ(reader.finish(), "abcd");
}

// Checks properties instead of fixed answers, since the right outcome of a mutated answer is not
// known beforehand.
TEST(OwnHttpResponse, MutatedAnswersAreReadOrRefusedAlike) {
  const std::vector<std::string> seeds = {
      "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nContent-Type: application/zip\r\n\r\nhello world",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;ext=\"x\"\r\n \r\n5\r\nworld\r\n0\r\nT: v\r\n\r\n",
      "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nuntil the connection ends",
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Length: 10\r\n\r\n0123456789",
  };
  const std::vector<std::string> tokens = {"\r\n", "\r\n\r\n", "Content-Length: ", "18446744073709551616", "99999",
                                           "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", "ffffffffffffffff", ";", ":"};
  // The seed is a constant, so a failing answer can be met again on the next run.
  testing::Mutator mut(4107);
  std::vector<std::string> corpus = mut.corpus(seeds, 3000);
  for (size_t i = 0; i < 1000; ++i) corpus.push_back(mut.insert(seeds[mut.pick(seeds.size())], tokens));
  size_t read = 0;
  for (const auto& answer : corpus) {
    const std::string whole = read_answer(answer);
    // Answered with a body no larger than the cap, or refused with one of the reader's texts.
    if (whole.starts_with("body:")) {
      ++read;
      // 5 is the length of the "body:" prefix added by read_answer.
      EXPECT_LE(whole.size() - 5, kCap);
    } else {
      // The status refusal is matched by its start only, because a mutation may change the digits
      // of the status.
      EXPECT_TRUE(whole == kInvalid || whole == kTooLarge || whole == kIncomplete || whole.starts_with("PLUGIN_NETWORK: http://h/p answered"))
          << whole;
    }
    // Bytes arriving in other pieces give the same outcome.
    EXPECT_EQ(read_answer(answer, 1 + mut.pick(9)), whole) << printable(answer);
  }
  // The corpus reaches both sides.
  EXPECT_GT(read, corpus.size() / 10);
  // With the check above, this keeps the test from passing on a one-sided corpus: for 4000
  // answers, more than 400 and fewer than 3600 must yield a body.
  EXPECT_LT(read, corpus.size() - corpus.size() / 10);
}

}  // namespace
}  // namespace kivo::plugins
