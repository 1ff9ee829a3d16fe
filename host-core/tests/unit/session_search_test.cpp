// The message search, the session search and the context window on a real database file and
// real transcripts, written through the session appends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db_fixture.hpp"
#include "sessions/append.hpp"
#include "sessions/search.hpp"
#include "support/time.hpp"

namespace kivo::testing {
namespace {

using session_search::Direction;

// Seeds a temporary database with sessions and messages, then checks three ways of reading them:
// single messages by text, whole sessions by their messages or metadata, and a window of messages
// around an opened one. Session rows go in by plain SQL, while messages go through the real
// append, so a session must exist before its messages. Appends also change a session's updated_at,
// so tests that depend on session order set that column again after the last append. The id
// helpers keep result order, so comparing their lists checks ranking as well as membership.
class SessionSearch : public ::testing::Test {
 protected:
  // Plain SQL lets the caller choose updated_at; created_at is fixed at 0 and the title is empty
  // unless given.
  void add_session(const std::string& id, int64_t updated_at, const std::string& title = "") {
    t.conn()
        .prepare("INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?1, ?2, 0, ?3)")
        .bind_all(id, title, updated_at)
        .exec();
  }
  // Appends a message created at `ms` Unix milliseconds.
  void add(const std::string& session, const std::string& id, const std::string& role, const std::string& content,
           int64_t ms) {
    sessions::UiMessage m;
    m.id = id;
    m.role = role;
    m.content = content;
    m.created_at = time::ms_to_ts(ms);
    // Tool fields are set for tool messages only. The context test relies on this when it expects
    // toolName on one message and no such key on another.
    if (role == "tool") {
      m.tool_name = "Bash";
      m.tool_call_id = "call-" + id;
    }
    sessions::append_message(t.database(), session, m, std::nullopt);
  }
  std::vector<std::string> hit_ids(const std::vector<sessions::SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.message_id);
    return out;
  }
  std::vector<std::string> ids(const session_search::SearchPage& page) {
    std::vector<std::string> out;
    for (const auto& h : page.hits) out.push_back(h.session.id);
    return out;
  }

  TempDatabase t;
};

// Uses near-twin messages so that a wildcard taken as syntax would show up as an extra hit.
TEST_F(SessionSearch, MessageSearchFormsAndLiteralWildcards) {
  add_session("s1", 1, "First");
  add("s1", "m1", "user", "100% sure about snake_case", 1000);
  add("s1", "m2", "assistant", "100 percent, snakeXcase", 2000);
  add("s1", "m3", "user", R"(say "hi there" to them)", 3000);
  add("s1", "m4", "tool", "tool text is not indexed", 4000);
  add("s1", "m5", "user", "back\\slash and 中文 text", 5000);

  auto& db = t.database();
  // An unescaped "_c" would also match the "Xc" of snakeXcase in m2, and "0%" would match the "0"
  // of "100 percent". Expecting m1 alone therefore proves that both signs are literal.
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  } cases[] = {
      {"%", {"m1"}},                      // LIKE wildcard matched literally
      {"_c", {"m1"}},
      {"e_", {"m1"}},                     // "e_" is in snake_case only
      {"\\s", {"m5"}},
      {"中文", {"m5"}},                    // two characters, six bytes: the substring form
      {"0%", {"m1"}},
      {"snake_case", {"m1"}},             // phrase form: "_" is literal there too
      {R"("hi there")", {"m3"}},          // inner quotes searched as text
      {"SNAKE", {"m2", "m1"}},            // newest first, case-insensitive
      {"not indexed", {}},                // tool messages have no index text
      {"   ", {}},
      {"AND OR NOT", {}},                 // FTS syntax is only text
  };
  for (const auto& c : cases) EXPECT_EQ(hit_ids(sessions::search_messages(db, c.query, 20)), c.ids) << c.query;

  auto hits = sessions::search_messages(db, "snake", 20);
  ASSERT_EQ(hits.size(), 2u);
  // Index 1 is the older hit, m1. Sixteen trigrams span 16 + 2 = 18 characters, which is the
  // length of "e about snake_case"; the text before them is replaced by the ellipsis.
  EXPECT_EQ(hits[1].to_json(), (Json{{"sessionId", "s1"},
                                     {"sessionTitle", "First"},
                                     {"messageId", "m1"},
                                     {"role", "user"},
                                     {"snippet", "\u2026e about snake_case"},  // 16 trigram tokens
                                     {"createdAt", "1970-01-01T00:00:01.000Z"}}));
}

