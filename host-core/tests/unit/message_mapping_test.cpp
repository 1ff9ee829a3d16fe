// The interface message, its mapping to the stored record and back, its display form and its
// index text.
#include <set>

#include <gtest/gtest.h>

#include "sessions/display.hpp"
#include "sessions/index_text.hpp"
#include "sessions/messages.hpp"
#include "support/json.hpp"
#include "json_text.hpp"

namespace kivo::sessions {
namespace {

using testing::parse_json;

UiMessage read(std::string_view text) {
  auto m = ui_message_from_value(parse_json(text));
  EXPECT_TRUE(m) << (m ? "" : m.error());
  return m ? *m : UiMessage{};
}

// Between them these messages use all 31 keys: an assistant reply carries every key that
// is not a tool field, a tool message the tool fields.
constexpr std::string_view kFixture = R"([
  {"id":"m1","role":"assistant","content":"Here is the \"plan\"\n- step 1 ✓","command":"/review --all",
   "skillMentions":[{"start":0,"end":4,"id":"skill-a"},{"start":18446744073709551615,"end":3,"id":""}],
   "sessionMessage":{"origin":"s2","hop":1,"nested":[null,true,1.5]},
   "attachments":[{"kind":"file","name":"a.txt","ref":"r1","mimeType":"text/plain","size":-12},
                  {"kind":"image","name":"b.png","ref":"r2"}],
   "steering":false,"createdAt":"2025-01-02T03:04:05.678Z","thinking":"think ☕","status":"done",
   "modelId":"model-x","providerId":"prov-y",
   "usage":{"inputTokens":5,"outputTokens":7,"cacheReadTokens":1,"cacheWriteTokens":2,"reasoningTokens":3,"totalTokens":99},
   "responseDurationMs":-1500,"responseOutputTokens":7,"error":{"code":"RATE","retry":false},
   "revisionRootId":"u1","revisionCount":3,"activeRevision":0,"parentToolCallId":"call-0","agentName":"helper",
   "hostedSearch":{"query":"q","results":[{"url":"https://example.org"}]}},
  {"id":"t1","role":"tool","content":"exit 0","createdAt":"t","thinking":"why","toolName":"Bash","toolCallId":"call-1",
   "toolStatus":"completed","toolArgs":{"command":"ls -la","timeout":null},"toolResult":["line1",2,{"x":null}],
   "toolCompletedAt":"2025-01-02T03:04:06.000Z","toolDurationMs":42,"isError":true,"status":"done",
   "usage":{"inputTokens":1,"outputTokens":2,"totalTokens":3},"hostedSearch":{}}
])";

TEST(MessageMapping, EveryKeySurvivesTheRoundTrip) {
  const Json fixture = parse_json(kFixture);
  auto messages = ui_messages_from_value(fixture);
  ASSERT_TRUE(messages) << messages.error();

  std::set<std::string> keys;
  for (const auto& m : fixture) {
    for (auto it = m.begin(); it != m.end(); ++it) keys.insert(it.key());
  }
  EXPECT_EQ(keys.size(), 31u);

  EXPECT_EQ(to_value(*messages), fixture);
  for (size_t i = 0; i < messages->size(); ++i) {
    SCOPED_TRACE(i);
    const UiMessage& m = (*messages)[i];
    auto [record, index_text] = ui_to_record(m);
    // Through the stored line as well: the record is read back from its own line.
    auto stored = transcripts::read_message_record(transcripts::tagged(record));
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, record);
    UiMessage back = record_to_ui(*stored);
    EXPECT_EQ(back, m);
    EXPECT_EQ(to_value(back), fixture[i]);
  }
}

