// The typed readers of interface messages and stored records, and their exact refusal texts.
#include <cmath>

#include <gtest/gtest.h>

#include "sessions/messages.hpp"
#include "support/json.hpp"
#include "transcripts/records.hpp"
#include "json_text.hpp"

namespace kivo {
namespace {

using sessions::ui_message_from_value;
using sessions::ui_messages_from_value;

using testing::parse_json;

// The smallest message that reads, with one key set to `value` (raw JSON) or removed (empty).
Json message_with(std::string_view key, std::string_view value) {
  // These four keys are the required ones, so a test that changes one key knows that any refusal
  // comes from that change.
  Json m = parse_json(R"({"id":"m1","role":"user","content":"hi","createdAt":"2025-01-01T00:00:00.000Z"})");
  // Empty text is not JSON, so it is free to mean removal. An empty string value has to be passed
  // with its quotes, as `""` in raw JSON.
  if (value.empty()) {
    m.erase(std::string(key));
  } else {
    // The text is parsed, not stored as a string, so `12.0` arrives as a float and `"12"` with its
    // quotes as a string. The number cases below depend on that difference.
    m[std::string(key)] = parse_json(value);
  }
  return m;
}

// Each refusal text is compared whole. A reader that starts from a parsed value has no line or
// column to report, so nothing follows the message, unlike the stored-line readers further down.
TEST(UiMessageReader, RefusalTexts) {
  struct Case {
    std::string name;
    Json value;
    std::string error;  // empty: the message reads
  };
  // A present key of the wrong type is reported before a missing one: `{"id":5}` complains about
  // the integer, not about `role`. With several faulty keys the lowest in byte order wins, so
  // `content` is named before `role`. For integers, 9223372036854775808 is one above the i64
  // maximum but fits u64, so it is an invalid value; 18446744073709551616 is one above the u64
  // maximum, so it has already become a float and is an invalid type.
  const Case cases[] = {
      {"four required keys", message_with("content", R"("")"), ""},
      {"missing createdAt", message_with("createdAt", ""), "missing field `createdAt`"},
      {"missing role", message_with("role", ""), "missing field `role`"},
      {"content null", message_with("content", "null"), "invalid type: null, expected a string"},
      {"id an integer, role missing", parse_json(R"({"id":5})"), "invalid type: integer `5`, expected a string"},
      {"attachments a map", message_with("attachments", "{}"), "invalid type: map, expected a sequence"},
      {"not an object", Json(nullptr), "invalid type: null, expected struct UiMessage"},
      {"a string", Json("m"), "invalid type: string \"m\", expected struct UiMessage"},
      {"12.0 as an integer", message_with("responseDurationMs", "12.0"),
       "invalid type: floating point `12.0`, expected i64"},
      {"1e3 as an integer", message_with("responseDurationMs", "1e3"),
       "invalid type: floating point `1000.0`, expected i64"},
      {"2.5 as an integer", message_with("responseDurationMs", "2.5"),
       "invalid type: floating point `2.5`, expected i64"},
      {"a numeric string", message_with("responseDurationMs", R"("12")"),
       "invalid type: string \"12\", expected i64"},
      {"negative duration", message_with("responseDurationMs", "-3"), ""},
      {"above i64", message_with("revisionCount", "9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"beyond both ranges", message_with("revisionCount", "18446744073709551616"),
       "invalid type: floating point `18446744073709552000.0`, expected i64"},
      {"steering as text", message_with("steering", R"("true")"),
       "invalid type: string \"true\", expected a boolean"},
      {"steering null", message_with("steering", "null"), ""},
      {"usage empty", message_with("usage", "{}"), "missing field `inputTokens`"},
      {"usage without total", message_with("usage", R"({"inputTokens":5,"outputTokens":7})"),
       "missing field `totalTokens`"},
      {"usage short array", message_with("usage", "[1,2]"),
       "invalid length 2, expected struct MessageUsage with 6 elements"},
      {"usage counts unrelated", message_with("usage", R"({"inputTokens":1,"outputTokens":2,"totalTokens":0})"), ""},
      {"attachment without ref",
       message_with("attachments", R"([{"kind":"file","name":"a","ref":"r"},{"kind":"file","name":"b"}])"),
       "missing field `ref`"},
      {"attachment size float", message_with("attachments", R"([{"kind":"f","name":"a","ref":"r","size":1.5}])"),
       "invalid type: floating point `1.5`, expected i64"},
      {"mention start -1", message_with("skillMentions", R"([{"start":-1,"end":2,"id":"s"}])"),
       "invalid value: integer `-1`, expected u64"},
      {"mention without id", message_with("skillMentions", R"([{"start":1,"end":2}])"), "missing field `id`"},
      {"mention reversed, empty id", message_with("skillMentions", R"([{"start":7,"end":3,"id":""}])"), ""},
      {"mention as a string", message_with("skillMentions", R"(["s"])"),
       "invalid type: string \"s\", expected struct SkillMention"},
      {"first faulty key in byte order", parse_json(R"({"role":5,"content":[],"id":"a"})"),
       "invalid type: sequence, expected a string"},
      {"thirty elements", parse_json(R"(["a","b","c",null,null,null,null,null,"t",null,null,null,null,null,null,
                                   null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])"),
       ""},
      {"five elements", parse_json(R"(["a","b","c",null,null])"),
       "invalid length 8, expected struct UiMessage with 31 elements"},
      {"thirty-two elements", parse_json(R"(["a","b","c",null,null,null,null,null,"t",null,null,null,null,null,null,null,
                                       null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,1])"),
       "invalid length 32, expected fewer elements in array"},
      {"null in a required position", parse_json(R"(["a",null,"c"])"), "invalid type: null, expected a string"},
  };
  // The array rows show how positions work. Missing optional positions at the end count as absent,
  // so thirty of 31 elements read. With five elements, indexes 5 to 7 are passed over as absent
  // and index 8, the required `createdAt`, has nothing to take, which gives "invalid length 8" and
  // not 5. One element too many is refused as well.
  for (const auto& c : cases) {
    // All rows fail at the same source lines, so the trace is what tells which row it was.
    SCOPED_TRACE(c.name);
    auto r = ui_message_from_value(c.value);
    if (c.error.empty()) {
      // The conditional keeps `error()` from being called on a message that did read.
      EXPECT_TRUE(r) << (r ? "" : r.error());
    } else {
      // This must be fatal, because `error()` below has a meaning only after a refusal. It also
      // ends the test, so later rows do not run.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// `bare` is the yardstick: the same message with unknown keys and nulls added has to read as an
// equal record.
TEST(UiMessageReader, NullIsAbsenceAndUnknownKeysAreSkipped) {
  auto bare = ui_message_from_value(message_with("content", R"("")"));
  ASSERT_TRUE(bare);
  Json noisy = message_with("content", R"("")");
  noisy["foo"] = parse_json("[1,2]");
  // Keys match by exact case. Were `ID` taken for `id`, the number 3 would be refused, since an id
  // must be a string.
  noisy["ID"] = 3;
  noisy["thinking"] = nullptr;
  noisy["usage"] = nullptr;
  noisy["attachments"] = nullptr;
  noisy["sessionMessage"] = nullptr;
  auto r = ui_message_from_value(noisy);
  ASSERT_TRUE(r);
  // Comparing the whole record also covers the fields that are not checked one by one below, such
  // as `attachments`.
  EXPECT_EQ(*r, *bare);
  EXPECT_FALSE(r->thinking);
  EXPECT_FALSE(r->usage);
  EXPECT_FALSE(r->session_message);
  // Writing back leaves out the absent fields instead of writing them as null, and drops the
  // unknown keys. The empty `content` stays, because it is required and an empty string is a
  // value.
  EXPECT_EQ(sessions::to_value(*r), parse_json(R"({"id":"m1","role":"user","content":"","createdAt":"2025-01-01T00:00:00.000Z"})"));

  // Present values of every kind are kept: an empty list is not none, false is a JSON value.
  Json kept = message_with("attachments", "[]");
  // `error` and `toolArgs` take any JSON value, so a false or a plain string is kept as it came;
  // null alone would mean absence.
  kept["error"] = false;
  kept["toolArgs"] = "raw";
  kept["skillMentions"] = Json::array();
  auto k = ui_message_from_value(kept);
  ASSERT_TRUE(k);
  // Having a value and being empty are checked apart: `[]` must give a list with no elements,
  // where null gave no list at all.
  ASSERT_TRUE(k->attachments);
  EXPECT_TRUE(k->attachments->empty());
  EXPECT_EQ(k->error, Json(false));
  EXPECT_EQ(k->tool_args, Json("raw"));

  // A usage with only the required counts writes back without the optional ones.
  auto u = ui_message_from_value(message_with("usage", R"({"inputTokens":5,"outputTokens":7,"totalTokens":12})"));
  ASSERT_TRUE(u);
  // The three optional counts must not come back as null or zero, or a stored message would change
  // just by being read and written.
  EXPECT_EQ(sessions::to_value(*u)["usage"], parse_json(R"({"inputTokens":5,"outputTokens":7,"totalTokens":12})"));
}

TEST(UiMessageReader, RepeatedKeyInRequestTextKeepsTheLastValue) {
  // The request parser reduces a repeated key below the envelope to its last value.
  json::ParseOptions opts;
  // The predicate decides by nesting depth whether a repeated key is an error. Here only depth 1
  // counts, the level of `message` itself. The two `id` keys lie one object deeper, so parsing
  // goes on and the later value replaces the earlier.
  opts.duplicate_is_error = [](size_t depth, std::string_view) { return depth == 1; };
  auto params = json::parse_strict(
      R"({"message":{"id":"first","role":"user","content":"","createdAt":"t","id":"second"}})", opts);
  ASSERT_TRUE(params);
  // By now the repeat is gone: the message reader gets a parsed value with a single `id`, and
  // cannot tell that there were two.
  auto r = ui_message_from_value((*params)["message"]);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "second");
}

// For a list null is a refusal, not an empty list. An optional list inside a message differs:
// there null means absent.
TEST(UiMessageReader, Lists) {
  EXPECT_EQ(ui_messages_from_value(Json(nullptr)).error(), "invalid type: null, expected a sequence");
  EXPECT_EQ(ui_messages_from_value(Json::object()).error(), "invalid type: map, expected a sequence");
  auto empty = ui_messages_from_value(Json::array());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Only the middle element is faulty. One bad message refuses the whole list, and the error is
  // that message's own text, without its index.
  Json list = Json::array({message_with("id", R"("a")"), message_with("content", "7"), message_with("id", R"("c")")});
  auto bad = ui_messages_from_value(list);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid type: integer `7`, expected a string");

  list[1] = message_with("id", R"("b")");
  auto good = ui_messages_from_value(list);
  ASSERT_TRUE(good);
  ASSERT_EQ(good->size(), 3u);
  // The last element is checked to show that reading goes on to the end and keeps the order.
  EXPECT_EQ((*good)[2].id, "c");

  // The mention reader also works alone on a bare list. Offsets are unsigned, hence the `2u`.
  EXPECT_EQ(sessions::skill_mentions_from_value(parse_json(R"([{"start":1,"end":2,"id":"x"}])"))->at(0).end, 2u);
}

TEST(CompactionReader, FromValue) {
  // These five keys are all that a compaction needs. `tokensBefore` is signed and its range is not
  // checked, so -1 reads.
  const std::string five = R"({"id":"c1","summary":"s","throughMessageId":"m9","tokensBefore":-1,"createdAt":"t"})";
  auto r = transcripts::compaction_from_value(parse_json(five));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->tokens_before, -1);
  EXPECT_FALSE(r->usage);
  EXPECT_FALSE(r->first_kept_message_id);

  struct Case {
    std::string name;
    std::string json;
    std::string error;
  };
  // When several fields are missing, the first in the record's field order is named: `summary`
  // here, although `createdAt` is missing too. In the array form `createdAt` is last, at index 10,
  // so ten elements stop there with "invalid length 10".
  const Case cases[] = {
      {"null", "null", "invalid type: null, expected struct CompactionRecord"},
      {"a number", "3", "invalid type: integer `3`, expected struct CompactionRecord"},
      {"12.0 tokens", R"({"id":"c","summary":"s","throughMessageId":"m","tokensBefore":12.0,"createdAt":"t"})",
       "invalid type: floating point `12.0`, expected i64"},
      {"summary and createdAt missing", R"({"id":"c","throughMessageId":"m","tokensBefore":1})",
       "missing field `summary`"},
      {"id null", R"({"id":null,"summary":"s","throughMessageId":"m","tokensBefore":1,"createdAt":"t"})",
       "invalid type: null, expected a string"},
      {"ten elements", R"(["c","s",null,"m",1,null,null,null,null,null])",
       "invalid length 10, expected struct CompactionRecord with 11 elements"},
      {"twelve elements", R"(["c","s",null,"m",1,null,null,null,null,null,"t",0])",
       "invalid length 12, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = transcripts::compaction_from_value(parse_json(c.json));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), c.error);
  }

  // The ordered form reads like the object; a null usage is absent, other values are kept.
  auto positional = transcripts::compaction_from_value(parse_json(R"(["c1","s",null,"m9",-1,null,null,null,null,null,"t"])"));
  ASSERT_TRUE(positional);
  // The array puts the same values in field order, with null in the places the object left out: id
  // at 0, summary at 1, the through message at 3, the tokens at 4 and `createdAt` at 10. Moving a
  // field in the record would break this form while the object form still read.
  EXPECT_EQ(*positional, *r);
  auto zero_usage = transcripts::compaction_from_value(
      parse_json(R"({"id":"c","summary":"s","throughMessageId":"m","tokensBefore":1,"createdAt":"t","usage":0,
                "retainedTail":[],"details":null,"type":"compaction","extra":{"a":1}})"));
  ASSERT_TRUE(zero_usage);
  // `usage` is kept as free JSON here, so even a bare 0 is held. In a message, `usage` has a fixed
  // shape and `{}` is refused.
  EXPECT_EQ(zero_usage->usage, Json(0));
  EXPECT_EQ(zero_usage->retained_tail, Json::array());
  // `details` was sent as null and ends up absent, while the empty `retainedTail` above stays an
  // empty array.
  EXPECT_FALSE(zero_usage->details);
}

// Stored lines: the same rules, plus duplicate keys and trailing text, with a position.
TEST(StoredRecordReaders, LineTexts) {
  // This is the common tail of an object without its braces. Each row opens the object, adds its
  // own keys in front and closes it, so the position of a fault near the start is easy to count.
  const std::string msg = R"("role":"user","blocks":[],"createdAt":"t")";
  struct Case {
    std::string name;
    std::string line;
    std::string error_prefix;  // empty: the line reads
  };
  // In `{"id":"a","id":"b",` the second key's closing quote is the 14th byte, which is the column
  // reported. A null `isError` is refused although the key may be left out. An eighth array
  // element is called trailing characters here, where the readers of parsed values speak of an
  // invalid length.
  const Case message_cases[] = {
      {"plain", R"({"type":"message","id":"a",)" + msg + "}", ""},
      {"trailing spaces", R"({"id":"a",)" + msg + "}   ", ""},
      {"isError null", R"({"id":"a","isError":null,)" + msg + "}", "invalid type: null, expected a boolean at line 1"},
      {"toolName 5", R"({"id":"a","toolName":5,)" + msg + "}", "invalid type: integer `5`, expected a string at line 1"},
      {"id twice", R"({"id":"a","id":"b",)" + msg + "}", "duplicate field `id` at line 1 column 14"},
      {"second value on the line", R"({"id":"a",)" + msg + R"(} {"id":"b"})", "trailing characters at line 1"},
      {"missing createdAt", R"({"id":"a","role":"user","blocks":[]})", "missing field `createdAt` at line 1"},
      {"broken after type", R"({"type":"message","id":"a","role":)", "EOF while parsing"},
      {"cut inside a character", "{\"id\":\"a\",\"role\":\"user\",\"blocks\":[],\"createdAt\":\"t\xe2\x82\"}",
       "invalid unicode code point at line 1"},
      {"positional", R"(["a","user",null,false,[],null,"t"])", ""},
      {"positional with one more", R"(["a","user",null,false,[],null,"t",1])", "trailing characters at line 1"},
  };
  for (const auto& c : message_cases) {
    SCOPED_TRACE(c.name);
    auto r = transcripts::read_message_record(c.line);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(r) << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r);
      // Only the beginning is compared, so most rows can leave out the column.
      EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
    }
  }

