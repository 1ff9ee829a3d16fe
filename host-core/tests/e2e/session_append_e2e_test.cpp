// session.appendMessage and session.appendCompaction through the real host: one transcript
// line and one index row per message however often it is sent, streaming replies replaced in
// place, ids held by other sessions, vanished rows, turn references and the repair of a
// line whose indexing was lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "db/sqlite.hpp"
#include "host_client.hpp"
#include "session_host_test.hpp"
#include "sql_peek.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

Json message(const std::string& id, const std::string& role, const std::string& content,
             const std::string& created_at = "2026-01-01T00:00:00.000Z") {
  return message_json(id, role, content, created_at);
}

Json compaction(const std::string& id, const std::string& summary, int64_t tokens_before) {
  return Json{{"id", id},           {"summary", summary},    {"throughMessageId", "m1"},
              {"tokensBefore", tokens_before}, {"createdAt", "2026-01-01T00:00:00.000Z"}};
}

// The "message" lines of the transcript, in order.
std::vector<Json> message_lines(const fs::path& data_dir, const std::string& session_id) {
  std::ifstream in(data_dir / "sessions" / (session_id + ".jsonl"));
  std::vector<Json> out;
  for (std::string line; std::getline(in, line);) {
    Json v = Json::parse(line, nullptr, false);
    if (v.is_object() && v.value("type", "") == "message") out.push_back(v);
  }
  return out;
}

class SessionAppend : public ::testing::Test {
 protected:
  void SetUp() override {
    host.handshake();
    sid = host.call("session.create")["session"]["id"].get<std::string>();
  }
  void append(const std::string& session_id, const Json& msg, const Json& extra = Json::object()) {
    Json p = extra;
    p["sessionId"] = session_id;
    p["message"] = msg;
    EXPECT_EQ(host.call("session.appendMessage", p), (Json{{"ok", true}})) << msg.dump();
  }
  int64_t message_count(const std::string& session_id) {
    return host.call("session.get", {{"id", session_id}})["session"]["messageCount"].get<int64_t>();
  }
  fs::path checkpoint(const std::string& session_id) {
    return host.data_dir() / "sessions" / (session_id + ".inflight.json");
  }
  HostProcess host;
  std::string sid;
};

TEST_F(SessionAppend, RepeatedSendsStoreOneLineAndOneRow) {
  Sql sql(host.data_dir());
  append(sid, message("u1", "user", "hello there"));
  append(sid, message("u1", "user", "hello there"));
  append(sid, message("t1", "tool", "tool output"));
  append(sid, message("u2", "user", "second"));
  append(sid, message("t1", "tool", "tool output again"));
  EXPECT_EQ(message_lines(host.data_dir(), sid).size(), 3u);
  EXPECT_EQ(sql.rows("SELECT id, seq, role, text FROM messages ORDER BY seq"),
            (std::vector<std::string>{"u1|0|user|hello there", "t1|1|tool|<null>", "u2|2|user|second"}));
  EXPECT_EQ(message_count(sid), 3);
  // The index feeds full-text search.
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'hello'"), 1);

  // Acknowledged appends survive a hard kill.
  host.kill_now(9);
  HostProcess again(HostOptions{.data_dir = host.data_dir()});
  again.handshake();
  Json d = again.call("session.get", {{"id", sid}})["session"];
  ASSERT_EQ(d["messages"].size(), 3u);
  EXPECT_EQ(d["messages"][0]["content"], "hello there");
  EXPECT_EQ(d["messageCount"], 3);
}