TEST_F(SessionSearch, MessageSearchLimitsAndSnippets) {
  add_session("s1", 1);
  // 120 matches exceed the upper cap of 100, so the cap and not the data decides the count.
  for (int i = 0; i < 120; ++i) add("s1", "m" + std::to_string(i), "user", "alpha " + std::to_string(i), 1000 + i);
  auto& db = t.database();
  // Limits are clamped to 1 through 100: 0 and -5 give one hit, 1000 gives 100. The two-character
  // "al" repeats the upper check on the substring form.
  EXPECT_EQ(sessions::search_messages(db, "alpha", 0).size(), 1u);
  EXPECT_EQ(sessions::search_messages(db, "alpha", -5).size(), 1u);
  EXPECT_EQ(sessions::search_messages(db, "alpha", 1000).size(), 100u);
  EXPECT_EQ(sessions::search_messages(db, "al", 1000).size(), 100u);

  // The substring form shows the first 160 characters, even when the match lies beyond them.
  add("s1", "long", "user", std::string(200, 'x') + "zq", 999999);
  // The match starts at character 200, so the expected snippet does not contain it and carries no
  // ellipsis either.
  auto hits = sessions::search_messages(db, "zq", 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].snippet, std::string(160, 'x'));
}

// Each session isolates one reason to be found or left out: a by its messages, b by title, c by
// project, d is in the trash, and e has tool messages only.
TEST_F(SessionSearch, SessionSearchCountsMatchesAndMetadata) {
  // Name and path share no word, so "rocket" can reach session c only through the project name and
  // "orbit" only through the path.
  t.conn().exec_batch(
      "INSERT INTO projects (id, path, name, created_at, last_opened_at) VALUES (7, '/w/Orbit', 'Rocket', 0, 0)");
  add_session("a", 50, "Plain");
  add_session("b", 40, "About ROCKETS");
  add_session("c", 30, "Other");
  add_session("d", 20, "Trash");
  add_session("e", 10, "Tools only");
  t.conn().exec_batch("UPDATE sessions SET project_id = 7 WHERE id = 'c'; UPDATE sessions SET deleted_at = 1 WHERE id = 'd'");
  // Creation times run from 100 to 104 and odd numbers are assistant messages, so the newest two
  // matches are a4, then a3 from the assistant.
  for (int i = 0; i < 5; ++i) add("a", "a" + std::to_string(i), i % 2 ? "assistant" : "user", "rocket number " + std::to_string(i) + ". Another sentence.", 100 + i);
  add("a", "a-tool", "tool", "rocket in a tool", 200);
  add("d", "d1", "user", "rocket in the trash", 100);
  add("e", "e1", "tool", "rocket in a tool", 100);
  // Give the tool messages index text, so only their role keeps them out.
  t.conn().exec_batch("UPDATE messages SET text = 'rocket in a tool' WHERE role = 'tool'");
  t.conn().exec_batch("UPDATE sessions SET updated_at = CASE id WHEN 'a' THEN 50 WHEN 'b' THEN 40 ELSE 30 END");

  // The blanks around the query and its capital R must make no difference.
  auto page = session_search::search(t.database(), "  Rocket ", 0);
  EXPECT_EQ(ids(page), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(page.next_offset, std::nullopt);
  const auto& a = page.hits[0];
  // The count covers all five matching messages, while the list of matches holds only the newest
  // two.
  EXPECT_EQ(a.message_count, 5);
  EXPECT_FALSE(a.metadata_match);
  ASSERT_EQ(a.matches.size(), 2u);
  EXPECT_EQ(a.matches[0].message_id, "a4");
  EXPECT_EQ(a.matches[1].message_id, "a3");
  // The snippet ends with the sentence that holds the match; "Another sentence." is dropped.
  EXPECT_EQ(a.matches[0].snippet, "rocket number 4.");
  EXPECT_EQ(a.matches[1].role, "assistant");
  EXPECT_TRUE(page.hits[1].metadata_match);  // title
  EXPECT_EQ(page.hits[1].message_count, 0);
  EXPECT_TRUE(page.hits[1].matches.empty());
  EXPECT_TRUE(page.hits[2].metadata_match);  // project name
  EXPECT_EQ(page.hits[2].project_name, "Rocket");
  EXPECT_EQ(page.hits[2].to_json()["session"]["projectPath"], "/w/Orbit");
  EXPECT_EQ(ids(session_search::search(t.database(), "orbit", 0)), (std::vector<std::string>{"c"}));  // project path

  // Matching is by full lower case, through the scan for queries the index cannot narrow.
  add("c", "c1", "user", "ÉCOLE normale", 100);
  // Folding ASCII letters alone would keep É and é apart. The two-character "éc" is also too short
  // for a trigram.
  for (const char* q : {"école", "ÉCOLE", "éc", "ÉCOLE NORMALE"}) {
    auto p = session_search::search(t.database(), q, 0);
    ASSERT_EQ(ids(p), (std::vector<std::string>{"c"})) << q;
    EXPECT_EQ(p.hits[0].message_count, 1) << q;
  }
  // A blank query finds nothing; it does not list every session.
  EXPECT_TRUE(session_search::search(t.database(), " \t ", 0).hits.empty());
}

// Follows next_offset from page to page and checks that the joined pages hold each session once
// and in order.
TEST_F(SessionSearch, SessionPagesOfThirty) {
  // 65 matching sessions; pairs share updated_at, ordered then by id.
  for (int i = 0; i < 65; ++i) {
    char id[16];
    // Zero padding makes text order equal to number order, which the tie-break by id needs: s00
    // and s01 share 1000, s02 and s03 share 999.
    std::snprintf(id, sizeof id, "s%02d", i);
    add_session(id, 1000 - i / 2);
    add(id, std::string(id) + "-m", "user", "paging needle", 100);
  }
  // Appends touch updated_at; set it afterwards.
  t.conn().exec_batch("UPDATE sessions SET updated_at = 1000 - CAST(substr(id, 2) AS INTEGER) / 2");
  std::vector<std::string> all;
  std::optional<int64_t> offset = 0;
  std::vector<std::optional<int64_t>> offsets;
  // The loop ends when a page gives no next offset. 65 sessions make pages of 30, 30 and 5, with
  // next offsets 30, 60 and none.
  while (offset) {
    auto page = session_search::search(t.database(), "needle", *offset);
    EXPECT_LE(page.hits.size(), 30u);
    for (auto& id : ids(page)) all.push_back(id);
    offsets.push_back(page.next_offset);
    offset = page.next_offset;
  }
  EXPECT_EQ(offsets, (std::vector<std::optional<int64_t>>{30, 60, std::nullopt}));
  ASSERT_EQ(all.size(), 65u);
  // Comparing every position catches a session repeated or skipped where two pages meet.
  for (int i = 0; i < 65; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "s%02d", i);
    EXPECT_EQ(all[static_cast<size_t>(i)], id);
  }
  // A negative offset reads as 0. The largest offset must give an empty page, so adding a page
  // size to it must not wrap around.
  EXPECT_EQ(ids(session_search::search(t.database(), "needle", -10)), ids(session_search::search(t.database(), "needle", 0)));
  auto far = session_search::search(t.database(), "needle", INT64_MAX);
  EXPECT_TRUE(far.hits.empty());
}