  // Unknown keys, repeated keys inside free values and a string of blocks all read.
  auto r = transcripts::read_message_record(
      R"({"type":"message","type":"x","id":"a","role":"user","blocks":"raw","meta":{"k":1,"k":2},"createdAt":"t","toolName":null})");
  // Repeats count as errors only for the record's own fields. `type` is not one of them, so it may
  // come twice, and inside the free `meta` value the last `k` wins.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->blocks, Json("raw"));
  EXPECT_EQ(r->meta, parse_json(R"({"k":2})"));
  EXPECT_FALSE(r->tool_name);
  EXPECT_FALSE(r->is_error);
  auto null_blocks = transcripts::read_message_record(R"({"id":"a","role":"user","blocks":null,"createdAt":"t"})");
  ASSERT_TRUE(null_blocks);
  // `blocks` is free JSON, so a null is stored as a null value and not refused.
  EXPECT_TRUE(null_blocks->blocks.is_null());

  const std::string rev = R"("rootUserId":"u","revisionIndex":1,"createdAt":"t","messages":[])";
  // `turns` may be left out and is then an empty map, but an explicit null is refused. A fault
  // inside one of the messages refuses the whole revision.
  const Case revision_cases[] = {
      {"without turns", "{" + rev + "}", ""},
      {"turns null", "{" + rev + R"(,"turns":null})", "invalid type: null, expected a map at line 1"},
      {"turn id a number", "{" + rev + R"(,"turns":{"m":1}})", "invalid type: integer `1`, expected a string"},
      {"index 3.0", R"({"rootUserId":"u","revisionIndex":3.0,"createdAt":"t","messages":[]})",
       "invalid type: floating point `3.0`, expected i64 at line 1"},
      {"one bad message", R"({"rootUserId":"u","revisionIndex":1,"createdAt":"t","messages":[{"id":"a"}]})",
       "missing field `role` at line 1"},
      {"messages a map", R"({"rootUserId":"u","revisionIndex":1,"createdAt":"t","messages":{}})",
       "invalid type: map, expected a sequence at line 1"},
  };
  for (const auto& c : revision_cases) {
    SCOPED_TRACE(c.name);
    auto v = transcripts::read_revision_record(c.line);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(v) << v.error();
      EXPECT_TRUE(v->turns.empty());
    } else {
      ASSERT_FALSE(v);
      EXPECT_TRUE(v.error().starts_with(c.error_prefix)) << v.error();
    }
  }

