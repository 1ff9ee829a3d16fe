// The checks on what a plugin sends to import a session: size and depth limits, the text and
// time rules, message reading, tool call id replacement and host-reserved keys, run on a real
// database for the project lookup; and seeded mutations of valid payloads.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "db/projects.hpp"
#include "db_fixture.hpp"
#include "error_text.hpp"
#include "mutations.hpp"
#include "plugin_sessions/payload.hpp"
#include "sessions/messages.hpp"
#include "support/json.hpp"

namespace kivo::plugin_sessions {
namespace {

using testing::error_of;
using testing::TempDatabase;

// A session that prepare() accepts as it stands: the required fields are set and updatedAt is one
// day after createdAt. Tests start from it and change one thing, so the error they see comes from
// that change.
Json session(Json messages = Json::array()) {
  return Json{{"externalId", "ext-1"},
              {"title", "Title"},
              {"createdAt", "2026-01-01T00:00:00.000Z"},
              {"updatedAt", "2026-01-02T00:00:00.000Z"},
              {"messages", std::move(messages)}};
}

// Holds no tool fields, so it is complete for user and assistant. With role "tool" it lacks
// toolName, toolCallId and toolStatus, and serves only where an earlier check, such as the time
// order, refuses it first.
Json msg(const std::string& role, const std::string& at = "2026-01-01T00:00:00.000Z") {
  return Json{{"role", role}, {"content", "text"}, {"createdAt", at}};
}

// Adds the three fields a tool message must have. toolArgs and toolResult may be absent, so the
// tests that need them set them.
Json tool(const std::string& call_id, const std::string& at = "2026-01-01T00:00:00.000Z") {
  Json m = msg("tool", at);
  m["toolName"] = "Read";
  m["toolCallId"] = call_id;
  m["toolStatus"] = "success";
  return m;
}

// A new fixture object, and with it a new TempDatabase, is made for each test, so a project row
// added by one test is not there to satisfy the lookup of another.
class PreparedImportTest : public ::testing::Test {
 protected:
  // The session id is the same "sid" on every call. Anything that differs between two prepared
  // imports of equal input therefore does not come from the session id.
  PreparedImport prepare(const Json& s, const std::optional<std::string>& label = std::nullopt) {
    return prepare_import(db.database(), s, "sid", label);
  }
  // Turns the thrown error into its text. When nothing is thrown error_of gives "(no error)", so a
  // session accepted by mistake fails the comparison instead of passing unnoticed.
  std::string refusal(const Json& s) {
    return error_of([&] { prepare(s); });
  }
  // The stored interface message of record i.
  sessions::UiMessage stored(const PreparedImport& p, size_t i) { return sessions::record_to_ui(p.records.at(i)); }

