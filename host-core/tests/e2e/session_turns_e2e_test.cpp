// Turns and in-flight replies through the real host: one running turn a session, the end of a
// turn with its notification, token counts and checkpoint settling, checkpoints saved and
// recovered on request, and the replies of a killed host found again at the next start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host_client.hpp"
#include "session_host_test.hpp"
#include "sql_peek.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// Without a status the member is left out altogether rather than set to null.
Json turn_message(const std::string& id, const std::string& role, const std::string& content,
             std::optional<std::string> status = std::nullopt) {
  Json m = message_json(id, role, content);
  if (status) m["status"] = *status;
  return m;
}

// Each test gets its own host and a fresh session in sid. The helpers take the session id as an
// argument because many tests work with several sessions at once.
class SessionTurns : public ::testing::Test {
 protected:
  void SetUp() override {
    host.handshake();
    sid = new_session();
  }
  std::string new_session() { return host.call("session.create")["session"]["id"].get<std::string>(); }
  std::string begin(const std::string& session_id) {
    return host.call("session.beginTurn", {{"sessionId", session_id}})["turnId"].get<std::string>();
  }
  // ASSERT_EQ returns from the function it stands in, so a failed append ends this helper but not
  // the test that called it; later failures may just follow from the first. The return type has to
  // stay void for the macro to compile.
  void append(const std::string& session_id, const Json& msg, const std::optional<std::string>& turn = {}) {
    Json p{{"sessionId", session_id}, {"message", msg}};
    if (turn) p["turnId"] = *turn;
    ASSERT_EQ(host.call("session.appendMessage", p), (Json{{"ok", true}})) << msg.dump();
  }
  // Returns the whole answer, since "ok" can be true while "saved" is false.
  Json save(const std::string& session_id, const Json& msg, const std::optional<std::string>& turn = {}) {
    Json p{{"sessionId", session_id}, {"message", msg}};
    if (turn) p["turnId"] = *turn;
    return host.call("session.saveInflightMessage", p);
  }
  // The checkpoint sits in the "sessions" folder next to the transcript, under the same session id
  // with another ending.
  fs::path checkpoint(const std::string& session_id) {
    return host.data_dir() / "sessions" / (session_id + ".inflight.json");
  }
  // Parsing throws when the file is missing or incomplete, so a test that calls this also requires
  // the checkpoint to exist.
  Json checkpoint_json(const std::string& session_id) {
    std::ifstream in(checkpoint(session_id));
    return Json::parse(in);
  }
  // Takes the host as an argument because the restart test reads through a second process.
  Json messages(HostProcess& h, const std::string& session_id) {
    return h.call("session.get", {{"id", session_id}})["session"]["messages"];
  }
  HostProcess host;
  std::string sid;
};

TEST_F(SessionTurns, OneRunningTurnPerSession) {
  const std::string first = begin(sid);
  EXPECT_EQ(first.size(), 36u);
  Json busy = host.call_error("session.beginTurn", {{"sessionId", sid}});
  EXPECT_EQ(busy["code"], 1008);
  EXPECT_EQ(busy["message"], "AGENT_BUSY");
  EXPECT_EQ(busy["data"]["errorCode"], "AGENT_BUSY");

  // Another session is not blocked; a trashed row still counts as a session.
  const std::string other = new_session();
  begin(other);
  Sql sql(host.data_dir());
  const std::string trashed = new_session();
  // Sets the deletion mark directly in the database; the row itself stays, and that is enough for
  // a turn to begin.
  sql.exec("UPDATE sessions SET deleted_at = 5 WHERE id = '" + trashed + "'");
  begin(trashed);

  EXPECT_EQ(host.call("session.endTurn", {{"turnId", first}})["ok"], true);
  const std::string second = begin(sid);
  EXPECT_NE(second, first);
  // Both turns may start within the same tick, so the status is the second sort key; "completed"
  // sorts before "running" either way.
  EXPECT_EQ(sql.rows("SELECT status FROM turns WHERE session_id = '" + sid + "' ORDER BY started_at, status"),
            (std::vector<std::string>{"completed", "running"}));

  struct Refusal {
    std::string method;
    Json params;
    int code;
    std::string text;
  };
  // A missing sessionId and one of the wrong type give the same text. Status words are matched
  // exactly, so "Completed" is refused as well as "failed".
  const Refusal refusals[] = {
      {"session.beginTurn", {{"sessionId", "nope"}}, 1000, "session not found: nope"},
      {"session.beginTurn", Json::object(), 1002, "sessionId required"},
      {"session.beginTurn", {{"sessionId", 7}}, 1002, "sessionId required"},
      {"session.endTurn", Json::object(), 1002, "turnId required"},
      {"session.endTurn", {{"turnId", second}, {"status", "failed"}}, 1002,
       "status must be one of completed, error, aborted"},
      {"session.endTurn", {{"turnId", second}, {"status", "Completed"}}, 1002,
       "status must be one of completed, error, aborted"},
  };
  for (const auto& r : refusals) {
    Json err = host.call_error(r.method, r.params);
    EXPECT_EQ(err["code"], r.code) << r.params.dump();
    EXPECT_EQ(err["message"], r.text) << r.params.dump();
  }
  // A refused status word leaves the turn running.
  EXPECT_EQ(sql.texts("SELECT status FROM turns WHERE id = '" + second + "'"), std::vector<std::string>{"running"});
}

