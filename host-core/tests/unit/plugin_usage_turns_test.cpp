// The page of completed turns on a real database: which turns count, the window, the filters,
// keyset paging across equal end times, the counts read from usage_json, parameter refusals,
// and the cursor reader fed seeded mutations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db_fixture.hpp"
#include "error_text.hpp"
#include "mutations.hpp"
#include "plugin_sessions/usage_turns.hpp"
#include "support/base64.hpp"

namespace kivo::plugin_usage {
namespace {

using testing::error_of;

// Milliseconds in a day: 24 * 60 * 60 * 1000.
constexpr int64_t kDay = 86'400'000;

class UsageTurnsTest : public ::testing::Test {
 protected:
  // The two sessions are opposites on purpose: s1 has a title and project 7, s2 has an empty title
  // and no project. The filter and null-field checks rest on that difference.
  void SetUp() override {
    session("s1", "First", 7);
    session("s2", "", std::nullopt);
  }
  // Writes the project row before the session that names it. OR IGNORE lets several sessions name
  // the same project without failing on the second insert.
  void session(const std::string& id, const std::string& title, std::optional<int64_t> project) {
    if (project) {
      db.conn()
          .prepare("INSERT OR IGNORE INTO projects (id, path, name, created_at, last_opened_at) VALUES (?1, ?2, 'p', 0, 0)")
          .bind_all(*project, "/p" + std::to_string(*project))
          .exec();
    }
    db.conn()
        .prepare("INSERT INTO sessions (id, title, project_id, created_at, updated_at) VALUES (?1, ?2, ?3, 0, 0)")
        .bind_all(id, title, project)
        .exec();
  }
  // Writes the row directly, so a test can store any status and any usage text, even one that is
  // not JSON. Each turn starts 5 ms before it ends and has 10 input and 20 output tokens.
  void turn(const std::string& id, const std::string& session_id, int64_t ended, const std::string& status = "completed",
            std::optional<std::string> usage = std::nullopt, std::optional<std::string> provider = std::nullopt) {
    db.conn()
        .prepare(
            "INSERT INTO turns (id, session_id, status, provider_id, model_id, input_tokens, output_tokens, usage_json, "
            "started_at, ended_at) VALUES (?1, ?2, ?3, ?4, 'm', 10, 20, ?5, ?6, ?7)")
        .bind_all(id, session_id, status, provider, usage, ended - 5, ended)
        .exec();
  }
  Json page(Json params) { return list_turns_page(db.database(), params); }
  // Keeps the order of the page, so comparing the result checks the sorting as well as the
  // selection.
  static std::vector<std::string> ids(const Json& p) {
    std::vector<std::string> out;
    for (const auto& t : p["turns"]) out.push_back(t["turnId"]);
    return out;
  }