  TempDatabase db;
};

TEST(PluginPayload, SizeAndDepthLimitsMeetAtTheirBounds) {
  // {"a":"…"} is 8 bytes around the text.
  Json exact{{"a", std::string(kMaxPayloadBytes - 8, 'x')}};
  // The text of kMaxPayloadBytes - 8 plus the 8 bytes around it is exactly the limit, and the
  // limit itself is allowed. One more byte of text, below, is refused.
  EXPECT_NO_THROW(validate_payload(exact));
  Json over{{"a", std::string(kMaxPayloadBytes - 7, 'x')}};
  EXPECT_EQ(error_of([&] { validate_payload(over); }), "LIMIT_EXCEEDED: payload exceeds 32 MiB");

  // Seven arrays around a scalar are eight levels.
  auto nested = [](int levels) {
    Json v = 1;
    // The scalar is level one and each pass adds one array, so nested(8) loops seven times.
    // Json::array is spelled out because a bare braced value could be taken as a copy instead of a
    // one-element array.
    for (int i = 1; i < levels; ++i) v = Json::array({v});
    return v;
  };
  EXPECT_EQ(json_depth(nested(8)), 8u);
  // An empty container is a level of its own: {} is 1, and {"k":[]} is 2, the object and the empty
  // array in it.
  EXPECT_EQ(json_depth(Json::object()), 1u);
  EXPECT_EQ(json_depth(Json{{"k", Json::array()}}), 2u);
  EXPECT_NO_THROW(validate_payload(nested(8)));
  EXPECT_EQ(error_of([&] { validate_payload(nested(9)); }), "LIMIT_EXCEEDED: JSON depth exceeds 8");
  // Both exceeded: the size is measured first.
  Json both = nested(9);
  // The right side copies the nested value before the assignment replaces it. The result breaks
  // both limits, as the text alone fills 32 MiB before its quotes and key are added, so the
  // message shows which check runs first.
  both = Json{{"big", std::string(kMaxPayloadBytes, 'x')}, {"deep", both}};
  EXPECT_EQ(error_of([&] { validate_payload(both); }), "LIMIT_EXCEEDED: payload exceeds 32 MiB");
  // Escapes count as written: a quote is two bytes.
  EXPECT_FALSE(compact_size_exceeds(Json("\"\n"), 6));
  // The two characters are written as \" and \n between two quotes, 2 + 2 + 2 = 6 bytes. A limit
  // of 6 is met and a limit of 5 is exceeded.
  EXPECT_TRUE(compact_size_exceeds(Json("\"\n"), 5));
}

TEST(PluginPayload, TextAndTimeRules) {
  // The blank text has an ideographic space, U+3000, between two plain ones. Trimming ASCII spaces
  // alone would leave it, and the text would pass as not empty.
  const Json blank = " \u3000 ", number = 5, padded = "  abc  ", long201 = std::string(201, 'a');
  // The value is 7 characters long and the limit is 3: it passes because the limit applies to the
  // trimmed text, which is also what comes back.
  EXPECT_EQ(required_text(&padded, "title", 3), "abc");
  // A null pointer stands for a field that was not sent. Missing, blank and not-a-string share one
  // message, so a caller can't tell them apart.
  EXPECT_EQ(error_of([&] { required_text(nullptr, "title", 200); }), "INVALID_PARAMS: title must not be empty");
  EXPECT_EQ(error_of([&] { required_text(&blank, "title", 200); }), "INVALID_PARAMS: title must not be empty");
  EXPECT_EQ(error_of([&] { required_text(&number, "title", 200); }), "INVALID_PARAMS: title must not be empty");
  EXPECT_EQ(error_of([&] { required_text(&long201, "title", 200); }),
            "LIMIT_EXCEEDED: title exceeds 200 characters");
  // Characters, not bytes: 200 two-byte characters fit.
  std::string e200;
  for (int i = 0; i < 200; ++i) e200 += "\xC3\xA9";
  const Json wide = e200;
  // size() counts bytes, hence 400 for the 200 characters that just meet the limit.
  EXPECT_EQ(required_text(&wide, "title", 200).size(), 400u);
  // Unlike required_text, optional_text does not trim: the spaces come back and count, so " x "
  // fills the limit of 3. An empty text is also kept as it is.
  EXPECT_EQ(optional_text(std::string(" x "), "modelId", 3), " x ");
  EXPECT_EQ(optional_text(std::string(), "modelId", 3), "");
  EXPECT_EQ(error_of([&] { optional_text(std::string(4, 'm'), "message.modelId", 3); }),
            "LIMIT_EXCEEDED: message.modelId exceeds 3 characters");

  // 02:00 at offset +02:00 is midnight UTC, 1767225600 seconds after the epoch, and .123456 gives
  // the last 123 milliseconds.
  EXPECT_EQ(strict_timestamp("2026-01-01T02:00:00.123456+02:00", "createdAt").ms, 1767225600123);
  // Each text breaks one rule: nothing at all, a space before or after, no time of day, no offset,
  // not a time, or a day that February does not have. Spaces are refused here, not trimmed as in a
  // title.
  for (const char* bad : {"", " 2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z ", "2026-01-01", "2026-01-01T00:00:00",
                          "yesterday", "2026-02-30T00:00:00Z"}) {
    EXPECT_EQ(error_of([&] { strict_timestamp(bad, "createdAt"); }), "INVALID_PARAMS: createdAt must be RFC3339")
        << bad;
  }

  // Absent, empty and null are three different things for the label: absent gives nullopt, an
  // empty text is kept as a label, and null is refused as not being a string.
  EXPECT_EQ(parse_source_label(Json::object()), std::nullopt);
  EXPECT_EQ(parse_source_label(Json{{"sourceLabel", ""}}), "");
  EXPECT_EQ(error_of([&] { parse_source_label(Json{{"sourceLabel", nullptr}}); }),
            "INVALID_PARAMS: sourceLabel must be a string");
  EXPECT_EQ(error_of([&] { parse_source_label(Json{{"sourceLabel", std::string(201, 'l')}}); }),
            "LIMIT_EXCEEDED: sourceLabel exceeds 200 characters");
}

TEST(PluginPayload, HostReservedKeysGoAtEveryDepthBeforeMeasuring) {
  // Keys that begin with "__kivo" or with "kivoDesktop." are reserved. The bare key "kivoDesktop"
  // has no dot and stays, and the last list element stays because it is a value, not a key.
  Json args{{"__kivoTrace", 1},
            {"kivoDesktop", "stays"},
            {"keep", {{"kivoDesktop.inner", true}, {"x", 1}}},
            {"list", Json::array({Json{{"__kivo", 1}, {"y", 2}}, "kivoDesktop.not-a-key"})}};
  Json clean = validate_json_value(args, "message.toolArgs");
  // The containers around removed members remain with what is left in them. The extra parentheses
  // keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(clean, (Json{{"kivoDesktop", "stays"},
                         {"keep", {{"x", 1}}},
                         {"list", Json::array({Json{{"y", 2}}, "kivoDesktop.not-a-key"})}}));
  EXPECT_EQ(args.size(), 4u);  // the sent value is left as it was

  // Over 256 KiB only because of a reserved member: passes once it is gone.
  Json big{{"__kivoBlob", std::string(300 * 1024, 'b')}, {"v", 1}};
  EXPECT_EQ(validate_json_value(big, "message.toolArgs"), (Json{{"v", 1}}));
  // The text alone is exactly 256 KiB. The 8 bytes of {"v":"…"} around it put the value over, so
  // the limit covers the whole written value and not just its strings.
  Json too_big{{"v", std::string(256 * 1024, 'b')}};
  EXPECT_EQ(error_of([&] { validate_json_value(too_big, "message.toolResult"); }),
            "LIMIT_EXCEEDED: message.toolResult exceeds 256 KiB");
}

