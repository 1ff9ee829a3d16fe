// search.query, search.sessions, search.context and stats.getTokenUsageHistory through the
// real host: messages arrive through session.appendMessage, turns and trash marks are
// written straight into the database file the host has open.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "db/sqlite.hpp"
#include "host_client.hpp"
#include "sql_peek.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// Characters, not bytes.
size_t chars(const std::string& s) {
  size_t n = 0;
  // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx). "é" is C3 A9: C3 counts, A9
  // does not, so the result is 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Seconds after a fixed midnight, for example 100 gives 00:01:40. The fixed width makes text order
// equal time order. It holds up to 3599, since the hour never changes.
std::string ts(int second) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2026-01-01T00:%02d:%02d.000Z", second / 60, second % 60);
  return buf;
}

// Fixture with a new host for each test. Messages go in through the host's own method, and Sql is
// used for the trash mark.
class Search : public ::testing::Test {
 protected:
  void SetUp() override { host.handshake(); }
  std::string create(const std::string& title = "") {
    Json p = Json::object();
    // An empty title is left out of the request instead of being sent as empty text.
    if (!title.empty()) p["title"] = title;
    return host.call("session.create", p)["session"]["id"].get<std::string>();
  }
  // The tests choose the second to set the order of messages. Answers list the newest hits first,
  // so calls that depend on order must pass different values.
  void append(const std::string& sid, const std::string& id, const std::string& role, const std::string& content,
              int second = 0) {
    Json m{{"id", id}, {"role", role}, {"content", content}, {"createdAt", ts(second)}};
    host.call("session.appendMessage", {{"sessionId", sid}, {"message", m}});
  }
  void trash(const std::string& sid) {
    Sql sql(host.data_dir());
    // Any session id is bound as a parameter, and a deleted_at of 1 is enough for the host to
    // treat the session as trashed.
    sql.conn().prepare("UPDATE sessions SET deleted_at = 1 WHERE id = ?1").bind(1, sid).exec();
  }
  // Keeps the order of the hits, so comparing the result also checks the sorting.
  static std::vector<std::string> message_ids(const Json& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h["messageId"]);
    return out;
  }
  void expect_error(const std::string& method, const Json& params, int64_t code, const std::string& message,
                    const std::string& error_code) {
    // Code, message and error code are checked separately, each with the method and parameters
    // printed, so a failure in a table of cases shows which row it was.
    Json e = host.call_error(method, params);
    EXPECT_EQ(e["code"], code) << method << " " << params.dump();
    EXPECT_EQ(e["message"], message) << method << " " << params.dump();
    EXPECT_EQ(e["data"]["errorCode"], error_code) << method << " " << params.dump();
  }

  HostProcess host;
};