TEST(MessageMapping, RecordLayout) {
  UiMessage assistant = read(R"({"id":"a1","role":"assistant","content":"hi","createdAt":"t","thinking":"th",
      "hostedSearch":{"type":"mine","q":"x"},"attachments":[{"kind":"k","name":"n","ref":"r"},{"kind":"k","name":"m","ref":"s","size":3}],
      "status":"streaming","usage":{"inputTokens":5,"outputTokens":7,"totalTokens":12},"toolCallId":"c","toolArgs":{}})");
  auto [record, text] = ui_to_record(assistant);
  EXPECT_EQ(record.blocks, parse_json(R"([{"type":"thinking","text":"th"},{"type":"hostedSearch","q":"x"},
      {"type":"text","text":"hi"},{"type":"attachment","kind":"k","name":"n","ref":"r"},
      {"type":"attachment","kind":"k","name":"m","ref":"s","size":3}])"));
  EXPECT_EQ(record.meta, parse_json(R"({"status":"streaming","usage":{"inputTokens":5,"outputTokens":7,
      "cacheReadTokens":null,"cacheWriteTokens":null,"reasoningTokens":null,"totalTokens":12}})"));
  EXPECT_EQ(text, "hi");
  UiMessage back = record_to_ui(record);
  EXPECT_EQ(back.hosted_search, parse_json(R"({"q":"x"})"));  // its own "type" key is lost
  EXPECT_FALSE(back.usage->cache_read_tokens);            // stored null comes back absent
  EXPECT_FALSE(back.tool_call_id);                        // tool fields of other roles are not stored
  EXPECT_FALSE(back.tool_args);

  // A bare user message: one empty text block, no meta, no tool name, not an error.
  auto [bare, bare_text] = ui_to_record(read(R"({"id":"u","role":"user","content":"","createdAt":"t"})"));
  EXPECT_EQ(bare.blocks, parse_json(R"([{"type":"text","text":""}])"));
  EXPECT_FALSE(bare.meta);
  EXPECT_FALSE(bare.tool_name);
  EXPECT_FALSE(bare.is_error);
  EXPECT_EQ(bare_text, "");
  EXPECT_EQ(transcripts::tagged(bare), R"({"type":"message","blocks":[{"text":"","type":"text"}],"createdAt":"t","id":"u","role":"user"})");
  EXPECT_EQ(to_value(record_to_ui(bare)), parse_json(R"({"id":"u","role":"user","content":"","createdAt":"t"})"));

  // A tool message: no text in its call block when content is empty, attachments not stored,
  // no index text; the error flag on the record and on the block.
  auto [tool, tool_text] = ui_to_record(read(R"({"id":"t","role":"tool","content":"","createdAt":"t","isError":true,
      "attachments":[{"kind":"k","name":"n","ref":"r"}],"toolName":"Read"})"));
  EXPECT_EQ(tool.blocks, parse_json(R"([{"type":"tool_call","name":"Read","isError":true}])"));
  EXPECT_TRUE(tool.is_error);
  EXPECT_EQ(tool.tool_name, "Read");
  EXPECT_FALSE(tool_text);
  UiMessage tool_back = record_to_ui(tool);
  EXPECT_EQ(tool_back.content, "");
  EXPECT_FALSE(tool_back.attachments);
  EXPECT_EQ(tool_back.is_error, true);

  auto [not_failed, unused] = ui_to_record(read(R"({"id":"t","role":"tool","content":"x","createdAt":"t","isError":false})"));
  EXPECT_FALSE(not_failed.is_error);
  EXPECT_FALSE(record_to_ui(not_failed).is_error);

  // A hosted search that is not an object is stored as a bare block and comes back empty.
  auto [odd, unused2] = ui_to_record(read(R"({"id":"a","role":"assistant","content":"","createdAt":"t","hostedSearch":"s"})"));
  EXPECT_EQ(record_to_ui(odd).hosted_search, Json::object());

  // Empty lists: attachments come back absent, mentions as an empty list.
  auto [lists, unused3] = ui_to_record(read(R"({"id":"a","role":"user","content":"","createdAt":"t","attachments":[],"skillMentions":[]})"));
  UiMessage lists_back = record_to_ui(lists);
  EXPECT_FALSE(lists_back.attachments);
  ASSERT_TRUE(lists_back.skill_mentions);
  EXPECT_TRUE(lists_back.skill_mentions->empty());
}