// Most rows hold a single fault. The row with a bad createdAt and no updatedAt holds two, and
// shows that both times must be present before either is parsed.
TEST_F(PreparedImportTest, RefusalsInTheirOrder) {
  // Takes the session by value, so each row changes its own copy and calls can be nested to change
  // two fields.
  auto with = [](Json s, const std::string& key, Json value) {
    // A discarded value asks for the key to be removed. Null could not be used for that, since
    // null is itself a value that a session can carry.
    if (value.is_discarded()) {
      s.erase(key);
    } else {
      s[key] = std::move(value);
    }
    return s;
  };
  const Json gone = Json(Json::value_t::discarded);
  Json late = session();
  // One millisecond before createdAt, the smallest step that breaks the order of the two times.
  late["updatedAt"] = "2025-12-31T23:59:59.999Z";
  Json padded_title = session();
  // 204 characters as sent and 200 once trimmed, so it is refused if the length is measured before
  // the trim. It is checked after the table.
  padded_title["title"] = "  " + std::string(200, 't') + "  ";

  // Some rows fix more than the message. The 2001 messages are all the number 5, so the count must
  // be checked before an element is read. A createdAt that is a number counts as missing. A
  // projectId of 2.0 is refused although it is whole, and 999 is well formed but has no row in the
  // new database.
  struct Case {
    Json session;
    std::string error;
  } cases[] = {
      {Json::array(), "INVALID_PARAMS: session must be an object"},
      {with(session(), "externalId", gone), "INVALID_PARAMS: externalId must not be empty"},
      {with(session(), "externalId", std::string(257, 'e')), "LIMIT_EXCEEDED: externalId exceeds 256 characters"},
      {with(session(), "title", "   "), "INVALID_PARAMS: title must not be empty"},
      {with(session(), "title", 7), "INVALID_PARAMS: title must not be empty"},
      {with(session(), "title", std::string(201, 't')), "LIMIT_EXCEEDED: title exceeds 200 characters"},
      {with(session(), "createdAt", 5), "INVALID_PARAMS: createdAt is required"},
      {with(with(session(), "createdAt", "bad"), "updatedAt", gone), "INVALID_PARAMS: updatedAt is required"},
      {with(session(), "createdAt", " 2026-01-01T00:00:00Z"), "INVALID_PARAMS: createdAt must be RFC3339"},
      {with(session(), "updatedAt", "2026-01-02"), "INVALID_PARAMS: updatedAt must be RFC3339"},
      {late, "INVALID_PARAMS: createdAt must be at or before updatedAt"},
      {with(session(), "messages", gone), "INVALID_PARAMS: messages must be an array"},
      {with(session(), "messages", Json::object()), "INVALID_PARAMS: messages must be an array"},
      {session(Json(std::vector<Json>(2001, Json(5)))), "LIMIT_EXCEEDED: messages exceed 2000"},
      {with(session(), "projectId", 0), "INVALID_PARAMS: projectId must be a positive integer"},
      {with(session(), "projectId", -3), "INVALID_PARAMS: projectId must be a positive integer"},
      {with(session(), "projectId", 2.0), "INVALID_PARAMS: projectId must be a positive integer"},
      {with(session(), "projectId", "1"), "INVALID_PARAMS: projectId must be a positive integer"},
      {with(session(), "projectId", 999), "NOT_FOUND: project not found"},
      {with(session(), "projectPath", std::string(4097, 'p')), "LIMIT_EXCEEDED: projectPath exceeds 4096 characters"},
      {with(session(), "modelId", std::string(257, 'm')), "LIMIT_EXCEEDED: modelId exceeds 256 characters"},
      {with(session(), "providerId", std::string(257, 'p')), "LIMIT_EXCEEDED: providerId exceeds 256 characters"},
  };
  // Some sessions here hold thousands of characters or elements, so a failure prints just the
  // first 200 bytes of them.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.session), c.error) << c.session.dump().substr(0, 200);

  EXPECT_EQ(prepare(padded_title).title, std::string(200, 't'));
  Json same = session();
  // The same instant for both times is allowed: the rule is "at or before".
  same["updatedAt"] = same["createdAt"];
  EXPECT_NO_THROW(prepare(same));
  // prepare_import checks the label's length itself, so a label that did not come through
  // parse_source_label meets the same limit.
  EXPECT_EQ(error_of([&] { prepare(session(), std::string(201, 'l')); }),
            "LIMIT_EXCEEDED: sourceLabel exceeds 200 characters");
}