TEST_F(SessionTurns, EndingATurnRecordsStatusUsageAndNotification) {
  Sql sql(host.data_dir());
  const std::string t1 = begin(sid);
  // No status is given, so the turn ends as completed. 1.5 is not a whole number: the input_tokens
  // column gets 0, while usage_json keeps the value as it was sent.
  Json done = host.call("session.endTurn", {{"turnId", t1}, {"usage", {{"inputTokens", 1.5}, {"outputTokens", 7}}}});
  EXPECT_EQ(done["ok"], true);
  EXPECT_EQ(done["notification"]["kind"], "task.completed");
  EXPECT_EQ(done["notification"]["turnId"], t1);
  EXPECT_FALSE(done.contains("recovered"));
  // The helper joins the columns with "|" and shows a database null as <null>. The last column is
  // 1 because the end time is set.
  EXPECT_EQ(sql.rows("SELECT status, error_code, input_tokens, output_tokens, usage_json, ended_at IS NOT NULL "
                     "FROM turns WHERE id = '" + t1 + "'"),
            std::vector<std::string>{R"(completed|<null>|0|7|{"inputTokens":1.5,"outputTokens":7}|1)"});

  // A second end changes nothing and writes no second notification.
  Json again = host.call("session.endTurn", {{"turnId", t1}, {"status", "error"}, {"usage", {{"outputTokens", 99}}}});
  EXPECT_EQ(again, (Json{{"ok", false}}));
  EXPECT_EQ(sql.rows("SELECT status, output_tokens FROM turns WHERE id = '" + t1 + "'"),
            std::vector<std::string>{"completed|7"});
  // An unknown turn gets the same answer as one that has already ended.
  EXPECT_EQ(host.call("session.endTurn", {{"turnId", "no-such-turn"}}), (Json{{"ok", false}}));

  struct Case {
    Json extra;
    std::string status;
    std::optional<std::string> kind;  // the notification written, if any
    std::string usage_json;
  };
  // An aborted turn writes no notification. Only the boolean false switches the notification off;
  // the string "false" does not count. A usage sent as null is stored as the JSON text null, while
  // a usage that was not sent leaves the column a database null.
  const Case cases[] = {
      {{{"status", "error"}, {"errorCode", "E1"}}, "error|E1", "task.failed", "<null>"},
      {{{"status", "aborted"}}, "aborted|<null>", std::nullopt, "<null>"},
      {{{"createNotification", "false"}, {"usage", nullptr}}, "completed|<null>", "task.completed", "null"},
      {{{"createNotification", false}}, "completed|<null>", std::nullopt, "<null>"},
  };
  for (const auto& c : cases) {
    const std::string t = begin(sid);
    Json p = c.extra;
    // Added here because each case begins its own turn, whose id is not known when the table is
    // built.
    p["turnId"] = t;
    Json r = host.call("session.endTurn", p);
    EXPECT_EQ(r["ok"], true) << p.dump();
    if (c.kind) {
      EXPECT_EQ(r["notification"]["kind"], *c.kind) << p.dump();
    } else {
      EXPECT_FALSE(r.contains("notification")) << p.dump();
    }
    EXPECT_EQ(sql.rows("SELECT status, error_code FROM turns WHERE id = '" + t + "'"),
              std::vector<std::string>{c.status});
    EXPECT_EQ(sql.texts("SELECT usage_json FROM turns WHERE id = '" + t + "'"), std::vector<std::string>{c.usage_json});
  }
  // One from the first turn, one from the failed turn and one from the turn with the string
  // "false".
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM notifications"), 3);
}