TEST_F(SessionAppend, StreamingReplyIsReplacedInPlaceByItsFinalForm) {
  Sql sql(host.data_dir());
  append(sid, message("u1", "user", "question"));
  for (const std::string content : {"a", "ab", "abc"}) {
    Json m = message("a1", "assistant", content);
    m["status"] = "streaming";
    append(sid, m);
    EXPECT_TRUE(fs::exists(checkpoint(sid)));
  }
  // The checkpoint holds the first streaming snapshot; later snapshots change nothing.
  {
    std::ifstream in(checkpoint(sid));
    Json cp = Json::parse(in);
    EXPECT_EQ(cp["sessionId"], sid);
    EXPECT_EQ(cp["message"]["id"], "a1");
  }
  EXPECT_EQ(sql.rows("SELECT text FROM messages WHERE id = 'a1'"), std::vector<std::string>{"a"});

  Json done = message("a1", "assistant", "abcd");
  done["status"] = "complete";
  append(sid, done);
  EXPECT_FALSE(fs::exists(checkpoint(sid)));
  auto lines = message_lines(host.data_dir(), sid);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(sql.rows("SELECT id, seq, text FROM messages ORDER BY seq"),
            (std::vector<std::string>{"u1|0|question", "a1|1|abcd"}));
  Json d = host.call("session.get", {{"id", sid}})["session"];
  EXPECT_EQ(d["messages"][1]["content"], "abcd");
  EXPECT_EQ(d["messages"][1]["status"], "complete");

  // A finished reply is stored; a different final text sent later changes nothing.
  done["content"] = "rewritten";
  append(sid, done);
  EXPECT_EQ(sql.rows("SELECT text FROM messages WHERE id = 'a1'"), std::vector<std::string>{"abcd"});
  EXPECT_EQ(host.call("session.get", {{"id", sid}})["session"]["messages"][1]["content"], "abcd");
  EXPECT_EQ(message_count(sid), 2);
}

TEST_F(SessionAppend, NewerCheckpointIsKept) {
  Json later = message("a0", "assistant", "later", "2026-06-01T00:00:00.000Z");
  later["status"] = "streaming";
  append(sid, later);
  Json earlier = message("a1", "assistant", "earlier", "2026-01-01T00:00:00.000Z");
  earlier["status"] = "streaming";
  append(sid, earlier);
  std::ifstream in(checkpoint(sid));
  EXPECT_EQ(Json::parse(in)["message"]["id"], "a0");
}

TEST_F(SessionAppend, IdHeldByAnotherSessionIsStoredUnderTheSessionId) {
  Sql sql(host.data_dir());
  const std::string other = host.call("session.create")["session"]["id"].get<std::string>();
  append(sid, message("m1", "user", "in the first"));
  append(other, message("m1", "user", "in the second"));
  append(other, message("m1", "user", "in the second"));
  EXPECT_EQ(sql.rows("SELECT session_id, id FROM messages WHERE session_id = '" + other + "'"),
            std::vector<std::string>{other + "|" + other + ":m1"});
  auto lines = message_lines(host.data_dir(), other);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["id"], other + ":m1");
  EXPECT_EQ(message_count(other), 1);
}

TEST_F(SessionAppend, VanishedAndTrashedRowsStillAcceptMessages) {
  Sql sql(host.data_dir());
  const std::string gone = "0f6a1c3e-1111-4222-8333-944455556666";
  append(gone, message("g1", "user", "outbox replay"));
  Json d = host.call("session.get", {{"id", gone}})["session"];
  EXPECT_EQ(d["title"], "Recovered session");
  EXPECT_EQ(d["messageCount"], 1);
  EXPECT_EQ(sql.rows("SELECT seq FROM messages WHERE id = 'g1'"), std::vector<std::string>{"0"});
  EXPECT_NE(host.stderr_text().find(
                "kivo_desktop_host_core::sessions: recreated missing session row so a persistence outbox can drain"),
            std::string::npos)
      << host.stderr_text();

  sql.exec("UPDATE sessions SET deleted_at = 9 WHERE id = '" + sid + "'");
  append(sid, message("d1", "user", "into the trash"));
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM messages WHERE session_id = '" + sid + "'"), 1);
}

TEST_F(SessionAppend, TurnReferencesAreKeptOnlyForTurnsOfTheSession) {
  Sql sql(host.data_dir());
  const std::string other = host.call("session.create")["session"]["id"].get<std::string>();
  sql.exec("INSERT INTO turns (id, session_id, status, started_at) VALUES ('mine', '" + sid +
           "', 'running', 1), ('theirs', '" + other + "', 'running', 1)");
  append(sid, message("m1", "user", "own turn"), {{"turnId", "mine"}});
  append(sid, message("m2", "user", "foreign turn"), {{"turnId", "theirs"}});
  append(sid, message("m3", "user", "unknown turn"), {{"turnId", ""}});
  append(sid, message("m4", "user", "numeric turn"), {{"turnId", 5}});
  EXPECT_EQ(sql.rows("SELECT id, turn_id FROM messages ORDER BY seq"),
            (std::vector<std::string>{"m1|mine", "m2|<null>", "m3|<null>", "m4|<null>"}));
  const std::string err = host.stderr_text();
  EXPECT_NE(err.find("omitting invalid turn reference from transcript message"), std::string::npos);
  EXPECT_NE(err.find(other), std::string::npos);
  EXPECT_NE(err.find("(missing)"), std::string::npos);
}

