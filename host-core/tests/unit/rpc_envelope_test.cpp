// Envelopes and the id peek of over-long lines.
#include <gtest/gtest.h>

#include "outbox/notification.hpp"
#include "rpc/envelope.hpp"
#include "rpc/errors.hpp"
#include "rpc/params.hpp"
#include "rpc/stdio.hpp"

namespace kivo::rpc {
namespace {

// Pins the wire form of JSON-RPC messages in both directions. Writers must give one exact line
// ending in a line feed, read_request must accept or refuse whole requests with exact error texts,
// and the parameter readers run on params that are already parsed. peek_jsonrpc_id is a separate
// path that recovers an id from text that may be cut off mid-document.
TEST(Envelope, ResponseAndNotificationLines) {
  EXPECT_EQ(result_line(7, Json::object()), "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n");
  EXPECT_EQ(error_line(7, rpc_err(1002, "id required", "INVALID_PARAMS")),
            "{\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":1002,\"message\":\"id required\","
            "\"data\":{\"errorCode\":\"INVALID_PARAMS\"}}}\n");
  EXPECT_EQ(result_line(nullptr, nullptr), "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":null}\n");
  EXPECT_EQ(outbox::notification_line("tools.output", nullptr),
            "{\"jsonrpc\":\"2.0\",\"method\":\"tools.output\",\"params\":null}\n");
  // Control characters are escaped, so a line never holds a raw line feed; non-ASCII stays.
  Json r{{"t", "a\nb\x01\tc\u00e9"}};
  EXPECT_EQ(result_line(1, r), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"t\":\"a\\nb\\u0001\\tc\u00e9\"}}\n");
}

TEST(Envelope, RequestReading) {
  // The version value and unknown fields don't matter, and a repeated key inside an ignored value
  // passes, whereas a repeated `method` at the top level is refused below.
  auto r = read_request(R"({"jsonrpc":"1.0","id":"x","method":"m","params":[1],"extra":{"a":1,"a":2}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r->id, "x");
  EXPECT_EQ(r->method, "m");
  EXPECT_EQ(*r->params, Json::array({1}));
  // The positional form is id, method, params; null in the first or last place reads as absent.
  auto arr = read_request(R"([null,"m",null])");
  ASSERT_TRUE(arr);
  EXPECT_FALSE(arr->id);
  EXPECT_FALSE(arr->params);
  EXPECT_EQ(read_request(R"({"id":1})").error(), "missing field `method`");
  EXPECT_EQ(read_request(R"({"id":1,"method":5})").error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_request(R"({"method":"a","method":"b"})").error(), "duplicate field `method`");
  EXPECT_FALSE(read_request("[1,2]"));
  EXPECT_FALSE(read_request("null"));
}

TEST(Params, RequiredAndOptionalReaders) {
  Json p{{"id", ""}, {"n", 5}, {"f", 5.0}, {"big", 18446744073709551615ull}, {"b", true}, {"l", {"a", "b"}},
         {"mixed", {"a", 1}}};
  EXPECT_EQ(require_id(p), "");
  try {
    require_str(p, "n");
    FAIL();
  } catch (const RpcFailure& f) {
    EXPECT_EQ(f.error().code, 1002);
    EXPECT_EQ(f.error().message, "n required");
  }
  EXPECT_THROW(require_id(Json::array({"id"})), RpcFailure);
  EXPECT_EQ(opt_i64(p, "n"), 5);
  // No conversion is attempted: 5.0 is not an integer, and 18446744073709551615 is above the int64
  // maximum, so both read as absent.
  EXPECT_FALSE(opt_i64(p, "f"));
  EXPECT_FALSE(opt_i64(p, "big"));
  EXPECT_EQ(opt_bool(p, "b"), true);
  EXPECT_FALSE(opt_bool(p, "n"));
  EXPECT_EQ(opt_str_list(p, "l"), (std::vector<std::string>{"a", "b"}));
  // One element that isn't a string makes the whole list absent.
  EXPECT_FALSE(opt_str_list(p, "mixed"));
}

TEST(IdPeek, OverlongLineTable) {
  std::string pad(3000, 'x');
  struct Case {
    std::string text;
    Json id;
  };
  // Where padding ends the text, the document is unclosed and the id has to come from a scan: a
  // string keeps its backslash escape undecoded, -12.5 stops at the point and gives -12, and a
  // number too large for 64 bits gives null.
  const Case cases[] = {
      {R"({"id":5,"method":"m","p":")" + pad, 5},
      {R"({"method":"m","id" : "a\"b","p":")" + pad, "a\\\"b"},
      {R"({"id":-12.5,"p":")" + pad, -12},
      {R"({"id":null,"p":")" + pad, nullptr},
      {R"({"id":true,"p":")" + pad, nullptr},
      {R"({"id":+3,"p":")" + pad, nullptr},
      {R"({"id":99999999999999999999,"p":")" + pad, nullptr},
      {R"({"p":"no key here)" + pad, nullptr},
      {R"({"id" "x","id":7,"p":")" + pad, 7},  // an occurrence without a colon is passed over
      {R"({"id":{"a":1},"p":")" + pad, nullptr},
      {R"({"p":")" + pad + R"(","id":9})", nullptr},  // beyond the first 2048 bytes
      {R"({"id":[1,2],"method":"m"})", Json::array({1, 2})},  // complete JSON: copied as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(peek_jsonrpc_id(c.text), c.id);
  }
}

}  // namespace
}  // namespace kivo::rpc