  const std::string inner = R"("message":{"id":"a","role":"assistant","blocks":[],"createdAt":"t"})";
  auto no_turn = transcripts::read_inflight_record(R"({"schema":7,"sessionId":"s","savedAt":"t",)" + inner + "}");
  ASSERT_TRUE(no_turn) << no_turn.error();
  // The reader hands back whatever schema number is stored; 7 is not refused, so judging the
  // number is left to the caller.
  EXPECT_EQ(no_turn->schema, 7);
  EXPECT_FALSE(no_turn->turn_id);
  auto no_saved = transcripts::read_inflight_record(R"({"schema":1,"sessionId":"s",)" + inner + "}");
  ASSERT_FALSE(no_saved);
  EXPECT_TRUE(no_saved.error().starts_with("missing field `savedAt`")) << no_saved.error();

  auto live = transcripts::read_live_revision_record(R"({"type":"revision_live","rootUserId":"u","revisionIndex":-2,"createdAt":"t"})");
  ASSERT_TRUE(live);
  // The index is a plain signed integer at this level, so a negative one reads.
  EXPECT_EQ(live->revision_index, -2);
}

// The probes pull a few fields out of a line without reading the full record. These lines lack
// `createdAt`, which the full message reader would refuse.
TEST(StoredRecordReaders, Probes) {
  auto calls = transcripts::read_tool_identity(
      R"({"type":"message","role":"tool","blocks":[{"type":"text","text":"x"},{"type":"tool_call","callId":"c1"},{"callId":null}],"id":"m"})");
  ASSERT_TRUE(calls) << calls.error();
  EXPECT_EQ(calls->role, "tool");
  ASSERT_EQ(calls->blocks.size(), 3u);
  EXPECT_FALSE(calls->blocks[0].call_id);
  EXPECT_EQ(calls->blocks[1].call_id, "c1");
  // A block without `callId` and one with a null `callId` come out the same, and both keep their
  // place, so block indexes still match the line.
  EXPECT_FALSE(calls->blocks[2].call_id);

  auto string_block = transcripts::read_tool_identity(R"({"role":"tool","blocks":["x"]})");
  ASSERT_FALSE(string_block);
  EXPECT_TRUE(string_block.error().starts_with("invalid type: string \"x\", expected struct CallIdentity"));

  auto id = transcripts::read_identity(R"({"type":"message","blocks":[{"huge":"text"}],"id":"m7"})");
  ASSERT_TRUE(id);
  // `id` comes after the blocks, so the probe has to skip over their content, whatever its shape,
  // and go on to the end of the object.
  EXPECT_EQ(*id, "m7");
  auto no_id = transcripts::read_identity(R"({"type":"message","blocks":[]})");
  ASSERT_FALSE(no_id);
  EXPECT_TRUE(no_id.error().starts_with("missing field `id`"));
}