TEST(MessageMapping, OddlyShapedRecordsGiveAbsentFields) {
  auto record_of = [](std::string_view line) {
    auto r = transcripts::read_message_record(line);
    EXPECT_TRUE(r) << line;
    return r ? *r : transcripts::MessageRecord{};
  };
  // Two text halves make one word; an assistant record's tool name is dropped.
  UiMessage halves = record_to_ui(record_of(R"({"id":"a","role":"assistant","toolName":"Bash","createdAt":"t",
      "blocks":[{"type":"text","text":"hel"},{"type":"other","text":"zzz"},{"type":"text","text":"lo"},{"type":"thinking","text":"a"},{"type":"thinking","text":"b"}]})"));
  EXPECT_EQ(halves.content, "hello");
  EXPECT_EQ(halves.thinking, "ab");
  EXPECT_FALSE(halves.tool_name);

  // Meta values of the wrong kind are absent; a bad mention list is dropped silently; a usage
  // without a total sums its counts; a fractional count drops the usage.
  UiMessage meta = record_to_ui(record_of(R"({"id":"a","role":"user","blocks":[],"createdAt":"t",
      "meta":{"status":5,"steering":"yes","revisionCount":2.0,"skillMentions":[{"start":1,"end":2}],
              "usage":{"inputTokens":4,"outputTokens":6},"sessionMessage":null,"error":null}})"));
  EXPECT_FALSE(meta.status);
  EXPECT_FALSE(meta.steering);
  EXPECT_FALSE(meta.revision_count);
  EXPECT_FALSE(meta.skill_mentions);
  ASSERT_TRUE(meta.usage);
  EXPECT_EQ(meta.usage->total_tokens, 10);
  EXPECT_EQ(meta.session_message, Json(nullptr));  // a stored null is a present null
  EXPECT_EQ(to_value(meta)["error"], Json(nullptr));
  UiMessage fractional = record_to_ui(record_of(
      R"({"id":"a","role":"user","blocks":[],"createdAt":"t","meta":{"usage":{"inputTokens":4,"outputTokens":6.5,"totalTokens":1}}})"));
  EXPECT_FALSE(fractional.usage);

  // Blocks that are not an array and a meta that is not an object: everything optional absent.
  UiMessage junk = record_to_ui(record_of(R"({"id":"a","role":"tool","blocks":{"type":"tool_call"},"meta":[1],"createdAt":"t"})"));
  EXPECT_EQ(to_value(junk), parse_json(R"({"id":"a","role":"tool","content":"","createdAt":"t"})"));

  // Attachment blocks: the three texts are required, odd optional values are dropped.
  UiMessage att = record_to_ui(record_of(R"({"id":"a","role":"user","createdAt":"t","blocks":[
      {"type":"attachment","kind":"k","name":"n","ref":"r","size":1.5,"mimeType":7},
      {"type":"attachment","kind":"k","name":"n"},{"type":"attachment","kind":"k","name":"n","ref":"r2","size":-4}]})"));
  ASSERT_TRUE(att.attachments);
  ASSERT_EQ(att.attachments->size(), 2u);
  EXPECT_FALSE((*att.attachments)[0].size);
  EXPECT_FALSE((*att.attachments)[0].mime_type);
  EXPECT_EQ((*att.attachments)[1].size, -4);

  // A tool record takes its fields from the first call block; null args are kept.
  UiMessage call = record_to_ui(record_of(R"({"id":"a","role":"tool","toolName":"Edit","createdAt":"t","blocks":[
      {"type":"tool_call","callId":"c","args":null,"durationMs":2.5,"text":"done"},{"type":"tool_call","callId":"d"}]})"));
  EXPECT_EQ(call.tool_call_id, "c");
  EXPECT_EQ(call.tool_args, Json(nullptr));
  EXPECT_FALSE(call.tool_result);
  EXPECT_FALSE(call.tool_duration_ms);
  EXPECT_EQ(call.content, "done");
  EXPECT_EQ(call.tool_name, "Edit");
}

TEST(MessageMapping, DedupeKeepsFirstPlaceAndLastContent) {
  std::vector<transcripts::MessageRecord> in;
  for (const auto& [id, n] : std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 2}, {"a", 3}, {"c", 4}, {"b", 5}}) {
    transcripts::MessageRecord r;
    r.id = id;
    r.created_at = std::to_string(n);
    in.push_back(r);
  }
  auto out = dedupe_records(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].id, "a");
  EXPECT_EQ(out[0].created_at, "3");
  EXPECT_EQ(out[1].id, "b");
  EXPECT_EQ(out[1].created_at, "5");
  EXPECT_EQ(out[2].id, "c");
}