TEST_F(SessionTurns, TurnsThatClaimACollaborationMessage) {
  Sql sql(host.data_dir());
  const std::string source = new_session();
  const std::string other = new_session();
  // Inserts a message row directly, with its id also serving as idempotency key. Tests vary the
  // target, the status and the ceiling, the highest permission mode the sender was allowed to pass
  // on.
  auto add = [&](const std::string& id, const std::string& target, const std::string& status,
                 const std::string& ceiling) {
    sql.exec(
        "INSERT INTO session_collaboration_messages (id, plugin_id, source_session_id, source_title, "
        "target_session_id, target_title, kind, content, status, idempotency_key, remaining_hops, "
        "permission_ceiling, created_at, updated_at) VALUES ('" + id + "', 'p', '" + source + "', 'Lead', '" + target +
        "', 'Worker', 'task', 'do it', '" + status + "', '" + id + "', 1, '" + ceiling + "', 1, 1)");
  };
  add("cm1", sid, "queued", "auto");
  add("cm2", other, "queued", "auto");
  add("cm3", sid, "queued", "ask");
  add("cm4", sid, "queued", "auto");
  add("cm5", sid, "completed", "auto");

  // Beginning a turn with a message id claims the message: it moves from queued to running and
  // records the turn.
  const std::string t = host.call("session.beginTurn", {{"sessionId", sid}, {"sessionMessageId", "cm1"}})["turnId"];
  EXPECT_EQ(sql.rows("SELECT status, turn_id FROM session_collaboration_messages WHERE id = 'cm1'"),
            std::vector<std::string>{"running|" + t});

  struct Refusal {
    std::string message_id;
    int code;
    std::string error_code;
    std::string text;
  };
  // The turn from cm1 is still running through all of these. Even so, the first five report what
  // is wrong with the message itself, so those checks come before the busy check; cm4 has nothing
  // else against it and gets AGENT_BUSY.
  const Refusal refusals[] = {
      {"cm1", 1008, "CONFLICT", "CONFLICT: session message already claimed or settled"},
      {"cm5", 1008, "CONFLICT", "CONFLICT: session message already claimed or settled"},
      {"cm2", 1003, "PERMISSION_DENIED", "PERMISSION_DENIED: message belongs to another session"},
      {"nope", 1007, "NOT_FOUND", "NOT_FOUND: session message"},
      // The session inherits "auto", above what the sender was allowed.
      {"cm3", 1003, "PERMISSION_DENIED",
       "PERMISSION_DENIED: target permission mode exceeds the sending session's authorization"},
      {"cm4", 1008, "AGENT_BUSY", "AGENT_BUSY"},
  };
  for (const auto& r : refusals) {
    Json err = host.call_error("session.beginTurn", {{"sessionId", sid}, {"sessionMessageId", r.message_id}});
    EXPECT_EQ(err["code"], r.code) << r.message_id;
    EXPECT_EQ(err["message"], r.text) << r.message_id;
    EXPECT_EQ(err["data"]["errorCode"], r.error_code) << r.message_id;
  }
  // A refused claim leaves its message queued and starts no turn.
  EXPECT_EQ(sql.texts("SELECT status FROM session_collaboration_messages WHERE id = 'cm4'"),
            std::vector<std::string>{"queued"});
  // The one turn is the one that claimed cm1.
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM turns"), 1);

  // With the running turn ended, AGENT_BUSY can no longer be the reason, and cm4 is still queued
  // for this session. What remains is the plan mode set in the next call.
  host.call("session.endTurn", {{"turnId", t}});
  host.call("session.configure", {{"id", sid}, {"mode", "plan"}});
  Json err = host.call_error("session.beginTurn", {{"sessionId", sid}, {"sessionMessageId", "cm4"}});
  EXPECT_EQ(err["message"], "PERMISSION_DENIED: session communication requires Agent mode");
}