  testing::TempDatabase db;
};

TEST_F(UsageTurnsTest, OnlyCompletedTurnsOfLiveSessionsInsideTheWindow) {
  // Far enough from the epoch that a window of 30 or even 365 days before it still starts above
  // zero.
  const int64_t to = 400 * kDay;
  turn("a", "s1", to - 30 * kDay);  // on the default window's first instant
  turn("b", "s1", to);              // on its last
  // One millisecond before the default window, which starts 30 days before toMs. Together with a
  // and b it shows that both ends belong to the window.
  turn("early", "s1", to - 30 * kDay - 1);
  // These three end inside the window, so nothing but their status can keep them out.
  turn("running", "s2", to - 1, "running");
  turn("aborted", "s2", to - 2, "aborted");
  turn("error", "s2", to - 3, "error");
  turn("c", "s2", to - 4);
  session("gone", "Trashed", std::nullopt);
  turn("trashed", "gone", to - 5);
  db.conn().exec_batch("UPDATE sessions SET deleted_at = 1 WHERE id = 'gone'");

  // A null fromMs acts as if it were absent, and the 30-day default applies.
  Json p = page(Json{{"toMs", to}, {"fromMs", nullptr}});
  // The order is by end time, oldest first: a at 30 days back, c at 4 ms back, b at the end.
  EXPECT_EQ(ids(p), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_TRUE(p["nextCursor"].is_null());
  EXPECT_EQ(ids(page(Json{{"toMs", to}, {"sessionId", "s2"}})), std::vector<std::string>{"c"});
  EXPECT_EQ(ids(page(Json{{"toMs", to}, {"projectId", 7}})), (std::vector<std::string>{"a", "b"}));
  // A negative project id is not an error: it is an integer that no session has, so the page is
  // empty.
  EXPECT_TRUE(page(Json{{"toMs", to}, {"projectId", -3}})["turns"].empty());
  // A window of exactly 365 days is allowed and now takes in "early" as well: early, a, c and b.
  EXPECT_EQ(ids(page(Json{{"toMs", to}, {"fromMs", to - 365 * kDay}})).size(), 4u);
  // A session id is matched as sent, untrimmed.
  EXPECT_TRUE(page(Json{{"toMs", to}, {"sessionId", " s2"}})["turns"].empty());
}

TEST_F(UsageTurnsTest, TurnFieldsAndUsageCounts) {
  // Integers are passed on as stored, the negative one included; there is no clamping to zero.
  turn("t1", "s1", 1000, "completed", R"({"cacheReadTokens":3,"cacheWriteTokens":-4,"reasoningTokens":5})", "prov");
  // Usage text that can't be parsed doesn't drop the turn. It is listed with its counts at 0.
  turn("t2", "s2", 2000, "completed", "not json");
  // Three values that are not 64-bit integers: a fraction, a number in quotes, and twenty nines,
  // which is beyond the range. Each reads as 0 on its own.
  turn("t3", "s2", 3000, "completed", R"({"cacheReadTokens":1.5,"reasoningTokens":"7","cacheWriteTokens":99999999999999999999})", "");
  Json p = page(Json{{"toMs", 10'000}, {"fromMs", 0}});
  ASSERT_EQ(p["turns"].size(), 3u);
  // Comparing the whole object also catches a field that is added or missing. startedAt is 995
  // because turn() puts the start 5 ms before the end.
  EXPECT_EQ(p["turns"][0], (Json{{"turnId", "t1"},
                                 {"sessionId", "s1"},
                                 {"sessionTitle", "First"},
                                 {"projectId", 7},
                                 {"providerId", "prov"},
                                 {"modelId", "m"},
                                 {"startedAt", 995},
                                 {"endedAt", 1000},
                                 {"inputTokens", 10},
                                 {"outputTokens", 20},
                                 {"cacheReadTokens", 3},
                                 {"cacheWriteTokens", -4},
                                 {"reasoningTokens", 5}}));
  const Json& t2 = p["turns"][1];
  // An empty session title is reported as null, while the empty provider id of t3 below stays an
  // empty text. Only a provider that was not stored is null.
  EXPECT_TRUE(t2["sessionTitle"].is_null());
  EXPECT_TRUE(t2["projectId"].is_null());
  EXPECT_TRUE(t2["providerId"].is_null());
  EXPECT_EQ(t2["cacheReadTokens"], 0);
  const Json& t3 = p["turns"][2];
  EXPECT_EQ(t3["providerId"], "");
  EXPECT_EQ(t3["cacheReadTokens"], 0);
  EXPECT_EQ(t3["cacheWriteTokens"], 0);
  EXPECT_EQ(t3["reasoningTokens"], 0);
}

TEST_F(UsageTurnsTest, KeysetPagesSplitEqualEndTimesOnce) {
  // Five turns end at the same millisecond, so the end time alone can't say where a page stopped;
  // the turn id has to settle the order.
  for (const char* id : {"t-a", "t-b", "t-c", "t-d", "t-e"}) turn(id, "s1", 500);
  turn("later", "s2", 600);
  std::vector<std::string> seen;
  // With a limit of 2 the pages are t-a t-b, t-c t-d, and t-e later. After the first, going on
  // from times above 500 would lose three turns, and going on from 500 itself would repeat two.
  Json params{{"toMs", 1000}, {"fromMs", 0}, {"limit", 2}};
  int pages = 0;
  for (;;) {
    Json p = page(params);
    ++pages;
    for (const auto& id : ids(p)) seen.push_back(id);
    if (p["nextCursor"].is_null()) break;
    // The other parameters stay the same while the cursor is carried from page to page.
    params["cursor"] = p["nextCursor"];
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"t-a", "t-b", "t-c", "t-d", "t-e", "later"}));
  EXPECT_EQ(pages, 3);  // the last page is full and says so with a null cursor
  EXPECT_EQ(decode_cursor(encode_cursor({500, "t-b"}))->turn_id, "t-b");
  // An empty cursor means the first page and a null limit the default, which has room for these
  // six.
  EXPECT_EQ(ids(page(Json{{"toMs", 1000}, {"fromMs", 0}, {"cursor", ""}, {"limit", nullptr}})).size(), 6u);
}

TEST_F(UsageTurnsTest, ParameterRefusals) {
  const std::string prefix = "INVALID_PARAMS: ";
  // The error is stored without the code that all the rows share; it is put in front when they are
  // compared.
  struct Case {
    Json params;
    std::string error;
  } cases[] = {
      {{{"toMs", -1}}, "toMs must be a non-negative integer"},
      {{{"toMs", 1.5}}, "toMs must be a non-negative integer"},
      {{{"toMs", "5"}}, "toMs must be a non-negative integer"},
      {{{"toMs", 18446744073709551615ULL}}, "toMs must be a non-negative integer"},
      {{{"fromMs", -1}}, "fromMs must be a non-negative integer"},
      {{{"toMs", 5}, {"fromMs", 6}}, "toMs must be >= fromMs"},
      {{{"toMs", 366 * kDay}, {"fromMs", 0}}, "time window must span at most 365 days"},
      {{{"toMs", 365 * kDay + 1}, {"fromMs", 0}}, "time window must span at most 365 days"},
      {{{"sessionId", 3}}, "sessionId must be a string"},
      {{{"sessionId", "   "}}, "sessionId must be a non-empty string"},
      {{{"projectId", "7"}}, "projectId must be an integer"},
      {{{"projectId", 7.0}}, "projectId must be an integer"},
      {{{"limit", 0}}, "limit must be an integer between 1 and 500"},
      {{{"limit", 501}}, "limit must be an integer between 1 and 500"},
      {{{"limit", 2.5}}, "limit must be an integer between 1 and 500"},
      {{{"cursor", 5}}, "cursor must be a string"},
      {{{"cursor", "%%%"}}, "cursor is invalid"},
  };
  // Rows to note: 18446744073709551615 is an integer but does not fit in 64 signed bits; 7.0 is
  // refused although it is whole; a window one millisecond over 365 days is already too long; a
  // blank sessionId is refused, while spaces around a real one are just part of it.
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { page(c.params); }), prefix + c.error) << c.params.dump();
  EXPECT_NO_THROW(page(Json{{"toMs", 365 * kDay}, {"fromMs", 0}}));
  // A default window before 30 days of the epoch reaches below zero, which is no error.
  EXPECT_NO_THROW(page(Json{{"toMs", 5}}));

  // In order: another version, no id, no time, a time that is not a number, no third part, no
  // version, two signs, a time out of range, and an id that is not valid UTF-8. They are encoded
  // properly below, so it is the content that gets refused and not the base64.
  for (const std::string& raw : std::vector<std::string>{"v2:1:a", "v1:1:", "v1::a", "v1:x:a", "v1:1", "1:a", "v1:+-1:a",
                                 "v1:99999999999999999999:a", std::string("v1:1:\xff")}) {
    EXPECT_EQ(decode_cursor(base64::encode(raw)), std::nullopt) << raw;
  }
  ASSERT_TRUE(decode_cursor("djE6MTph"));  // "v1:1:a"
  EXPECT_EQ(decode_cursor("djE6MTph")->turn_id, "a");
  // Only the first two colons separate parts; the rest belong to the id. The time is the lowest
  // 64-bit value, which must be read without overflowing.
  auto ok = decode_cursor(base64::encode("v1:-9223372036854775808:id:with:colons"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ended_at, INT64_MIN);
  EXPECT_EQ(ok->turn_id, "id:with:colons");
  // A single plus sign is accepted and dropped, unlike the "+-" above.
  EXPECT_EQ(decode_cursor(base64::encode("v1:+12:x"))->ended_at, 12);
  // Eight characters already decode to whole bytes, so there is nothing to pad.
  EXPECT_EQ(decode_cursor("djE6MTph=="), std::nullopt);  // not canonical
}

TEST(UsageCursorMutations, EveryTextDecodesOrIsRefused) {
  // An ordinary cursor, one with a negative time and a colon in its id, and one with a non-ASCII
  // id, so mutations begin from each kind of valid text.
  const std::vector<std::string> seeds = {encode_cursor({1767225600000, "3f1c0a52-turn"}),
                                          encode_cursor({-5, "a:b"}), encode_cursor({0, "é"})};
  testing::Mutator m(20260525);
  size_t decoded = 0;
  for (const auto& text : m.corpus(seeds, 5000)) {
    auto c = decode_cursor(text);
    // A refused cursor is an empty result, not an exception, so anything thrown here fails the
    // test.
    if (!c) continue;
    ++decoded;
    EXPECT_FALSE(c->turn_id.empty());
    // The ids are compared and not the cursor texts: a mutation may spell the time in another
    // accepted way, such as with a plus sign, and encode differently.
    EXPECT_EQ(decode_cursor(encode_cursor(*c))->turn_id, c->turn_id);
  }
  // Guards against a run in which each mutation was refused and the checks in the loop did
  // nothing.
  EXPECT_GT(decoded, 0u);
}

}  // namespace
}  // namespace kivo::plugin_usage