// Counts what a writer hands over and keeps none of it, like a size budget.
class CountingSink : public json::TextSink {
 public:
  void write(std::string_view bytes) override {
    count += bytes.size();
    text += bytes;
  }
  size_t count = 0;
  std::string text;
};

class LimitSink : public json::TextSink {
 public:
  explicit LimitSink(size_t limit) : left_(limit) {}
  void write(std::string_view bytes) override {
    if (bytes.size() > left_) throw std::runtime_error("session response size budget exceeded");
    left_ -= bytes.size();
  }

 private:
  size_t left_;
};

TEST(MessageWriters, BothFormsHaveTheSameLength) {
  auto messages = ui_messages_from_value(parse_json(kFixture));
  ASSERT_TRUE(messages);
  messages->push_back(read(R"({"id":"c","role":"user","content":"ctl \u0001\u001f tab\t quote\" back\\ é 😀","createdAt":"t"})"));
  for (const auto& m : *messages) {
    CountingSink sink;
    write_compact(sink, m);
    const std::string value_text = json::dump(to_value(m));
    EXPECT_EQ(sink.count, value_text.size());
    // Same keys and values, declared order instead of sorted.
    EXPECT_EQ(parse_json(sink.text), to_value(m));
    EXPECT_TRUE(sink.text.starts_with(R"({"id":)")) << sink.text;
  }
  // A budget that runs out stops the writer.
  LimitSink small(40);
  EXPECT_THROW(write_compact(small, (*messages)[0]), std::runtime_error);
}

TEST(IndexText, FromRecordsAndFromMessages) {
  auto record_with = [](std::string role, std::string blocks) {
    transcripts::MessageRecord r;
    r.role = std::move(role);
    r.blocks = parse_json(blocks);
    return r;
  };
  EXPECT_FALSE(record_index_text(record_with("tool", R"([{"type":"text","text":"x"}])")));
  EXPECT_EQ(record_index_text(record_with("Tool", R"([{"type":"text","text":"x"}])")), "x");
  EXPECT_FALSE(record_index_text(record_with("user", "null")));
  EXPECT_FALSE(record_index_text(record_with("user", R"({"type":"text","text":"x"})")));
  EXPECT_FALSE(record_index_text(record_with("user", R"([{"type":"text","text":""},{"type":"thinking","text":"t"}])")));
  EXPECT_EQ(record_index_text(record_with("user", R"([{"type":"text","text":"a"},{"type":"other","text":"b"},
      {"type":"text","text":5},"c",{"type":"text","text":"d "}])")),
            "ad ");

  auto empty = records_and_texts({});
  EXPECT_TRUE(empty.first.empty());
  EXPECT_TRUE(empty.second.empty());
  auto pair = records_and_texts({read(R"({"id":"a","role":"user","content":"","createdAt":"t"})"),
                                 read(R"({"id":"b","role":"tool","content":"out","createdAt":"t"})")});
  ASSERT_EQ(pair.second.size(), 2u);
  EXPECT_EQ(pair.second[0], "");  // present and empty, not none
  EXPECT_EQ(pair.second[1], "out");
  EXPECT_EQ(pair.first[1].id, "b");
}

TEST(DisplayForm, TextCuts) {
  const std::string marker(kDisplayTextMarker);
  const std::string text100(100, 'x');
  EXPECT_EQ(truncate_display_text(text100, 100), text100);
  EXPECT_EQ(truncate_display_text(text100 + "y", 100), std::string(31, 'x') + marker);
  EXPECT_EQ(truncate_display_text(std::string(500, 'x'), 50), marker.substr(0, 50));
  EXPECT_EQ(truncate_display_text(std::string(500, 'x'), 69), marker);
  // Characters, not bytes: three-byte characters are cut after `limit` of them.
  std::string cjk;
  for (int i = 0; i < 100; ++i) cjk += "字";
  std::string cut = truncate_display_text(cjk, 80);
  EXPECT_EQ(cut.size(), 11u * 3 + marker.size());
  EXPECT_TRUE(cut.starts_with("字字字字字字字字字字字\n\n["));
}