// Refusal texts quote floats in this form, which is why `1e3` appears as `1000.0` above. There is
// no exponent at either end of the scale, and a whole number keeps `.0` so that it cannot be
// mistaken for an integer.
TEST(StrictJsonEvents, FloatTextIsPlainDecimal) {
  EXPECT_EQ(json::float_text(1.0), "1.0");
  EXPECT_EQ(json::float_text(12.5), "12.5");
  EXPECT_EQ(json::float_text(1e20), "100000000000000000000.0");
  EXPECT_EQ(json::float_text(1.5e-7), "0.00000015");
  EXPECT_EQ(json::float_text(-0.25), "-0.25");
  EXPECT_EQ(json::float_text(0.1), "0.1");
}

}  // namespace
}  // namespace kivo

namespace kivo::json {
namespace {

// The strict reader agrees with a reference JSON parser on what is JSON and what it means,
// and is stricter only where it should be: invalid UTF-8 and a leading byte-order mark.
TEST(StrictJsonLexer, AgreesWithAReferenceParser) {
  // The two ends of the float range differ: `2.5e-400` is too small for a double and still reads,
  // while `1e400` is too large and is refused.
  const std::string corpus[] = {
      "0", "-0", "1", "-1", "12.5", "-0.0", "1e3", "1E+3", "1e-3", "2.5e-400", "18446744073709551615",
      "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "123456789012345678901234567890",
      "0.1", "1.7976931348623157e308", "true", "false", "null", "\"\"", "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"",
      "\"\\u0041\\u00e9\\u4e2d\\ud83d\\ude00\"", "\"é字😀\"", "[]", "{}", "[[[]]]", "{\"a\":{\"b\":[1,{\"c\":null}]}}",
      " \t\r\n[ 1 , 2 ]\n", "{\"a\" : 1 , \"b\":2}", "[1,2,3,\"x\",{\"k\":[true,false]}]",
      // Refused by both.
      "", " ", "01", "-", "+1", ".5", "1.", "1e", "1e+", "0x10", "NaN", "Infinity", "tru", "nul", "nulls", "[1,]",
      "{\"a\":1,}", "[1 2]", "{\"a\" 1}", "{1:2}", "{\"a\":1", "[", "\"abc", "\"\\x\"", "\"\\u12\"", "\"\\uZZZZ\"",
      "\"a\x01b\"", "\"tab\tin\"", "[1]]", "{} {}", "'a'", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"",
      "1e400", "[-]",
  };
  for (const auto& text : corpus) {
    SCOPED_TRACE(text);
    auto ours = parse_strict(text);
    Json reference;
    bool reference_ok = true;
    try {
      reference = Json::parse(text);
      // A number beyond the range of a double counts as refused, whether the reference parser
      // throws or returns infinity.
      if (reference.is_number_float() && !std::isfinite(reference.get<double>())) reference_ok = false;
    } catch (const std::exception&) {
      reference_ok = false;
    }
    // Both must accept or both refuse. It is fatal because the comparisons below need a value from
    // each side.
    ASSERT_EQ(ours.has_value(), reference_ok) << (ours ? json::dump(*ours) : ours.error().message);
    if (ours) {
      EXPECT_EQ(*ours, reference);
      // Equality alone is not enough, since the JSON library treats 1 and 1.0 as equal. Comparing
      // the types catches an integer that was read as a float, or the other way round.
      EXPECT_EQ(ours->type(), reference.type());
    }
  }
  // Stricter than the reference parser.
  for (const std::string& text : {std::string("\"\xc3\""), std::string("\"\xed\xa0\x80\""), std::string("\"\xc0\xaf\""),
                                 std::string("\"\xf4\x90\x80\x80\""), std::string("\xef\xbb\xbf{}"), std::string("\"\xff\"")}) {
    // The strings hold a cut-off sequence, an encoded surrogate, an overlong form, a code point
    // above U+10FFFF and a byte that UTF-8 never uses. The `{}` is valid JSON and is refused only
    // for the byte-order mark before it.
    EXPECT_FALSE(parse_strict(text)) << text;
  }
}

TEST(StrictJsonLexer, SyntaxTexts) {
  // Columns count bytes from 1 on the current line. At the end of input the column is the number
  // of bytes read, so `[1,2` gives 4 and empty text 0. In the `01` row the zero is a complete
  // number at column 3, so the 1 at column 4 is where a comma or bracket was expected. The lone
  // surrogate is reported at its last hex digit, column 7.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"[\n  01]", "expected `,` or `]` at line 2 column 4"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xc3(\"", "invalid unicode code point at line 1 column 2"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"-x", "invalid number at line 1 column 2"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto r = parse_strict(text);
    ASSERT_FALSE(r);
    // The whole text is compared, position included, so a change in when the lexer counts a byte
    // shows up here even if the wording stays the same.
    EXPECT_EQ(r.error().message, message);
  }
}

}  // namespace
}  // namespace kivo::json