TEST_F(SessionTurns, SavingCheckpoints) {
  struct Refusal {
    Json params;
    int code;
    std::string text;
  };
  // A missing message and a null message are told apart: the first is a required parameter not
  // given, the second fails when it is read as a message.
  const Refusal refusals[] = {
      {{{"sessionId", sid}, {"message", turn_message("u1", "user", "hi")}}, 1000,
       "in-flight checkpoint must be an assistant message"},
      {{{"sessionId", "missing"}, {"message", turn_message("a1", "assistant", "hi")}}, 1000, "session not found: missing"},
      {{{"sessionId", sid}}, 1002, "message required"},
      {{{"message", turn_message("a1", "assistant", "hi")}}, 1002, "sessionId required"},
      {{{"sessionId", sid}, {"message", nullptr}}, 1002, "invalid type: null, expected struct UiMessage"},
  };
  for (const auto& r : refusals) {
    Json err = host.call_error("session.saveInflightMessage", r.params);
    EXPECT_EQ(err["code"], r.code) << r.params.dump();
    EXPECT_EQ(err["message"], r.text) << r.params.dump();
  }
  Json bad = host.call_error("session.saveInflightMessage", {{"sessionId", sid}, {"message", {{"id", 5}}}});
  // The code alone is checked here; the text for a malformed message is left open.
  EXPECT_EQ(bad["code"], 1002);

  // Text of nothing but white space is not worth a checkpoint. The call succeeds, but no file is
  // written.
  EXPECT_EQ(save(sid, turn_message("a1", "assistant", "  \n ")), (Json{{"ok", true}, {"saved", false}}));
  EXPECT_FALSE(fs::exists(checkpoint(sid)));
  Json thinking_only = turn_message("a1", "assistant", "");
  // Thinking without any reply text is enough to be saved.
  thinking_only["thinking"] = "pondering";
  EXPECT_EQ(save(sid, thinking_only)["saved"], true);

  // A turn of another session is not carried into the checkpoint.
  const std::string other = new_session();
  const std::string foreign = begin(other);
  const std::string own = begin(sid);
  // The foreign turn id is dropped without an error and the reply is still saved. The later save
  // with the session's own turn overwrites the file and does carry its id.
  EXPECT_EQ(save(sid, turn_message("a1", "assistant", "partial"), foreign)["saved"], true);
  EXPECT_FALSE(checkpoint_json(sid).contains("turnId"));
  EXPECT_EQ(save(sid, turn_message("a1", "assistant", "partial more"), own)["saved"], true);
  Json cp = checkpoint_json(sid);
  EXPECT_EQ(cp["turnId"], own);
  EXPECT_EQ(cp["message"]["blocks"][0]["text"], "partial more");

  // Once the final reply is stored, a late save removes the left-over checkpoint.
  append(sid, turn_message("a1", "assistant", "final", "complete"), own);
  // Puts the earlier checkpoint back by hand, as if its removal had been missed. The temporary
  // stream closes at the end of the statement, so the file is complete before the host is called.
  std::ofstream(checkpoint(sid)) << cp.dump();
  EXPECT_EQ(save(sid, turn_message("a1", "assistant", "stale")), (Json{{"ok", true}, {"saved", false}}));
  EXPECT_FALSE(fs::exists(checkpoint(sid)));
}