// Every tenth message, from p0 to p90, contains the query word, so the expected neighbours can be
// read off the position.
TEST_F(SessionSearch, ContextWindowsAndNeighbouringMatches) {
  add_session("s", 1);
  for (int i = 0; i < 100; ++i) {
    const std::string text = i % 10 == 0 ? "Match here " + std::to_string(i) : "plain " + std::to_string(i);
    add("s", "p" + std::to_string(i), i % 2 ? "assistant" : "user", text, 1000 + i);
  }
  auto& db = t.database();
  // Returns the message numbers, taken from the ids after the "p", together with the whole context
  // for the flag and neighbour checks.
  auto window = [&](int pos, Direction d, const std::string& q = "match") {
    auto c = session_search::context(db, "s", "p" + std::to_string(pos), d, q);
    EXPECT_TRUE(c);
    std::vector<int> out;
    for (const auto& m : c->messages) out.push_back(std::stoi(m.id.substr(1)));
    return std::make_pair(out, *c);
  };
  // Both ends are included, and an end below the start gives an empty list; the cases at p0 and
  // p99 use this to expect no messages.
  auto range = [](int a, int b) {
    std::vector<int> v;
    for (int i = a; i <= b; ++i) v.push_back(i);
    return v;
  };
  // Around takes up to 10 messages on each side plus the opened one, so 49 gives 39 to 59. Before
  // and after take up to 20 and leave the opened one out: 29 to 48, or 50 to 69. A side cut short
  // is not made up on the other: 2 gives 0 to 12.
  struct Case {
    int pos;
    Direction dir;
    int first, last;
    bool before, after;
  } cases[] = {
      {2, Direction::around, 0, 12, false, true},  {49, Direction::around, 39, 59, true, true},
      {49, Direction::before, 29, 48, true, true}, {49, Direction::after, 50, 69, true, true},
      {0, Direction::before, 0, -1, false, true},  {99, Direction::after, 100, 99, true, false},
      {95, Direction::around, 85, 99, true, false},
  };
  for (const auto& c : cases) {
    auto [got, ctx] = window(c.pos, c.dir);
    EXPECT_EQ(got, range(c.first, c.last)) << c.pos;
    EXPECT_EQ(ctx.has_more_before, c.before) << c.pos;
    EXPECT_EQ(ctx.has_more_after, c.after) << c.pos;
  }
  auto [_, c45] = window(45, Direction::around);
  EXPECT_EQ(c45.previous_match_id, "p40");
  EXPECT_EQ(c45.next_match_id, "p50");
  // p0 matches the query itself but is not its own neighbour, so the next match is p10.
  auto [__, c0] = window(0, Direction::around);
  EXPECT_EQ(c0.previous_match_id, std::nullopt);
  EXPECT_EQ(c0.next_match_id, "p10");
  // With a blank query the window still opens, but there are no matches to step to.
  auto [___, empty] = window(45, Direction::around, "  ");
  EXPECT_EQ(empty.previous_match_id, std::nullopt);
  EXPECT_EQ(empty.next_match_id, std::nullopt);

  // Not found: unknown ids, a message of another session, a trashed session.
  add_session("other", 1);
  add("other", "o1", "user", "match", 1);
  EXPECT_FALSE(session_search::context(db, "s", "o1", Direction::around, ""));
  EXPECT_FALSE(session_search::context(db, "s", "nope", Direction::around, ""));
  EXPECT_FALSE(session_search::context(db, "nope", "p1", Direction::around, ""));
  // Only the session row changes and its message stays, so the refusal has to come from
  // deleted_at.
  t.conn().exec_batch("UPDATE sessions SET deleted_at = 5 WHERE id = 'other'");
  EXPECT_FALSE(session_search::context(db, "other", "o1", Direction::around, ""));
}