TEST_F(PreparedImportTest, MessageRefusals) {
  Json user_with_tool = msg("user");
  user_with_tool["toolName"] = "Read";
  Json user_with_null_tool = msg("user");
  // Null counts as not sent, so this user message is accepted while the one with a real toolName
  // is refused.
  user_with_null_tool["toolName"] = nullptr;
  Json no_status = tool("c");
  no_status.erase("toolStatus");
  Json capital_status = tool("c");
  // The status must match in letter case too.
  capital_status["toolStatus"] = "Success";
  Json blank_call = tool("  ");
  Json no_name = tool("c");
  no_name.erase("toolName");
  Json long_content = msg("user");
  // One byte over the limit of 512 KiB; fits_content below has exactly the limit and is accepted.
  long_content["content"] = std::string(512 * 1024 + 1, 'c');
  Json fits_content = msg("assistant");
  fits_content["content"] = std::string(512 * 1024, 'c');
  // The array form of a message starts with role, content and createdAt, and null fills the
  // optional places. It needs exactly ten elements; too few and too many have messages of their
  // own, so both neighbours of ten are built from this one.
  Json nine = Json::array({"user", "c", "2026-01-01T00:00:00Z", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  Json eleven = nine;
  eleven.push_back(nullptr);
  eleven.push_back(nullptr);
  Json ten = nine;
  ten.push_back(nullptr);
  Json missing_role = msg("user");
  missing_role.erase("role");
  Json number_content = msg("user");
  number_content["content"] = 5;
  Json big_args = tool("c");
  // As with any value under the 256 KiB limit, the key, quotes and braces count, so a text of
  // exactly that size is too much.
  big_args["toolArgs"] = Json{{"v", std::string(256 * 1024, 'a')}};
  Json long_model = msg("assistant");
  long_model["modelId"] = std::string(257, 'm');

  // Each row is the message list of an otherwise valid session. The role is trimmed before it is
  // looked up and quoted in the error with its inner quote escaped. Times are compared as
  // instants: 00:00:01Z and 02:00:01+02:00 are equal, which is allowed. In the row whose second
  // message goes back to .999 the order is refused before the missing tool fields are. One bad
  // message after a good one refuses the whole import.
  struct Case {
    Json messages;
    std::string error;  // empty: accepted
  } cases[] = {
      {Json::array({missing_role}), "INVALID_PARAMS: missing field `role`"},
      {Json::array({number_content}), "INVALID_PARAMS: invalid type: integer `5`, expected a string"},
      {Json::array({"text"}), "INVALID_PARAMS: invalid type: string \"text\", expected struct PluginMessageInput"},
      {Json::array({nine}), "INVALID_PARAMS: invalid length 9, expected struct PluginMessageInput with 10 elements"},
      {Json::array({eleven}), "INVALID_PARAMS: invalid length 11, expected fewer elements in array"},
      {Json::array({ten}), ""},
      {Json::array({msg(" Sys\"tem\t")}), "INVALID_PARAMS: unknown message role \"Sys\\\"tem\""},
      {Json::array({msg("system")}), "INVALID_PARAMS: unknown message role \"system\""},
      {Json::array({long_content}), "LIMIT_EXCEEDED: message content exceeds 512 KiB"},
      {Json::array({fits_content}), ""},
      {Json::array({msg("user", "2026-01-01")}), "INVALID_PARAMS: message.createdAt must be RFC3339"},
      {Json::array({msg("user", "2026-01-01T00:00:01Z"), msg("tool", "2026-01-01T00:00:00.999Z")}),
       "INVALID_PARAMS: message timestamps must be monotonic"},
      {Json::array({msg("user", "2026-01-01T00:00:01Z"), msg("assistant", "2026-01-01T02:00:01+02:00")}), ""},
      {Json::array({long_model}), "LIMIT_EXCEEDED: message.modelId exceeds 256 characters"},
      {Json::array({user_with_tool}), "INVALID_PARAMS: tool fields are only valid for tool messages"},
      {Json::array({user_with_null_tool}), ""},
      {Json::array({no_name}), "INVALID_PARAMS: message.toolName must not be empty"},
      {Json::array({blank_call}), "INVALID_PARAMS: message.toolCallId must not be empty"},
      {Json::array({no_status}), "INVALID_PARAMS: message.toolStatus must be success or error"},
      {Json::array({capital_status}), "INVALID_PARAMS: message.toolStatus must be success or error"},
      {Json::array({big_args}), "LIMIT_EXCEEDED: message.toolArgs exceeds 256 KiB"},
      {Json::array({msg("user"), msg("nobody")}), "INVALID_PARAMS: unknown message role \"nobody\""},
  };
  for (const auto& c : cases) {
    const std::string got = error_of([&] { prepare(session(c.messages)); });
    // An empty expected error is turned into the text error_of gives when nothing was thrown.
    EXPECT_EQ(got, c.error.empty() ? "(no error)" : c.error) << c.messages.dump().substr(0, 200);
  }
}

TEST_F(PreparedImportTest, StoredMessagesAndOrigin) {
  // The spaces around the id are deliberate: the next message sends the same id without them, and
  // the two must still be seen as one call.
  Json sent_tool = tool(" call-1 ", "2026-01-01T00:00:01Z");
  sent_tool["toolArgs"] = Json{{"__kivoHidden", 1}, {"path", "a.txt"}};
  sent_tool["toolResult"] = Json::array({Json{{"kivoDesktop.meta", 1}, {"ok", true}}});
  sent_tool["modelId"] = "m";
  Json again = tool("call-1", "2026-01-01T00:00:02Z");
  Json other = tool("call-2", "2026-01-01T00:00:03Z");
  Json s = session(Json::array({msg(" user "), sent_tool, again, other}));
  // This is the same instant as updatedAt below, though as text it sorts after it. The session is
  // accepted only if the times are compared as instants.
  s["createdAt"] = "2026-01-01T02:00:00+02:00";
  s["updatedAt"] = "2026-01-01T00:00:00Z";
  s["projectPath"] = 12;  // not a string: absent
  s["modelId"] = "gpt";
  s["extra"] = "ignored";
  // The lookup needs a real row. The id is taken from the insert, not assumed.
  const int64_t project = *db::upsert_project_row(db.conn(), "/work/p", false);
  s["projectId"] = project;

  PreparedImport p = prepare(s);
  EXPECT_EQ(p.session_id, "sid");
  EXPECT_EQ(p.external_id, "ext-1");
  EXPECT_EQ(p.project_id, project);
  // The time is kept as it was sent, offset included; the milliseconds beside it are what
  // comparisons use.
  EXPECT_EQ(p.created_at, "2026-01-01T02:00:00+02:00");
  EXPECT_EQ(p.created_ms, p.updated_ms);
  // The exact text is part of the check: three keys in a fixed order without spaces, null for what
  // was absent, and no trace of the unknown "extra" member.
  EXPECT_EQ(p.origin_json, R"({"modelId":"gpt","projectPath":null,"providerId":null})");
  ASSERT_EQ(p.records.size(), 4u);
  EXPECT_EQ(p.index_texts[0], "text");
  EXPECT_EQ(p.index_texts[1], std::nullopt);  // tool messages are not indexed for search

  const auto u = stored(p, 0), t1 = stored(p, 1), t2 = stored(p, 2), t3 = stored(p, 3);
  EXPECT_EQ(u.role, "user");
  EXPECT_EQ(u.created_at, "2026-01-01T00:00:00.000Z");
  std::set<std::string> ids{u.id, t1.id, t2.id, t3.id};
  // The set drops repeats, so a size of 4 means that no two messages share an id.
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(t1.tool_name, "Read");
  EXPECT_EQ(t1.model_id, "m");
  EXPECT_EQ(t1.tool_status, "success");
  EXPECT_EQ(t1.tool_args, (Json{{"path", "a.txt"}}));
  EXPECT_EQ(t1.tool_result, Json::array({Json{{"ok", true}}}));
  // Ids equal after trimming share one host id; the sent id is not kept.
  ASSERT_TRUE(t1.tool_call_id && t2.tool_call_id && t3.tool_call_id);
  EXPECT_EQ(t1.tool_call_id, t2.tool_call_id);
  EXPECT_NE(t1.tool_call_id, t3.tool_call_id);
  EXPECT_NE(*t1.tool_call_id, "call-1");
  // The same sent id in another session gets another host id.
  PreparedImport second = prepare(session(Json::array({tool("call-1")})));
  // Both imports were prepared with the session id "sid", so the host id can't be worked out from
  // the session id and the sent id alone.
  EXPECT_NE(stored(second, 0).tool_call_id, t1.tool_call_id);

  // An empty list and the positional form of a message.
  EXPECT_TRUE(prepare(session()).records.empty());
  Json positional = Json::array({"assistant", "hi", "2026-01-01T00:00:00Z", nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr});
  EXPECT_EQ(stored(prepare(session(Json::array({positional}))), 0).content, "hi");
}

// Mutated payloads, as the host reads a request line: each parses and is prepared or refused
// with an error, never a crash, a hang or an accepted session that breaks the rules.
TEST_F(PreparedImportTest, SeededMutationsAreAnsweredOrRefused) {
  Json tool_msg = tool(" c1 ", "2026-01-01T00:00:01Z");
  tool_msg["toolArgs"] = Json{{"__kivoX", 1}, {"p", Json::array({1, Json{{"kivoDesktop.y", 2}}})}};
  // One list mixes a plain message, a tool message with reserved keys at two depths, and the array
  // form with a non-ASCII text, so that mutations reach each of these reading paths.
  Json rich = session(Json::array(
      {msg("user"), tool_msg,
       Json::array({"assistant", "é", "2026-01-01T00:00:02+00:00", "m", "p", nullptr, nullptr, nullptr, nullptr,
                    nullptr})}));
  rich["projectPath"] = "/p";
  rich["projectId"] = nullptr;
  const std::vector<std::string> seeds = {json::dump(session()), json::dump(rich),
                                          json::dump(session(Json::array({msg("assistant")})))};
  // A fixed seed gives the same mutations on each run, so a failure can be repeated.
  testing::Mutator m(20260524);
  size_t accepted = 0;
  for (const auto& text : m.corpus(seeds, 4000)) {
    // Text that is no longer valid JSON is passed over here, as there is no payload to judge.
    auto value = json::parse_strict(text);
    if (!value) continue;
    try {
      if (compact_size_exceeds(*value, kMaxPayloadBytes)) continue;
      validate_payload(*value);
      PreparedImport p = prepare(*value);
      // Reached only when neither validate_payload nor prepare threw, so the count is of sessions
      // that went through both.
      ++accepted;
      EXPECT_FALSE(p.title.empty());
      EXPECT_LE(p.created_ms, p.updated_ms);
      EXPECT_EQ(p.records.size(), p.index_texts.size());
      for (const auto& r : p.records) {
        const auto ui = sessions::record_to_ui(r);
        EXPECT_TRUE(ui.role == "user" || ui.role == "assistant" || ui.role == "tool") << ui.role;
        if (ui.tool_args) { EXPECT_EQ(json::dump(*ui.tool_args).find("__kivo"), std::string::npos); }
      }
    } catch (const Error& e) {
      // Only Error is caught. An exception of another type leaves the loop and fails the test,
      // which is how an unexpected failure inside the reader shows up.
      const std::string& t = e.message();
      EXPECT_TRUE(t.starts_with("INVALID_PARAMS: ") || t.starts_with("LIMIT_EXCEEDED: ") ||
                  t.starts_with("NOT_FOUND: "))
          << t;
    }
  }
  // Without this the test would also pass if every mutation were refused and the rules above were
  // not checked once.
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace kivo::plugin_sessions