TEST_F(SessionAppend, ReplayOfAnUnindexedLineRebuildsTheIndex) {
  Sql sql(host.data_dir());
  sql.exec("INSERT INTO turns (id, session_id, status, started_at) VALUES ('t1', '" + sid + "', 'running', 1)");
  append(sid, message("m1", "user", "one"), {{"turnId", "t1"}});
  append(sid, message("m2", "user", "two"));
  append(sid, message("m3", "tool", "three"));
  // The line of m2 stays in the transcript while its index row is lost, as after a failed commit.
  sql.exec("DELETE FROM messages WHERE id = 'm2'");
  append(sid, message("m2", "user", "two again"), {{"turnId", "not-a-turn"}});
  EXPECT_EQ(message_lines(host.data_dir(), sid).size(), 3u);
  EXPECT_EQ(sql.rows("SELECT id, seq, turn_id, text FROM messages ORDER BY seq"),
            (std::vector<std::string>{"m1|0|t1|one", "m2|1|<null>|two again", "m3|2|<null>|<null>"}));
  EXPECT_EQ(message_count(sid), 3);
  EXPECT_NE(host.stderr_text().find("reconciled transcript message after an unindexed outbox replay"),
            std::string::npos);
}

TEST_F(SessionAppend, RefusalsOfTheAppendMethods) {
  Json forged = message("x", "user", "x");
  forged["sessionMessage"] = {{"messageId", "c1"}};
  struct Case {
    std::string method;
    Json params;
    int64_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"session.appendMessage", {{"message", message("x", "user", "x")}}, 1002, "sessionId required"},
      {"session.appendMessage", {{"sessionId", sid}}, 1002, "message required"},
      {"session.appendMessage", {{"sessionId", sid}, {"message", nullptr}}, 1002,
       "invalid type: null, expected struct UiMessage"},
      {"session.appendMessage", {{"sessionId", sid}, {"message", {{"id", "x"}, {"role", "user"}, {"content", "c"}}}},
       1002, "missing field `createdAt`"},
      {"session.appendMessage",
       {{"sessionId", sid}, {"message", forged}},
       1000, "PERMISSION_DENIED: session message provenance requires its owning turn"},
      {"session.appendMessage", {{"sessionId", "../escape"}, {"message", message("x", "user", "x")}}, 1000,
       "invalid session id: \"../escape\""},
      {"session.appendCompaction", {{"compaction", compaction("c", "s", 1)}}, 1002, "sessionId required"},
      {"session.appendCompaction", {{"sessionId", sid}}, 1002, "compaction required"},
      {"session.appendCompaction", {{"sessionId", sid}, {"compaction", nullptr}}, 1002,
       "invalid type: null, expected struct CompactionRecord"},
      {"session.appendCompaction", {{"sessionId", sid}, {"compaction", compaction("c", "s", -1)}}, 1000,
       "invalid compaction record"},
      {"session.appendCompaction", {{"sessionId", sid}, {"compaction", compaction("c", "   ", 1)}}, 1000,
       "invalid compaction record"},
      {"session.appendCompaction", {{"sessionId", "nobody"}, {"compaction", compaction("c", "s", 1)}}, 1000,
       "session not found: nobody"},
  };
  for (const auto& c : cases) {
    Json err = host.call_error(c.method, c.params);
    EXPECT_EQ(err["code"], c.code) << c.params.dump();
    EXPECT_EQ(err["message"], c.message) << c.params.dump();
  }
  Sql sql(host.data_dir());
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_FALSE(fs::exists(host.data_dir() / "sessions" / (sid + ".jsonl")));
}