TEST_F(SessionSearch, ContextContentIsCutAroundTheOpenedMatchOnly) {
  // The layout cache is keyed by session id alone: a fresh id for a fresh transcript.
  add_session("big", 1);
  // 70016 characters, above the 65536 shown at most, with the match close to the end.
  const std::string big = std::string(70000, 'a') + "NEEDLE" + std::string(10, 'b');
  add("big", "m0", "user", big, 1);
  // The same text as m0, so any difference in the cut comes from m1 being the opened message.
  add("big", "m1", "assistant", big, 2);
  add("big", "m2", "tool", "tool output", 3);
  auto c = session_search::context(t.database(), "big", "m1", Direction::around, "needle");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->messages.size(), 3u);
  // The other message shows its beginning, the opened one the window around its match.
  EXPECT_TRUE(c->messages[0].content == std::string(65536, 'a') + "\u2026");
  // The window starts 21845 characters before the match, a third of 65536 rounded down. The
  // remaining 21861 characters fit, so there is no ellipsis at the end.
  EXPECT_TRUE(c->messages[1].content == "\u2026" + big.substr(70000 - 21845));
  EXPECT_EQ(c->messages[2].content, "");  // a tool message has no index text
  EXPECT_EQ(c->messages[2].to_json()["toolName"], "Bash");
  EXPECT_FALSE(c->messages[0].to_json().contains("toolName"));
  // m0 counts as a match although its shown content stops before NEEDLE: matching uses the full
  // text, not the cut one.
  EXPECT_EQ(c->previous_match_id, "m0");
  EXPECT_EQ(c->next_match_id, std::nullopt);
}

}  // namespace
}  // namespace kivo::testing