TEST_F(SessionTurns, EndOfTurnSettlesTheCheckpoint) {
  Sql sql(host.data_dir());
  // Final reply stored: the checkpoint goes.
  std::string t = begin(sid);
  // Appending a reply with status "streaming" also writes a checkpoint, with no separate save.
  append(sid, turn_message("a1", "assistant", "one", "streaming"), t);
  ASSERT_TRUE(fs::exists(checkpoint(sid)));
  // Kept because the final append removes the file; it is written back afterwards so that endTurn
  // finds a checkpoint whose reply is already stored.
  const Json left_over = checkpoint_json(sid);
  append(sid, turn_message("a1", "assistant", "one two", "complete"), t);
  std::ofstream(checkpoint(sid)) << left_over.dump();
  EXPECT_EQ(host.call("session.endTurn", {{"turnId", t}})["ok"], true);
  EXPECT_FALSE(fs::exists(checkpoint(sid)));

  // Only the streaming copy stored: the checkpoint stays, also through an aborted end.
  t = begin(sid);
  append(sid, turn_message("a2", "assistant", "half", "streaming"), t);
  EXPECT_EQ(host.call("session.endTurn", {{"turnId", t}, {"status", "aborted"}})["ok"], true);
  EXPECT_TRUE(fs::exists(checkpoint(sid)));
  // The number 1 is not the boolean true, so no recovery takes place. The turn has already ended,
  // hence ok false.
  EXPECT_EQ(host.call("session.endTurn", {{"turnId", t}, {"recoverInflight", 1}})["ok"], false);
  EXPECT_TRUE(fs::exists(checkpoint(sid)));

  // Recovery asked for at the end: replaced in place, one record with that id.
  save(sid, turn_message("a2", "assistant", "half and more"), t);
  // The turn ended earlier, so ok is false, yet the recovery is still carried out. The reply takes
  // the status aborted from the way its turn ended.
  Json r = host.call("session.endTurn", {{"turnId", t}, {"recoverInflight", true}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["recovered"]["id"], "a2");
  EXPECT_EQ(r["recovered"]["status"], "aborted");
  EXPECT_FALSE(fs::exists(checkpoint(sid)));
  Json msgs = messages(host, sid);
  // a1 and a2. The recovered text took the place of the streaming copy "half" instead of adding a
  // third message.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1]["content"], "half and more");
  EXPECT_EQ(msgs[1]["status"], "aborted");
  EXPECT_EQ(sql.rows("SELECT id, text FROM messages WHERE session_id = '" + sid + "' ORDER BY seq"),
            (std::vector<std::string>{"a1|one two", "a2|half and more"}));

  // A completed turn's checkpoint, recovered at its end, is "complete".
  t = begin(sid);
  // Nothing was appended for a3, so the checkpoint is the sole copy of this reply.
  save(sid, turn_message("a3", "assistant", "done text"), t);
  r = host.call("session.endTurn", {{"turnId", t}, {"recoverInflight", true}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["recovered"]["status"], "complete");
  // The recovered reply is stored under the turn named in its checkpoint.
  EXPECT_EQ(sql.rows("SELECT id, turn_id FROM messages WHERE id = 'a3'"), std::vector<std::string>{"a3|" + t});
}

TEST_F(SessionTurns, RecoveryOnRequest) {
  Sql sql(host.data_dir());
  EXPECT_EQ(host.call("session.recoverInflightMessages"), (Json{{"count", 0}, {"ok", true}}));

  // A running turn's checkpoint is left for the turn's own final reply.
  const std::string running = begin(sid);
  // Four checkpoints are set up from here on, one for each outcome: left alone, recovered, dropped
  // and failed.
  save(sid, turn_message("a1", "assistant", "still streaming"), running);
  // No turn at all: aborted. A session whose row is gone: dropped.
  const std::string loose = new_session();
  save(loose, turn_message("b1", "assistant", "no turn"));
  const std::string gone = new_session();
  save(gone, turn_message("c1", "assistant", "orphan"));
  // Deletes the row behind the host's back, so the checkpoint file stays on disk without a
  // session.
  sql.exec("DELETE FROM sessions WHERE id = '" + gone + "'");
  // A folder where the transcript should be: storing fails, the others still recover.
  const std::string stuck = new_session();
  save(stuck, turn_message("s1", "assistant", "cannot land"));
  fs::create_directories(host.data_dir() / "sessions" / (stuck + ".jsonl"));

  // Of the four, the reply in "loose" alone is counted: the running one is passed over, the one
  // without a session is dropped and the stuck one fails.
  EXPECT_EQ(host.call("session.recoverInflightMessages"), (Json{{"count", 1}, {"ok", true}}));
  // A failed recovery keeps its checkpoint, so the reply is not lost and a later call can try
  // again.
  EXPECT_TRUE(fs::exists(checkpoint(stuck)));
  const std::string log = host.stderr_text();
  EXPECT_NE(log.find("kivo_desktop_host_core::sessions: in-flight reply recovery failed session_id=" + stuck),
            std::string::npos)
      << log;
  EXPECT_TRUE(fs::exists(checkpoint(sid)));
  EXPECT_FALSE(fs::exists(checkpoint(loose)));
  EXPECT_FALSE(fs::exists(checkpoint(gone)));
  EXPECT_EQ(messages(host, sid).size(), 0u);
  Json m = messages(host, loose);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["status"], "aborted");
  EXPECT_EQ(m[0]["content"], "no turn");

  // A checkpoint that does not read counts as none and is left alone.
  std::ofstream(checkpoint(loose)) << "{not json";
  // Still zero: this file cannot be parsed, the stuck session fails again and the turn in sid is
  // still running.
  EXPECT_EQ(host.call("session.recoverInflightMessages")["count"], 0);
  EXPECT_NE(host.stderr_text().find("skipping invalid inflight checkpoint"), std::string::npos);
}

TEST_F(SessionTurns, NamespacedStreamingReplyIsFinishedInPlace) {
  Sql sql(host.data_dir());
  const std::string other = new_session();
  // Takes the id "m1" first, so the reply in sid has to be stored as sid + ":m1".
  append(other, turn_message("m1", "user", "taken"));
  const std::string t = begin(sid);
  append(sid, turn_message("m1", "assistant", "par", "streaming"), t);
  EXPECT_EQ(checkpoint_json(sid)["message"]["id"], sid + ":m1");
  // The caller goes on using the plain id; the host maps it to the stored one, so save and final
  // append reach the same reply.
  save(sid, turn_message("m1", "assistant", "partial"), t);
  EXPECT_EQ(checkpoint_json(sid)["message"]["id"], sid + ":m1");
  append(sid, turn_message("m1", "assistant", "partial and final", "complete"), t);
  EXPECT_FALSE(fs::exists(checkpoint(sid)));
  // A single row: the final text replaced the streaming one under the renamed id.
  EXPECT_EQ(sql.rows("SELECT id, text FROM messages WHERE session_id = '" + sid + "'"),
            std::vector<std::string>{sid + ":m1|partial and final"});
  // Both the streamed "par" and the final "partial and final" contain this text, so a streaming
  // entry left in the index would make the count 2.
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH '\"par\"'"), 1);
  // Search sees the final text only, once.
  Json hits = host.call("search.query", {{"query", "partial"}})["hits"];
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["sessionId"], sid);
  // The query starts and ends in the middle of words, so it is found as a piece of the final text
  // rather than by whole words.
  EXPECT_EQ(host.call("search.query", {{"query", "al and fin"}})["hits"].size(), 1u);
  Json m = messages(host, sid);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["content"], "partial and final");
}