TEST_F(Search, QueryMatchesWildcardsLiterallyAndReadsItsParameters) {
  const std::string a = create("Alpha");
  append(a, "m1", "user", "50% off_sale today", 1);
  append(a, "m2", "assistant", "50 percent offXsale", 2);
  append(a, "m3", "user", "a 'quoted' \"thing\" here", 3);

  // "%" and "f_" must find m1 alone: as wildcards they would also match m2, where "fX" would fit
  // "f_". "OFF" shows that case is ignored and the newest hit comes first. The row with OR between
  // quotes would find messages if the quotes could end the search text and turn the rest into an
  // expression. A missing query gives no hits, not an error.
  struct Case {
    Json params;
    std::vector<std::string> ids;
  } cases[] = {
      {{{"query", "%"}}, {"m1"}},
      {{{"query", "f_"}}, {"m1"}},
      {{{"query", "off_sale"}}, {"m1"}},
      {{{"query", "OFF"}}, {"m2", "m1"}},
      {{{"query", "\"thing\" here"}}, {"m3"}},
      {{{"query", "thing\" OR \"50"}}, {}},
      {{{"q", "percent"}}, {"m2"}},
      {{{"query", 5}, {"q", "percent"}}, {}},  // a "query" member of any type wins
      {Json::object(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(message_ids(host.call("search.query", c.params)["hits"]), c.ids) << c.params.dump();

  // The whole object is compared, so an added or lost member fails here. Text this short is its
  // own snippet.
  Json hit = host.call("search.query", {{"query", "today"}})["hits"][0];
  EXPECT_EQ(hit, (Json{{"sessionId", a},
                       {"sessionTitle", "Alpha"},
                       {"messageId", "m1"},
                       {"role", "user"},
                       {"snippet", "50% off_sale today"},
                       {"createdAt", ts(1)}}));

  // Limits: 20 by default, at least 1, at most 100; trashed sessions are still searched here.
  for (int i = 0; i < 105; ++i) append(a, "n" + std::to_string(i), "user", "zebra " + std::to_string(i), 10 + i);
  // The 105 zebra messages are more than the upper limit of 100, so the cap can be seen. The trash
  // mark comes before the counts on purpose.
  trash(a);
  EXPECT_EQ(host.call("search.query", {{"query", "zebra"}})["hits"].size(), 20u);
  EXPECT_EQ(host.call("search.query", {{"query", "zebra"}, {"limit", 0}})["hits"].size(), 1u);
  EXPECT_EQ(host.call("search.query", {{"query", "zebra"}, {"limit", 1000}})["hits"].size(), 100u);
  // A limit that is not a whole number falls back to the default and is not rounded to 2.
  EXPECT_EQ(host.call("search.query", {{"query", "zebra"}, {"limit", 2.5}})["hits"].size(), 20u);
  // The last message appended has the latest time, 10 + 104 = 114 seconds, so it leads.
  EXPECT_EQ(host.call("search.query", {{"query", "zebra"}, {"limit", 3}})["hits"][0]["messageId"], "n104");
}

TEST_F(Search, SessionsPageByThirtyWithTwoMatchesEach) {
  std::vector<std::string> ids;
  // 35 sessions make one full page of 30 and a rest of 5.
  for (int i = 0; i < 35; ++i) {
    ids.push_back(create("Session " + std::to_string(i)));
    append(ids.back(), "s" + std::to_string(i), "user", "common needle " + std::to_string(i), i);
  }
  Json first = host.call("search.sessions", {{"query", "NEEDLE"}});
  ASSERT_EQ(first["hits"].size(), 30u);
  // The next offset is what the caller sends for the following page; null on the second page says
  // there is no more.
  EXPECT_EQ(first["nextOffset"], 30);
  Json second = host.call("search.sessions", {{"query", "needle"}, {"offset", 30}});
  ASSERT_EQ(second["hits"].size(), 5u);
  EXPECT_EQ(second["nextOffset"], nullptr);
  std::set<std::string> seen;
  for (const auto* page : {&first, &second})
    for (const auto& h : (*page)["hits"]) seen.insert(h["session"]["id"].get<std::string>());
  // 30 + 5 hits with 35 different ids: no session is repeated or lost between the pages, although
  // the two queries differ in case.
  EXPECT_EQ(seen, std::set<std::string>(ids.begin(), ids.end()));
  // A negative offset is read as 0.
  EXPECT_EQ(host.call("search.sessions", {{"query", "needle"}, {"offset", -4}})["hits"], first["hits"]);

  // Five matching messages: all counted, the two newest shown with sentence snippets.
  const std::string s = create("Many");
  // One sentence of 150 + 8 + 150 + 1 = 309 characters, too long to be shown whole. The word
  // "target" begins at index 151, after the 150 x and a space.
  const std::string long_sentence = std::string(150, 'x') + " target " + std::string(150, 'y') + ".";
  append(s, "k1", "user", "Intro. The target is here! Outro.", 100);
  append(s, "k2", "assistant", "target two", 101);
  append(s, "k3", "user", "target three", 102);
  append(s, "k4", "assistant", "Before. " + long_sentence + " After.", 103);
  append(s, "k5", "user", "First. The TARGET again? Last.", 104);
  // Contains the word too, but tool messages are not searched: the count below stays 5 and the
  // newest match is k5.
  append(s, "k6", "tool", "target in a tool message", 105);
  Json page = host.call("search.sessions", {{"query", "target"}});
  ASSERT_EQ(page["hits"].size(), 1u);
  Json hit = page["hits"][0];
  EXPECT_EQ(hit["messageCount"], 5);
  EXPECT_EQ(hit["metadataMatch"], false);
  EXPECT_EQ(hit["projectName"], nullptr);
  EXPECT_EQ(hit["session"]["id"], s);
  EXPECT_EQ(hit["session"]["title"], "Many");
  // Guards the set of members the host exposes for a session; a new one has to be added here
  // knowingly.
  EXPECT_EQ(hit["session"].size(), 11u);
  ASSERT_EQ(hit["matches"].size(), 2u);
  // The snippet is the sentence around the match, without "First." and "Last.".
  EXPECT_EQ(hit["matches"][0], (Json{{"messageId", "k5"},
                                     {"role", "user"},
                                     {"createdAt", ts(104)},
                                     {"snippet", "The TARGET again?"}}));
  const std::string cut = hit["matches"][1]["snippet"];
  // chars() is needed because each ellipsis takes three bytes in UTF-8: size() would be 186.
  EXPECT_EQ(chars(cut), 182u);  // 180 characters and two ellipses
  // The cut starts 60 characters before the match, at 151 - 60 = 91, and runs for 180. Text is
  // missing on both sides, so both ends get an ellipsis.
  EXPECT_EQ(cut, "\u2026" + long_sentence.substr(151 - 60, 180) + "\u2026");

  // Title-only matches show no messages; trashed sessions are never found.
  const std::string titled = create("Target practice");
  page = host.call("search.sessions", {{"query", "target"}});
  // The session "Many" and the one with the matching title. After the trash mark below just the
  // title match is left, unlike search.query, which keeps finding trashed sessions.
  ASSERT_EQ(page["hits"].size(), 2u);
  trash(s);
  page = host.call("search.sessions", {{"query", "target"}});
  ASSERT_EQ(page["hits"].size(), 1u);
  EXPECT_EQ(page["hits"][0]["session"]["id"], titled);
  EXPECT_EQ(page["hits"][0]["metadataMatch"], true);
  EXPECT_EQ(page["hits"][0]["messageCount"], 0);
  EXPECT_EQ(page["hits"][0]["matches"], Json::array());

  EXPECT_EQ(host.call("search.sessions"), (Json{{"hits", Json::array()}, {"nextOffset", nullptr}}));
}

TEST_F(Search, QueryLengthAndContextArgumentsAreChecked) {
  const std::string sid = create();
  append(sid, "m1", "user", "hello");
  // 250 one-byte and 250 two-byte characters: 500 characters but 750 bytes. Accepting it shows
  // that the limit counts characters.
  const std::string five_hundred = std::string(250, 'a') + [] {
    std::string s;
    for (int i = 0; i < 250; ++i) s += "é";
    return s;
  }();
  EXPECT_NO_FATAL_FAILURE(host.call("search.sessions", {{"query", five_hundred}}));
  EXPECT_NO_FATAL_FAILURE(host.call("search.context", {{"sessionId", sid}, {"messageId", "m1"}, {"query", five_hundred}}));
  expect_error("search.sessions", {{"query", five_hundred + "é"}}, 1001, "query exceeds 500 characters",
               "INVALID_ARGUMENT");

  // A valid request that the cases below copy and spoil in one place each. The empty query is
  // allowed here.
  const Json ok{{"sessionId", sid}, {"messageId", "m1"}, {"query", ""}};
  std::vector<Json> bad;
  // Directions are compared exactly: a capital, a trailing space or empty text is refused.
  for (const Json& dir : {Json("Around"), Json("sideways"), Json(""), Json("around ")}) {
    Json p = ok;
    p["direction"] = dir;
    bad.push_back(p);
  }
  // Each id is tried empty and then absent. push_back stores a copy, so the later erase does not
  // change the first case.
  for (const char* key : {"sessionId", "messageId"}) {
    Json p = ok;
    p[key] = "";
    bad.push_back(p);
    p.erase(key);
    bad.push_back(p);
  }
  Json long_query = ok;
  long_query["query"] = five_hundred + "x";
  bad.push_back(long_query);
  // The cases share one message, so an over-long query is not reported with the text
  // search.sessions uses.
  for (const auto& p : bad) expect_error("search.context", p, 1001, "invalid search context", "INVALID_ARGUMENT");

  // No direction, or one that is not a string, means "around".
  Json c = host.call("search.context", ok);
  EXPECT_EQ(c["messages"].size(), 1u);
  Json p = ok;
  p["direction"] = 3;
  EXPECT_EQ(host.call("search.context", p), c);
}

// 100 messages one second apart, with a match at every index ending in 5 (p5, p15 up to p95). The
// expected edges and neighbours follow from these numbers.
TEST_F(Search, ContextWindowsAroundAMatch) {
  const std::string sid = create();
  for (int i = 0; i < 100; ++i) {
    append(sid, "p" + std::to_string(i), i % 2 ? "assistant" : "user",
           i % 10 == 5 ? "the Needle " + std::to_string(i) : "hay " + std::to_string(i), i);
  }
  // Sent directly because append() has no place for the tool members. At second 100 it is the last
  // message of the session.
  host.call("session.appendMessage",
            {{"sessionId", sid},
             {"message", {{"id", "tool1"}, {"role", "tool"}, {"content", "needle in tool output"},
                          {"toolName", "Bash"}, {"toolCallId", "c1"}, {"createdAt", ts(100)}}}});
  auto window = [&](const std::string& id, const std::string& dir, const std::string& query = "needle") {
    return host.call("search.context", {{"sessionId", sid}, {"messageId", id}, {"direction", dir}, {"query", query}});
  };
  // Needs at least one message, since front() and back() are undefined on an empty array. Empty
  // windows are compared with Json::array() instead.
  auto first_last = [](const Json& c) {
    return std::make_pair(c["messages"].front()["id"].get<std::string>(), c["messages"].back()["id"].get<std::string>());
  };
  Json c = window("p2", "around");
  // Up to 10 messages on each side of the opened one: p2 has just 2 before it, so 2 + 1 + 10 = 13.
  // The missing 8 are not made up on the other side.
  EXPECT_EQ(c["messages"].size(), 13u);
  EXPECT_EQ(first_last(c), std::make_pair(std::string("p0"), std::string("p12")));
  EXPECT_EQ(c["hasMoreBefore"], false);
  EXPECT_EQ(c["hasMoreAfter"], true);
  EXPECT_EQ(c["previousMatchId"], nullptr);
  EXPECT_EQ(c["nextMatchId"], "p5");

  c = window("p49", "around");
  // Both sides are full here: 10 + 1 + 10 = 21, from p39 to p59.
  EXPECT_EQ(c["messages"].size(), 21u);
  EXPECT_EQ(first_last(c), std::make_pair(std::string("p39"), std::string("p59")));
  EXPECT_EQ(c["previousMatchId"], "p45");
  EXPECT_EQ(c["nextMatchId"], "p55");
  // The opened message sits after its 10 predecessors, at index 10. A message that is not from a
  // tool has no toolName member.
  EXPECT_EQ(c["messages"][10], (Json{{"id", "p49"}, {"role", "assistant"}, {"createdAt", ts(49)}, {"content", "hay 49"}}));
  c = window("p49", "before");
  // One direction gives up to 20 messages and leaves out the opened one, so p49 reaches back from
  // p48 to p29.
  EXPECT_EQ(c["messages"].size(), 20u);
  EXPECT_EQ(first_last(c), std::make_pair(std::string("p29"), std::string("p48")));
  c = window("p49", "after");
  EXPECT_EQ(c["messages"].size(), 20u);
  EXPECT_EQ(first_last(c), std::make_pair(std::string("p50"), std::string("p69")));

  c = window("p0", "before");
  EXPECT_EQ(c["messages"], Json::array());
  EXPECT_EQ(c["hasMoreBefore"], false);
  // Nothing follows the last message. The empty query leaves both neighbours null even though the
  // session holds matches.
  c = window("tool1", "after", "");
  EXPECT_EQ(c["messages"], Json::array());
  EXPECT_EQ(c["hasMoreAfter"], false);
  EXPECT_EQ(c["previousMatchId"], nullptr);
  EXPECT_EQ(c["nextMatchId"], nullptr);
  // Tool messages show their name and no text, and never count as a match.
  c = window("tool1", "around");
  // The whole object is compared, so this also shows that the toolCallId sent above is not passed
  // on.
  EXPECT_EQ(c["messages"].back(), (Json{{"id", "tool1"}, {"role", "tool"}, {"createdAt", ts(100)}, {"content", ""},
                                      {"toolName", "Bash"}}));
  EXPECT_EQ(c["messages"].back()["content"], "");
  EXPECT_EQ(c["previousMatchId"], "p95");
  EXPECT_EQ(c["nextMatchId"], nullptr);

  // An unknown message, an unknown session and, after the trash mark, a trashed session give the
  // same answer.
  expect_error("search.context", {{"sessionId", sid}, {"messageId", "nope"}}, 1007, "message not found", "NOT_FOUND");
  expect_error("search.context", {{"sessionId", "nope"}, {"messageId", "p1"}}, 1007, "message not found", "NOT_FOUND");
  trash(sid);
  expect_error("search.context", {{"sessionId", sid}, {"messageId", "p1"}}, 1007, "message not found", "NOT_FOUND");
}

TEST_F(Search, ContextContentIsCappedAndCutAroundTheOpenedMessage) {
  const std::string sid = create();
  // 70,000 + 6 + 100 = 70,106 bytes, more than the 65,536 shown at most. The match lies beyond the
  // part that a cut from the beginning would show.
  const std::string big = std::string(70000, 'a') + "NEEDLE" + std::string(100, 'b');
  append(sid, "m1", "user", big, 1);
  append(sid, "m2", "assistant", big, 2);
  // m2 is opened, so its text is cut around the match: 65536 / 3 gives 21845, the cut starts at
  // 70000 - 21845 = 48155 and the remaining 21,951 bytes fit, so no ellipsis follows. m1 is a mere
  // neighbour and shows its beginning.
  Json c = host.call("search.context", {{"sessionId", sid}, {"messageId", "m2"}, {"query", "needle"}});
  ASSERT_EQ(c["messages"].size(), 2u);
  // Compared as booleans: a failure would print 64 KiB of text.
  EXPECT_TRUE(c["messages"][0]["content"] == std::string(65536, 'a') + "\u2026");
  // A lead of 65536 / 3 before the match, then the rest of the text.
  EXPECT_TRUE(c["messages"][1]["content"] == "\u2026" + big.substr(70000 - 21845));
  // The match in m1 is found although the text shown for it ends before that point.
  EXPECT_EQ(c["previousMatchId"], "m1");
  // With an empty query every message shows its beginning, and no neighbours are looked up.
  c = host.call("search.context", {{"sessionId", sid}, {"messageId", "m2"}});
  EXPECT_TRUE(c["messages"][1]["content"] == std::string(65536, 'a') + "\u2026");
  EXPECT_EQ(c["previousMatchId"], nullptr);
}

// Santiago moves its clocks from 24:00 to 01:00 on 8 September 2024, so that day has no
// local midnight; the host takes its zone from TZ.
TEST(SearchUsage, TokenUsageBucketsFollowTheLocalZone) {
  HostOptions options;
  // Set before the process is created, because the host gets its environment at start.
  options.env["TZ"] = "America/Santiago";
  HostProcess host(options);
  host.handshake();
  const std::string sid = host.call("session.create")["session"]["id"];
  {
    // The inner block closes this second connection before the host is asked for the statistics.
    Sql sql(host.data_dir());
    auto add = [&](const std::string& id, const std::string& status, int64_t ended, int64_t in, int64_t out,
                   std::optional<std::string> usage) {
      // started_at is 0 for each turn, so the days can come only from ended_at. A missing usage is
      // stored as NULL.
      sql.conn()
          .prepare(
              "INSERT INTO turns (id, session_id, status, input_tokens, output_tokens, usage_json, started_at, "
              "ended_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7)")
          .bind_all(id, sid, status, in, out, usage, ended)
          .exec();
    };
    add("t1", "completed", 1725724800000, 10, 1000, R"({"reasoningTokens": 500, "cacheReadTokens": 5})");  // 2024-09-07T16:00Z
    add("t2", "completed", 1725811200000, 20, 0, std::nullopt);  // 2024-09-08T16:00Z, 13:00 local
    // Ends one millisecond after t2. Its 99 tokens would show in the totals if turns that are not
    // completed were counted.
    add("t3", "aborted", 1725811200001, 99, 99, std::nullopt);
    // An empty usage object counts as zero cache and reasoning tokens, as does the NULL of t2.
    add("t4", "completed", 1725897600000, 30, 0, "{}");  // 2024-09-09T16:00Z
  }
  const int64_t start = 1725624000000;  // 2024-09-06T12:00Z
  const int64_t end = 1725969600000;    // 2024-09-10T12:00Z
  // The dates are passed in reverse on purpose; the answer has them in order.
  Json h = host.call("stats.getTokenUsageHistory", {{"startDate", end}, {"endDate", start}});
  EXPECT_EQ(h["bucket"], "day");
  EXPECT_EQ(h["rangeStart"], start);
  EXPECT_EQ(h["rangeEnd"], end);
  std::vector<std::string> labels;
  for (const auto& i : h["items"]) labels.push_back(i["date"]);
  // The 8th, the day without a midnight, gets no item of its own. Its turn t2 is still in the
  // totals below: 10 + 20 + 30 = 60 input tokens and 3 turns.
  EXPECT_EQ(labels, (std::vector<std::string>{"2024-09-06", "2024-09-07", "2024-09-09", "2024-09-10"}));
  // No turn ended on the 6th, so the item carries the local midnight, which lies before the start
  // of the range.
  EXPECT_EQ(h["items"][0]["timestamp"], 1725595200000);  // 2024-09-06T00:00-04
  EXPECT_EQ(h["items"][1]["timestamp"], 1725724800000);  // the turn's own end
  // 10 input + 1000 output + 5 read from the cache.
  EXPECT_EQ(h["items"][1]["totalTokens"], 1015);         // no reasoning tokens
  EXPECT_EQ(h["totals"], (Json{{"cacheReadTokens", 5}, {"cacheWriteTokens", 0}, {"inputTokens", 60},
                               {"outputTokens", 1000}, {"reasoningTokens", 500}, {"totalTokens", 1065},
                               {"turnCount", 3}}));

  // An unknown bucket name falls back to days instead of failing.
  EXPECT_EQ(host.call("stats.getTokenUsageHistory", {{"bucket", "year"}, {"startDate", start}, {"endDate", end}})["bucket"],
            "day");
  Json weeks = host.call("stats.getTokenUsageHistory", {{"bucket", "week"}});
  EXPECT_EQ(weeks["bucket"], "week");
  EXPECT_EQ(weeks["items"].size(), 53u);
  // A start that is not a whole number is ignored. Taken as a time it would lie in 1970 and give
  // hundreds of months. The default range depends on the current date, hence the two allowed
  // counts.
  Json months = host.call("stats.getTokenUsageHistory", {{"bucket", "month"}, {"startDate", 1.5}});
  EXPECT_GE(months["items"].size(), 24u);
  EXPECT_LE(months["items"].size(), 25u);

  // From 1 ms after the epoch to September 2024 is almost 20,000 days, and the bucket is a day
  // when none is named. The range is refused, not shortened.
  Json e = host.call_error("stats.getTokenUsageHistory", {{"startDate", 1}, {"endDate", end}});
  EXPECT_EQ(e["code"], 1002);
  EXPECT_EQ(e["data"]["errorCode"], "INVALID_PARAMS");
  EXPECT_EQ(e["message"], "usage history range exceeds 4000 buckets");
}

}  // namespace
}  // namespace kivo::testing
