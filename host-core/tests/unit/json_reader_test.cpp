// The strict JSON reader.
#include <gtest/gtest.h>

#include "support/json.hpp"

namespace kivo::json {
namespace {

// Pins down parse_strict and its helpers by their results. Refused texts are matched by the start
// of their message, except the depth error, which must match exactly. Accepted texts are judged by
// value, by number kind and by the text that dump or unexpected_text makes of them.
TEST(StrictJson, RefusalsCarryDescriptions) {
  struct Case {
    std::string text;
    std::string message_prefix;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"{\"a\":1} x", "trailing characters at line 1 column"},
      {"{\"a\":1,\"a\":2}", "duplicate field `a`"},
      {"{\"o\":{\"k\":1,\"k\":1}}", "duplicate field `k`"},
      {"[1,", "EOF while parsing"},
      {"nul", "expected value"},
      {"\"a\x01\"", "control character"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    SCOPED_TRACE(c.text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(c.message_prefix)) << r.error().message;
  }
}

TEST(StrictJson, DepthLimitAndDuplicatePolicy) {
  std::string ok(127, '['), close(127, ']');
  EXPECT_TRUE(parse_strict(ok + close));
  // 127 nested arrays are the deepest accepted here; this one more pair makes 128 and is refused.
  auto deep = parse_strict("[" + ok + close + "]");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  ParseOptions last_wins;
  // Answering false lets a repeated key through, and the later value replaces the earlier: "a"
  // goes from 1 to {"b":2}.
  last_wins.duplicate_is_error = [](size_t, std::string_view) { return false; };
  auto r = parse_strict(R"({"a":1,"a":{"b":2}})", last_wins);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["a"]["b"], 2);
}

TEST(StrictJson, NumbersKeepTheirKind) {
  auto r = parse_strict(R"([5,-5,12.0,1e3,18446744073709551615,-9223372036854775808])");
  ASSERT_TRUE(r);
  const Json& a = *r;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_TRUE(a[1].is_number_integer());
  EXPECT_TRUE(a[2].is_number_float());
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_EQ(as_i64(a[0]), 5);
  EXPECT_FALSE(as_i64(a[2]));
  // 2^64-1 lies above INT64_MAX, so as_i64 gives nothing instead of a wrapped -1, while as_u64
  // returns it whole.
  EXPECT_FALSE(as_i64(a[4]));
  EXPECT_EQ(as_u64(a[4]), 18446744073709551615ull);
  EXPECT_EQ(as_i64(a[5]), INT64_MIN);
  EXPECT_EQ(unexpected_text(a[0]), "integer `5`");
  EXPECT_EQ(unexpected_text(a[2]), "floating point `12.0`");
  EXPECT_EQ(unexpected_text(Json("x")), "string \"x\"");
  EXPECT_EQ(unexpected_text(Json(true)), "boolean `true`");
  EXPECT_EQ(unexpected_text(Json::object()), "map");
  EXPECT_EQ(unexpected_text(Json::array()), "sequence");
}

TEST(StrictJson, DumpSortsKeysAndSurvivesBadUtf8) {
  Json o;
  o["b"] = 1;
  o["a"] = 2;
  o["B"] = 3;
  // Keys sort by byte value, so "B" (0x42) comes before "a" (0x61).
  EXPECT_EQ(dump(o), R"({"B":3,"a":2,"b":1})");
  EXPECT_NO_THROW(dump(Json(std::string("\xff"))));
}

}  // namespace
}  // namespace kivo::json