TEST_F(SessionAppend, CompactionsAreStoredOutsideTheIndex) {
  append(sid, message("m1", "user", "hi"));
  const Json before = host.call("session.get", {{"id", sid}})["session"];
  EXPECT_EQ(host.call("session.appendCompaction", {{"sessionId", sid}, {"compaction", compaction("c1", "first", 0)}}),
            (Json{{"ok", true}}));
  EXPECT_EQ(host.call("session.appendCompaction", {{"sessionId", sid}, {"compaction", compaction("c2", "second", 9)}}),
            (Json{{"ok", true}}));
  Json d = host.call("session.get", {{"id", sid}})["session"];
  ASSERT_EQ(d["compactions"].size(), 2u);
  EXPECT_EQ(d["compactions"][0]["id"], "c1");
  EXPECT_EQ(d["compaction"]["id"], "c2");
  EXPECT_EQ(d["messageCount"], 1);
  EXPECT_EQ(d["updatedAt"], before["updatedAt"]);
  Json w = host.call("session.get", {{"id", sid}, {"messageLimit", 1}})["session"];
  EXPECT_EQ(w["compactions"].size(), 2u);
}

TEST_F(SessionAppend, DeliveredInputGetsItsProvenanceFromTheHost) {
  Sql sql(host.data_dir());
  const std::string source = host.call("session.create", {{"title", "Lead"}})["session"]["id"].get<std::string>();
  sql.exec("INSERT INTO turns (id, session_id, status, started_at) VALUES ('t1', '" + sid + "', 'running', 1)");
  sql.exec(
      "INSERT INTO session_collaboration_messages (id, plugin_id, source_session_id, source_title, target_session_id, "
      "target_title, kind, content, status, turn_id, idempotency_key, remaining_hops, permission_ceiling, created_at, "
      "updated_at) VALUES ('cm1', 'p', '" + source + "', 'Lead', '" + sid +
      "', 'Worker', 'task', 'do the task', 'running', 't1', 'k', 1, 'ask', 1, 1)");

  struct Refusal {
    Json message;
    std::string text;
  };
  Json wrong_text = message("u0", "user", "something else");
  Json forged_reply = message("a0", "assistant", "reply");
  forged_reply["sessionMessage"] = {{"messageId", "cm1"}};
  for (const auto& r : std::vector<Refusal>{
           {wrong_text, "PERMISSION_DENIED: transcript input does not match its session delivery"},
           {forged_reply, "PERMISSION_DENIED: session message provenance requires its owning turn"}}) {
    Json err = host.call_error("session.appendMessage", {{"sessionId", sid}, {"message", r.message}, {"turnId", "t1"}});
    EXPECT_EQ(err["code"], 1000);
    EXPECT_EQ(err["message"], r.text);
  }
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM messages"), 0);

  Json delivered = message("u1", "user", "do the task");
  delivered["sessionMessage"] = {{"messageId", "forged"}};
  append(sid, delivered, {{"turnId", "t1"}});
  Json steering = message("u2", "user", "steer");
  steering["steering"] = true;
  steering["sessionMessage"] = {{"messageId", "forged"}};
  append(sid, steering, {{"turnId", "t1"}});

  Json d = host.call("session.get", {{"id", sid}})["session"];
  ASSERT_EQ(d["messages"].size(), 2u);
  EXPECT_EQ(d["messages"][0]["sessionMessage"], (Json{{"messageId", "cm1"},
                                                      {"sourceSessionId", source},
                                                      {"sourceTitle", "Lead"},
                                                      {"targetSessionId", sid},
                                                      {"kind", "task"}}));
  EXPECT_FALSE(d["messages"][1].contains("sessionMessage"));
}

TEST_F(SessionAppend, WindowOverTheSafeSizeNarrows) {
  const std::string big(5 * 1024 * 1024, 'x');
  append(sid, message("b1", "user", big));
  append(sid, message("b2", "user", big));
  // Two messages are over the 8 MiB of a window read; one fits.
  Json d = host.call("session.get", {{"id", sid}, {"messageLimit", 2}})["session"];
  ASSERT_EQ(d["messages"].size(), 1u);
  EXPECT_EQ(d["messages"][0]["id"], "b2");
  EXPECT_EQ(d["messageStart"], 1);
  EXPECT_EQ(d["hasMoreBefore"], true);
  // The whole read has 64 MiB and is not narrowed.
  EXPECT_EQ(host.call("session.get", {{"id", sid}})["session"]["messages"].size(), 2u);
}

}  // namespace
}  // namespace kivo::testing