TEST(DisplayForm, ValueWalks) {
  uint64_t budget = 4;
  EXPECT_EQ(preview_value::walk(Json("0123456789"), budget), Json(std::string(kDisplayTextMarker.substr(0, 4))));
  EXPECT_EQ(budget, 0u);
  EXPECT_EQ(preview_value::walk(Json(42), budget), Json("[truncated for display]"));

  Json numbers = Json::array();
  for (int i = 0; i < 1000; ++i) numbers.push_back(i);
  budget = 10;
  Json walked = preview_value::walk(numbers, budget);
  ASSERT_EQ(walked.size(), 257u);
  EXPECT_EQ(walked[255], 255);
  EXPECT_EQ(walked[256], "[truncated for display]");
  EXPECT_EQ(budget, 10u);

  budget = 80;
  Json obj = preview_value::walk(Json{{"a", std::string(100, 'a')}, {"b", "x"}}, budget);
  EXPECT_EQ(obj, (Json{{"a", std::string(11, 'a') + std::string(kDisplayTextMarker)}, {"_truncated", true}}));
}

TEST(DisplayForm, RecordsAreShortenedBeforeConversion) {
  const std::string marker(kDisplayTextMarker);
  transcripts::MessageRecord r;
  r.id = "a";
  r.role = "assistant";
  r.created_at = "t";
  const std::string sixty(60, 's');
  r.blocks = Json::array({Json{{"type", "text"}, {"text", sixty}}, Json{{"type", "text"}, {"text", sixty}},
                          Json{{"type", "text"}, {"text", sixty}}, Json{{"type", "thinking"}, {"text", sixty}}});
  UiMessage m = record_to_ui_for_display(r, 100);
  // 60 whole, 40 of the marker, then empty; the joined 100 characters pass the final cut.
  EXPECT_EQ(m.content, sixty + marker.substr(0, 40));
  EXPECT_EQ(m.thinking, sixty);

  transcripts::MessageRecord tool;
  tool.id = "t";
  tool.role = "tool";
  tool.created_at = "t";
  tool.blocks = Json::array({Json{{"type", "tool_call"},
                                  {"args", Json{{"content", std::string(1'000'000, 'c')}, {"path", "/a"}}},
                                  {"result", std::string(3000, 'r')}}});
  tool.meta = Json{{"error", std::string(5000, 'e')}};
  UiMessage t = record_to_ui_for_display(tool, 2000);
  ASSERT_TRUE(t.tool_args);
  EXPECT_EQ((*t.tool_args)["content"].get<std::string>().size(), 2000u - 69 + marker.size());
  EXPECT_EQ((*t.tool_args)["_truncated"], true);
  EXPECT_FALSE(t.tool_args->contains("path"));
  EXPECT_EQ(t.tool_result->get<std::string>().size(), 2000u - 69 + marker.size());
  EXPECT_EQ(t.error->get<std::string>().size(), 2000u - 69 + marker.size());

  // Blocks that are not an array skip the block pass; content is still cut afterwards.
  transcripts::MessageRecord odd = r;
  odd.blocks = "not blocks";
  EXPECT_EQ(record_to_ui_for_display(odd, 10).content, "");
}

}  // namespace
}  // namespace kivo::sessions

namespace kivo::sessions {
namespace {

// A message as deeply nested as a request may be still reads back from every file that
// stores it, though a revision line wraps it deeper.
TEST(MessageMapping, DeepValuesReadBackFromRevisionLines) {
  std::string args;
  for (int i = 0; i < 124; ++i) args += "[";
  for (int i = 0; i < 124; ++i) args += "]";
  auto params = json::parse_strict(R"({"message":{"id":"t","role":"tool","content":"","createdAt":"t","toolArgs":)" +
                                   args + "}}");
  ASSERT_TRUE(params) << params.error().message;
  auto message = ui_message_from_value((*params)["message"]);
  ASSERT_TRUE(message);
  transcripts::RevisionRecord rev;
  rev.root_user_id = "u";
  rev.created_at = "t";
  rev.messages = {ui_to_record(*message).first};
  auto back = transcripts::read_revision_record(transcripts::tagged(rev));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(record_to_ui(back->messages[0]), *message);
}

}  // namespace
}  // namespace kivo::sessions