TEST_F(SessionTurns, KilledHostRecoversTheStreamingReplyAtStart) {
  const std::string t = begin(sid);
  append(sid, turn_message("u1", "user", "question"), t);
  // The stored copy stops at "The ans" and the save below takes the checkpoint further, so the
  // text found after the restart tells which of the two was used.
  append(sid, turn_message("a1", "assistant", "The ans", "streaming"), t);
  save(sid, turn_message("a1", "assistant", "The answer is forty"), t);
  // A second session whose turn ended completed keeps its checkpoint through the start.
  const std::string done_session = new_session();
  const std::string done_turn = begin(done_session);
  save(done_session, turn_message("d1", "assistant", "finished text"), done_turn);
  // Ending as aborted leaves the checkpoint in place, and the update below then marks the turn
  // completed. That gives a finished turn whose reply exists in the checkpoint alone.
  host.call("session.endTurn", {{"turnId", done_turn}, {"status", "aborted"}});
  Sql(host.data_dir()).exec("UPDATE turns SET status = 'completed' WHERE id = '" + done_turn + "'");
  // Signal 9 cannot be handled, so the host gets no chance to end the turn or settle the
  // checkpoint; turn t is still marked running in the database.
  host.kill_now(9);

  HostProcess again(HostOptions{.data_dir = host.data_dir()});
  again.handshake();
  Sql sql(again.data_dir());
  // The start closes the turn that the killed host left running.
  EXPECT_EQ(sql.rows("SELECT status, error_code FROM turns WHERE id = '" + t + "'"),
            std::vector<std::string>{"aborted|TURN_ABORTED"});
  Json m = messages(again, sid);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1]["id"], "a1");
  // The longer text of the checkpoint replaced the stored "The ans".
  EXPECT_EQ(m[1]["content"], "The answer is forty");
  EXPECT_EQ(m[1]["status"], "aborted");
  // Still two rows in the same order, so the recovered reply kept its place after the question and
  // its link to the turn.
  EXPECT_EQ(sql.rows("SELECT id, turn_id, text FROM messages WHERE session_id = '" + sid + "' ORDER BY seq"),
            (std::vector<std::string>{"u1|" + t + "|question", "a1|" + t + "|The answer is forty"}));
  EXPECT_FALSE(fs::exists(checkpoint(sid)));
  EXPECT_TRUE(fs::exists(checkpoint(done_session)));
  const std::string log = again.stderr_text();
  EXPECT_NE(log.find("recovered in-flight replies"), std::string::npos) << log;
  // The start counts the reply of the interrupted turn and not the one whose turn was completed.
  EXPECT_NE(log.find("count=1"), std::string::npos) << log;

  // Recovery on request does take the checkpoint of the completed turn, and the reply becomes
  // "complete" because of that turn's status.
  EXPECT_EQ(again.call("session.recoverInflightMessages")["count"], 1);
  Json d = messages(again, done_session);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["status"], "complete");
  again.finish();

  // Nothing is left to recover on the next start.
  HostProcess third(HostOptions{.data_dir = host.data_dir()});
  third.handshake();
  third.finish();
  EXPECT_EQ(third.stderr_text().find("recovered in-flight replies"), std::string::npos);
}

}  // namespace
}  // namespace kivo::testing
