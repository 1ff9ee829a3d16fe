// History editing through the real host: session.truncateFrom and session.replaceMessages
// with their transcript, index rows, compactions and turns; the revision methods; and a host
// killed in the middle of large replacements, whose transcript and index must agree again
// after a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "db/sqlite.hpp"
#include "host_client.hpp"
#include "session_host_test.hpp"
#include "sql_peek.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// The role and content vary per test while message_json supplies the rest of the message. The
// tests use this for messages that should be accepted; refusal cases that need an incomplete
// message write the object out by hand.
Json history_message(const std::string& id, const std::string& role, const std::string& content) {
  return message_json(id, role, content);
}

// One message of each stored shape: a user message with text and attachment blocks, an
// assistant reply with thinking, hosted search, text and most interface-only fields, and a
// tool message with its call block.
std::vector<Json> rich_messages(const std::string& prefix) {
  // The three ids are the prefix followed by u, a and t, so rich_messages("r") yields ru, ra and
  // rt. The tests spell those ids out literally, so changing the suffixes here breaks them.
  Json user = history_message(prefix + "u", "user", "look at the picture");
  user["attachments"] = Json::array({{{"kind", "image"}, {"name", "a.png"}, {"ref", "/tmp/a.png"},
                                      {"mimeType", "image/png"}, {"size", 12}}});
  user["command"] = "/review";
  user["skillMentions"] = Json::array({{{"start", 0}, {"end", 4}, {"id", "skill-1"}}});
  Json reply = history_message(prefix + "a", "assistant", "a cat");
  reply["thinking"] = "it has whiskers";
  reply["hostedSearch"] = {{"query", "cats"}, {"results", Json::array({{{"url", "https://example.invalid"}}})}};
  reply["status"] = "complete";
  reply["modelId"] = "m";
  reply["providerId"] = "p";
  reply["usage"] = {{"inputTokens", 3}, {"outputTokens", 4}, {"totalTokens", 7}, {"cacheReadTokens", 1}};
  reply["responseDurationMs"] = 120;
  // The fraction, and the nested objects and arrays on the other messages, are here so that a
  // rewrite which reshapes values shows up when transcript lines are compared as text.
  reply["error"] = {{"kind", "none"}, {"ratio", 0.5}};
  reply["agentName"] = "helper";
  Json tool = history_message(prefix + "t", "tool", "read 2 lines");
  tool["toolName"] = "Read";
  tool["toolCallId"] = prefix + "call";
  tool["toolStatus"] = "done";
  tool["toolArgs"] = {{"path", "a.txt"}, {"limit", 2}};
  tool["toolResult"] = {{"ok", true}, {"lines", Json::array({"x", "y"})}};
  tool["toolCompletedAt"] = "2026-01-01T00:00:01.000Z";
  tool["toolDurationMs"] = 9;
  tool["isError"] = true;
  tool["parentToolCallId"] = "outer";
  return {user, reply, tool};
}

// The transcript shares its stem with two neighbours the tests also open in this directory:
// sid.inflight.json for the checkpoint and sid.revisions.jsonl for archived branches.
fs::path transcript_path(const fs::path& data_dir, const std::string& sid) {
  return data_dir / "sessions" / (sid + ".jsonl");
}

// Every line of a file, in order.
std::vector<std::string> lines_of(const fs::path& path) {
  // A file that cannot be opened gives an empty vector, the same as an empty file, so a missing
  // transcript does not fail here. It shows up only in the comparison the caller makes.
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The "message" lines of the transcript, by id.
std::map<std::string, std::string> history_message_lines(const fs::path& data_dir, const std::string& sid) {
  // The map holds the raw text of each line rather than the parsed value, so two snapshots can be
  // compared byte for byte. If an id occurs on several lines the last one wins.
  std::map<std::string, std::string> out;
  for (const auto& line : lines_of(transcript_path(data_dir, sid))) {
    // Passing false turns off parse exceptions: a malformed line becomes a discarded value, which
    // is not an object and is therefore skipped, as are lines of other types.
    Json v = Json::parse(line, nullptr, false);
    if (v.is_object() && v.value("type", "") == "message") out[v["id"].get<std::string>()] = line;
  }
  return out;
}

// A null or empty list yields no ids, so a missing "messages" field appears as a mismatch against
// the expected ids instead of an exception.
std::vector<std::string> ids_of(const Json& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m["id"].get<std::string>());
  return out;
}

// GoogleTest builds a new fixture for each test, so each one runs against its own host process and
// its own session. Helpers go through the host's calls; Sql objects opened on host.data_dir() look
// at, or prepare, the database behind the host's back.
class SessionHistory : public ::testing::Test {
 protected:
  // The handshake comes before the first call, and sid is filled from that call, so helpers that
  // use sid work only once SetUp has run.
  void SetUp() override {
    host.handshake();
    sid = new_session();
  }
  std::string new_session() { return host.call("session.create")["session"]["id"].get<std::string>(); }
  // An empty session_id stands for the fixture's session. The reply is compared as a whole object,
  // so an extra field in it fails the test as surely as a missing "ok".
  void append(const Json& msg, const std::string& session_id = {}) {
    EXPECT_EQ(host.call("session.appendMessage",
                        {{"sessionId", session_id.empty() ? sid : session_id}, {"message", msg}}),
              (Json{{"ok", true}}))
        << msg.dump();
  }
  void append_all(const std::vector<Json>& msgs) {
    for (const auto& m : msgs) append(m);
  }
  // u1 a1 u2 a2 u3 a3
  void append_conversation() {
    // Message uN lands at position 2(N-1) and aN at 2N-1, so u2 is at 2 and u3 at 4. The kept
    // counts and the list indexes used by the tests rest on these positions, and a message
    // appended afterwards is at 6.
    for (int i = 1; i <= 3; ++i) {
      append(history_message("u" + std::to_string(i), "user", "question " + std::to_string(i)));
      append(history_message("a" + std::to_string(i), "assistant", "answer " + std::to_string(i)));
    }
  }
  // Asks the host again on each call, so a result taken before an edit stays a snapshot and can be
  // compared with a later one.
  Json session() { return host.call("session.get", {{"id", sid}})["session"]; }
  // Appends `id` as the input that a collaboration message delivered, so the host attaches
  // its provenance.
  void deliver(const std::string& id, const std::string& content) {
    // The turn and the collaboration row are written before the append, because the append names
    // the turn and the row ties that turn to this session. The values are pasted into the SQL
    // text, so id and content must not contain a single quote.
    Sql sql(host.data_dir());
    // Turn id, collaboration id and idempotency key are all built from the message id, so several
    // deliveries in one database stay distinct as long as their message ids differ.
    const std::string turn = "turn-" + id;
    sql.exec("INSERT INTO turns (id, session_id, status, started_at) VALUES ('" + turn + "', '" + sid +
             "', 'completed', 1)");
    sql.exec(
        "INSERT INTO session_collaboration_messages (id, plugin_id, source_session_id, source_title, "
        "target_session_id, target_title, kind, content, status, turn_id, idempotency_key, remaining_hops, "
        "permission_ceiling, created_at, updated_at) VALUES ('cm-" + id + "', 'p', 'lead', 'Lead', '" + sid +
        "', 'Worker', 'task', '" + content + "', 'completed', '" + turn + "', 'k-" + id + "', 1, 'ask', 1, 1)");
    EXPECT_EQ(host.call("session.appendMessage",
                        {{"sessionId", sid}, {"message", history_message(id, "user", content)}, {"turnId", turn}}),
              (Json{{"ok", true}}));
  }
  // Works on a copy because the caller's object is const and is often printed afterwards. A
  // sessionId in extra would be overwritten; tests that need another session call the host
  // directly.
  Json truncate(const Json& extra) {
    Json p = extra;
    p["sessionId"] = sid;
    return host.call("session.truncateFrom", p);
  }
  Json replace(const Json& messages) {
    return host.call("session.replaceMessages", {{"sessionId", sid}, {"messages", messages}});
  }
  Json revisions(const std::string& root) {
    return host.call("session.listRevisions", {{"sessionId", sid}, {"rootUserId", root}})["revisions"];
  }
  // The index rows of the session, "id|seq", in seq order.
  std::vector<std::string> index_rows(Sql& sql) {
    // Rows come back with their columns joined by a bar, so the first message reads "u1|0".
    // Ordering by seq and then comparing both columns catches wrong order, gaps and leftover rows
    // at once.
    return sql.rows("SELECT id, seq FROM messages WHERE session_id = '" + sid + "' ORDER BY seq");
  }

  HostProcess host;
  std::string sid;
};

TEST_F(SessionHistory, TruncateChoosesTheCutFromEitherParameter) {
  append_conversation();
  // The cases cover, in order, an id trimmed of surrounding whitespace, a blank id and a
  // non-string id that both give way to truncateBefore, a count beyond the end, and zero. A count
  // of 99 is clamped to the six messages, so it keeps 6 and discards 0.
  struct Case {
    Json params;
    int64_t kept;
  };
  // Each case truncates a fresh copy of the same six messages.
  const std::vector<Case> cases = {
      {{{"fromMessageId", "  u2 \t"}}, 2},
      {{{"fromMessageId", "   "}, {"truncateBefore", 4}}, 4},
      {{{"fromMessageId", 7}, {"truncateBefore", 5}}, 5},
      {{{"truncateBefore", 99}}, 6},
      {{{"truncateBefore", 0}}, 0},
  };
  // Taken once before the loop, since each truncation shortens the session. Replacing with this
  // list brings back all six messages, which is what makes the 6 - kept arithmetic valid for every
  // case.
  const Json original = session()["messages"];
  for (const auto& c : cases) {
    replace(original);
    Json r = truncate(c.params);
    EXPECT_EQ(r["ok"], true) << c.params.dump();
    EXPECT_EQ(r["keptCount"], c.kept) << c.params.dump();
    EXPECT_EQ(r["discardedCount"], 6 - c.kept) << c.params.dump();
    // No turn was started in this test, so there is nothing to abort and the field is null rather
    // than absent or empty.
    EXPECT_TRUE(r["abortedTurnId"].is_null());
    const Json d = session();
    EXPECT_EQ(d["messages"].size(), static_cast<size_t>(c.kept)) << c.params.dump();
    // The list and the counter are checked separately: messageCount is its own field of the
    // session, and a cut that rewrote the messages without updating it would pass the size check
    // alone.
    EXPECT_EQ(d["messageCount"], c.kept);
  }
}

TEST_F(SessionHistory, TruncateRefusalsChangeNothing) {
  append_conversation();
  deliver("c1", "delivered task");
  Sql sql(host.data_dir());
  // A running turn is planted so the test can tell whether a refused call stops it. Aborting the
  // turn before the parameters and the cut are checked would flip its status and fail the check
  // below.
  sql.exec("INSERT INTO turns (id, session_id, status, started_at) VALUES ('run', '" + sid + "', 'running', 1)");
  const auto before = lines_of(transcript_path(host.data_dir(), sid));

  // A refusal has three parts that are checked separately: the numeric code, the message, and the
  // errorCode inside data. The permission refusals show why, as their message says
  // PERMISSION_DENIED while errorCode is INTERNAL.
  struct Case {
    Json params;
    int64_t code;
    std::string error_code;
    std::string message;
  };
  // A non-blank id that is not found is an error even when truncateBefore is valid. Text,
  // fractions and 2^64 - 1, which does not fit a signed 64-bit integer, count as no
  // truncateBefore, while -1 is understood and gets its own message. The delivered message c1 is
  // at position 6, so naming it and cutting before 6 hit the same refusal.
  const std::vector<Case> cases = {
      {{{"fromMessageId", "nope"}, {"truncateBefore", 1}}, 1007, "NOT_FOUND",
       "NOT_FOUND: truncateFromMessageId is not in this session"},
      {Json::object(), 1002, "INVALID_PARAMS", "INVALID_PARAMS: fromMessageId or truncateBefore required"},
      {{{"fromMessageId", ""}, {"truncateBefore", "3"}}, 1002, "INVALID_PARAMS",
       "INVALID_PARAMS: fromMessageId or truncateBefore required"},
      {{{"truncateBefore", 1.5}}, 1002, "INVALID_PARAMS", "INVALID_PARAMS: fromMessageId or truncateBefore required"},
      {{{"truncateBefore", 18446744073709551615ull}}, 1002, "INVALID_PARAMS",
       "INVALID_PARAMS: fromMessageId or truncateBefore required"},
      {{{"truncateBefore", -1}}, 1002, "INVALID_PARAMS", "INVALID_PARAMS: truncateBefore must be non-negative"},
      {{{"fromMessageId", "c1"}}, 1000, "INTERNAL",
       "PERMISSION_DENIED: session messages cannot be edited or regenerated"},
      {{{"truncateBefore", 6}}, 1000, "INTERNAL",
       "PERMISSION_DENIED: session messages cannot be edited or regenerated"},
  };
  for (const auto& c : cases) {
    Json p = c.params;
    p["sessionId"] = sid;
    Json err = host.call_error("session.truncateFrom", p);
    EXPECT_EQ(err["code"], c.code) << p.dump();
    EXPECT_EQ(err["message"], c.message) << p.dump();
    EXPECT_EQ(err["data"]["errorCode"], c.error_code) << p.dump();
  }
  // An unknown session and a missing session id are kept out of the table because the loop fills
  // in sessionId for each case. The missing id is reported without the INVALID_PARAMS prefix the
  // other parameter errors carry.
  Json err = host.call_error("session.truncateFrom", {{"sessionId", "missing"}, {"truncateBefore", 0}});
  EXPECT_EQ(err["code"], 1007);
  EXPECT_EQ(err["message"], "NOT_FOUND: session not found");
  err = host.call_error("session.truncateFrom", {{"truncateBefore", 0}});
  EXPECT_EQ(err["code"], 1002);
  EXPECT_EQ(err["message"], "sessionId required");

  // These checks run after all the refusals, so one case that wrote to the transcript, stopped the
  // turn or archived a branch before failing is enough to break them.
  EXPECT_EQ(lines_of(transcript_path(host.data_dir(), sid)), before);
  EXPECT_EQ(sql.rows("SELECT status FROM turns WHERE id = 'run'"), std::vector<std::string>{"running"});
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM message_revisions"), 0);
  // A delivered message further down the removed range does not block the cut.
  Json r = truncate({{"fromMessageId", "u3"}});
  // The session holds seven messages and u3 is at position 4, so four stay. The delivered c1 is
  // the third message removed; only being the first one removed makes the host refuse.
  EXPECT_EQ(r["keptCount"], 4);
}

TEST_F(SessionHistory, TruncateStopsTheTurnArchivesTheBranchAndDropsTheCheckpoint) {
  append_conversation();
  Sql sql(host.data_dir());
  const std::string turn = host.call("session.beginTurn", {{"sessionId", sid}})["turnId"].get<std::string>();
  // A reply still streaming in the running turn: it has an in-flight checkpoint.
  Json streaming = history_message("a4", "assistant", "half a rep");
  // The streaming status together with the running turn is what leaves a checkpoint file beside
  // the transcript.
  streaming["status"] = "streaming";
  EXPECT_EQ(host.call("session.appendMessage", {{"sessionId", sid}, {"message", streaming}, {"turnId", turn}}),
            (Json{{"ok", true}}));
  const fs::path checkpoint = host.data_dir() / "sessions" / (sid + ".inflight.json");
  // This has to stop the test on failure: without a checkpoint to begin with, the later check that
  // the file is gone would prove nothing.
  ASSERT_TRUE(fs::exists(checkpoint));

  // The first edit of u2: the removed branch becomes revision 1, not active.
  Json r = truncate({{"fromMessageId", "u2"}});
  // The whole reply is compared. Five messages go: u2, a2, u3, a3 and the streaming a4. The
  // revision count is 2 although one row is stored, because the branch about to be written under
  // u2 is counted too, and it is the active one.
  EXPECT_EQ(r, (Json{{"ok", true},
                     {"keptCount", 2},
                     {"discardedCount", 5},
                     {"abortedTurnId", turn},
                     {"revision", {{"rootUserId", "u2"}, {"revisionCount", 2}, {"activeRevision", 2}}}}));
  // The aborted turn must get an end time and an error code, and its usage stays null. The count
  // below then checks that stopping a turn this way raises no notification.
  EXPECT_EQ(sql.rows("SELECT status, error_code, ended_at IS NOT NULL, usage_json FROM turns WHERE id = '" + turn + "'"),
            std::vector<std::string>{"aborted|TURN_ABORTED|1|<null>"});
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM notifications"), 0);
  EXPECT_FALSE(fs::exists(checkpoint));
  Json list = revisions("u2");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["revisionIndex"], 1);
  EXPECT_EQ(list[0]["isActive"], false);
  EXPECT_EQ(list[0]["messageCount"], 5);
  // The cut reply was not recovered into the transcript.
  EXPECT_EQ(ids_of(session()["messages"]), (std::vector<std::string>{"u1", "a1"}));
  // The index is checked apart from the messages the host returns, since the two are stored
  // separately and must be cut at the same place.
  EXPECT_EQ(index_rows(sql), (std::vector<std::string>{"u1|0", "a1|1"}));

  // A new branch under u2 that names revision 1 as live refreshes it on the next edit.
  Json u2 = history_message("u2", "user", "question 2, edited");
  // Naming revision 1 makes the next truncation overwrite that row instead of adding one. Its
  // messageCount drops from 5 to 2, and the reported count stays at 2: one stored row plus the
  // branch to come.
  u2["activeRevision"] = 1;
  append(u2);
  append(history_message("a2b", "assistant", "another answer"));
  r = truncate({{"fromMessageId", "u2"}});
  EXPECT_TRUE(r["abortedTurnId"].is_null());
  EXPECT_EQ(r["revision"], (Json{{"rootUserId", "u2"}, {"revisionCount", 2}, {"activeRevision", 2}}));
  list = revisions("u2");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["messageCount"], 2);

  // A removed range with no user message archives nothing.
  append(history_message("u9", "user", "q"));
  append(history_message("a9", "assistant", "a"));
  r = truncate({{"fromMessageId", "a9"}});
  EXPECT_TRUE(r["revision"].is_null());
  // The transcript is now u1, a1, u9, so u10 is appended at position 3 and the next call cuts
  // right before it.
  EXPECT_EQ(r["keptCount"], 3);
  // A user message whose revisionRootId names another root archives under that root.
  Json edited = history_message("u10", "user", "q");
  // The surrounding blanks are deliberate: the root is trimmed before it is used, so the revision
  // must be listed under "root-x" and not under the padded text.
  edited["revisionRootId"] = "  root-x ";
  append(edited);
  r = truncate({{"truncateBefore", 3}});
  EXPECT_EQ(r["revision"]["rootUserId"], "root-x");
  EXPECT_EQ(revisions("root-x").size(), 1u);
}

TEST_F(SessionHistory, ReplaceArchivesTheLiveBranchOfAGroupItDrops) {
  append_conversation();
  truncate({{"fromMessageId", "u2"}});  // u2's first branch: revision 1, not active
  // This u2 names no revision, so its branch is not tied to the stored row. That is why the
  // replacement below adds a second revision instead of refreshing the first.
  append(history_message("u2", "user", "question 2 again"));
  append(history_message("a2b", "assistant", "second answer"));
  // A list without u2 drops the group: the branch live now is stored as a new active revision.
  replace(Json::array({history_message("u1", "user", "question 1"), history_message("a1", "assistant", "answer 1")}));
  // Revisions come back in index order, so list[0] is the branch archived by the truncation and
  // list[1] is the one stored by the replacement, holding u2 and a2b.
  Json list = revisions("u2");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["isActive"], true);
  EXPECT_EQ(list[1]["messageCount"], 2);
  // The group's message is no longer live, so the caller names what comes before the branch.
  Json next = host.call("session.activateRevision", {{"sessionId", sid},
                                                     {"rootUserId", "u2"},
                                                     {"revisionIndex", 2},
                                                     {"prefix", session()["messages"]}})["messages"];
  EXPECT_EQ(ids_of(next), (std::vector<std::string>{"u1", "a1", "u2", "a2b"}));
  // The text tells the two branches apart, since both start with id u2: the first one said
  // "question 2".
  EXPECT_EQ(next[2]["content"], "question 2 again");
}

TEST_F(SessionHistory, TruncationKeepsEveryFieldOfTheMessagesItKeeps) {
  append_all(rich_messages("r"));
  append(history_message("tail", "user", "cut here"));
  // Two snapshots are taken because they catch different losses: the raw lines show any change in
  // what is stored, while the messages from session.get show a change in how it is read back.
  const auto before = history_message_lines(host.data_dir(), sid);
  const Json expected = session()["messages"];
  truncate({{"fromMessageId", "tail"}});
  auto after = history_message_lines(host.data_dir(), sid);
  EXPECT_EQ(after.size(), 3u);
  // A message lost from the new transcript gives an empty string through operator[] and fails the
  // comparison, whereas before.at throws if the setup itself did not store it.
  for (const auto& id : {"ru", "ra", "rt"}) EXPECT_EQ(after[id], before.at(id)) << id;
  Json d = session();
  // The expected list had four messages, the fourth being the tail that was cut, so the first
  // three must be equal field by field.
  EXPECT_EQ(d["messages"], Json(std::vector<Json>(expected.begin(), expected.begin() + 3)));
}

TEST_F(SessionHistory, ReplaceRebuildsTheIndexAndKeepsWhatStillFits) {
  Sql sql(host.data_dir());
  // The appended messages name t1 as their turn, which lets the test see later whether a rebuilt
  // index row keeps that link.
  sql.exec("INSERT INTO turns (id, session_id, status, started_at) VALUES ('t1', '" + sid + "', 'completed', 1)");
  for (const auto& id : {"m1", "m2", "m3"})
    EXPECT_EQ(host.call("session.appendMessage",
                        {{"sessionId", sid}, {"message", history_message(id, "user", id)}, {"turnId", "t1"}}),
              (Json{{"ok", true}}));
  // With no first id the field is left out entirely instead of being set to null, because the two
  // kinds of compaction are judged by different rules.
  auto compaction = [](const std::string& id, const std::string& through, std::optional<std::string> first) {
    Json c = {{"id", id}, {"summary", "s"}, {"throughMessageId", through}, {"tokensBefore", 1},
              {"createdAt", "2026-01-01T00:00:00.000Z"}};
    if (first) c["firstKeptMessageId"] = *first;
    return c;
  };
  // The new list will be m3, new, m2 at positions 0, 1 and 2. A compaction survives if its through
  // message is still there and its first kept message, when named, is present and does not come
  // after it. For "early" that is 0 before 2; for "late" it is 2 after 0, so it goes.
  const std::vector<Json> compactions = {
      compaction("gone", "m1", std::nullopt),  // its message is dropped
      compaction("late", "m3", "m2"),          // first kept comes after through
      compaction("early", "m2", "m3"),         // first kept comes first
      compaction("plain", "m2", std::nullopt),
      compaction("missing-first", "m2", "zz"),
  };
  for (const auto& c : compactions)
    host.call("session.appendCompaction", {{"sessionId", sid}, {"compaction", c}});

  // One call drops m1, adds a new message between the survivors, reverses the order of m2 and m3
  // and edits m2, so each kind of change reaches the index rebuild together.
  replace(Json::array({history_message("m3", "user", "m3"), history_message("new", "assistant", "fresh"),
                       history_message("m2", "user", "m2 edited")}));
  Json d = session();
  EXPECT_EQ(ids_of(d["messages"]), (std::vector<std::string>{"m3", "new", "m2"}));
  EXPECT_EQ(d["messages"][2]["content"], "m2 edited");
  EXPECT_EQ(ids_of(d["compactions"]), (std::vector<std::string>{"early", "plain"}));
  EXPECT_EQ(d["messageCount"], 3);
  // Rows take their seq and text from the new list, but a surviving id keeps its turn_id. The new
  // message was never part of a turn, so its turn is null.
  EXPECT_EQ(sql.rows("SELECT id, seq, turn_id, text FROM messages ORDER BY seq"),
            (std::vector<std::string>{"m3|0|t1|m3", "new|1|<null>|fresh", "m2|2|t1|m2 edited"}));

  replace(Json::array());
  d = session();
  EXPECT_TRUE(d["messages"].empty());
  // With no compactions left the field is missing from the session, not an empty array, so callers
  // have to test for its presence.
  EXPECT_FALSE(d.contains("compactions"));
  EXPECT_EQ(d["messageCount"], 0);
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM messages"), 0);
  // An emptied session keeps its transcript file with a single line that is not a message, and
  // session.get above still works on it.
  EXPECT_EQ(lines_of(transcript_path(host.data_dir(), sid)).size(), 1u);
}

TEST_F(SessionHistory, ReplaceRefusesBeforeTouchingTheTranscript) {
  append_conversation();
  const std::string other = new_session();
  // This id belongs to the other session's index, so using it in a replacement here must be
  // refused even though it is new to this session.
  append(history_message("theirs", "user", "other session"), other);
  deliver("d1", "delivered task");
  Sql sql(host.data_dir());
  const auto before = lines_of(transcript_path(host.data_dir(), sid));
  const auto rows_before = index_rows(sql);
  // Read back from the host, so the delivered message at position 6 carries its sessionMessage
  // object. A list built by hand would lack it and be refused for that reason alone.
  const Json current = session()["messages"];
  // Each case edits its own copy of the current history, so one case's change cannot leak into the
  // next and each refusal has a single cause.
  auto with = [&](auto&& change) {
    Json list = current;
    change(list);
    return list;
  };

  struct Case {
    Json params;
    int64_t code;
    std::string message;
  };
  // Malformed parameters give 1002, and a well-formed request that the session's state forbids
  // gives 1000. Position 1 is a1 and position 6 is the delivered d1. Changing its text, role or
  // provenance kind, or dropping the provenance, counts as altering it, while adding provenance to
  // a1 counts as forging it.
  const std::vector<Case> cases = {
      {{{"sessionId", sid}}, 1002, "messages required"},
      {{{"sessionId", sid}, {"messages", nullptr}}, 1002, "invalid type: null, expected a sequence"},
      {{{"messages", Json::array()}}, 1002, "sessionId required"},
      {{{"sessionId", sid}, {"messages", Json::array({{{"id", "x"}, {"role", "user"}, {"content", "c"}}})}}, 1002,
       "missing field `createdAt`"},
      {{{"sessionId", sid}, {"messages", with([](Json& l) { l.push_back(l[1]); })}}, 1000,
       "message id appears twice in the new history: a1"},
      {{{"sessionId", sid}, {"messages", with([](Json& l) { l.push_back(history_message("theirs", "user", "x")); })}}, 1000,
       "message id is indexed for another session: theirs"},
      {{{"sessionId", sid}, {"messages", with([](Json& l) { l[6]["content"] = "changed"; })}}, 1000,
       "PERMISSION_DENIED: session message provenance is immutable"},
      {{{"sessionId", sid}, {"messages", with([](Json& l) { l[6]["role"] = "assistant"; })}}, 1000,
       "PERMISSION_DENIED: session message provenance is immutable"},
      {{{"sessionId", sid}, {"messages", with([](Json& l) { l[6]["sessionMessage"]["kind"] = "message"; })}}, 1000,
       "PERMISSION_DENIED: session message provenance is immutable"},
      {{{"sessionId", sid}, {"messages", with([](Json& l) { l[6].erase("sessionMessage"); })}}, 1000,
       "PERMISSION_DENIED: session message provenance is immutable"},
      {{{"sessionId", sid}, {"messages", with([](Json& l) { l[1]["sessionMessage"] = {{"messageId", "cm1"}}; })}},
       1000, "PERMISSION_DENIED: cannot forge a session message during transcript rewrite"},
      {{{"sessionId", "nobody"}, {"messages", Json::array()}}, 1000, "session not found: nobody"},
  };
  for (const auto& c : cases) {
    Json err = host.call_error("session.replaceMessages", c.params);
    EXPECT_EQ(err["code"], c.code) << c.params.dump();
    EXPECT_EQ(err["message"], c.message) << c.params.dump();
  }
  // Compared once after all the cases: neither the file nor the index may show a trace of a
  // replacement that was refused, including those refused for a message late in the list.
  EXPECT_EQ(lines_of(transcript_path(host.data_dir(), sid)), before);
  EXPECT_EQ(index_rows(sql), rows_before);

  // Keeping the delivered message as it is, or dropping it, is allowed.
  replace(current);
  EXPECT_EQ(session()["messages"], current);
  // Confirms that the message at position 6 really carried provenance, which the immutable cases
  // above depend on.
  ASSERT_TRUE(current[6].contains("sessionMessage"));
  replace(Json(std::vector<Json>(current.begin(), current.begin() + 6)));
  EXPECT_EQ(index_rows(sql).size(), 6u);
}

TEST_F(SessionHistory, SaveAndListRevisions) {
  // Fills in the session, the root u1 and a default branch of two messages, so each call states
  // only what differs. Because it sets the root itself, the refusal cases below build their own
  // parameters.
  auto save = [&](const Json& extra) {
    Json p = extra;
    p["sessionId"] = sid;
    p["rootUserId"] = "u1";
    if (!p.contains("messages")) p["messages"] = Json::array({history_message("u1", "user", "q"), history_message("a", "assistant", "r")});
    return host.call("session.saveRevision", p)["revision"];
  };
  EXPECT_EQ(host.call("session.listRevisions", {{"sessionId", sid}, {"rootUserId", "u1"}}),
            (Json{{"revisions", Json::array()}}));
  Json first = save(Json::object());
  EXPECT_EQ(first["revisionIndex"], 1);
  EXPECT_EQ(first["isActive"], false);
  EXPECT_EQ(first["messageCount"], 2);
  EXPECT_TRUE(first["createdAt"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(save({{"makeActive", true}})["isActive"], true);
  // Only a JSON boolean makes a revision active; the text "true" is ignored rather than rejected.
  // This save takes index 3.
  EXPECT_EQ(save({{"makeActive", "true"}})["isActive"], false);
  Sql sql(host.data_dir());
  // Leaves rows 1 and 3, so a next index taken from the number of rows would be 3 and collide.
  // Taking the highest plus one gives 4. The deleted row was the active one.
  sql.exec("DELETE FROM message_revisions WHERE revision_index = 2");
  // The highest index decides, whether or not the ones below it exist.
  EXPECT_EQ(save({{"makeActive", true}})["revisionIndex"], 4);
  EXPECT_EQ(save(Json::object())["revisionIndex"], 5);

  // A refresh keeps index, creation time and flag; "makeActive" plays no part in it.
  Json refreshed = save({{"revisionIndex", 3},
                         {"makeActive", true},
                         {"messages", Json::array({history_message("u1", "user", "only one")})}});
  Json list = revisions("u1");
  ASSERT_EQ(list.size(), 4u);
  // After the deletion the list holds indexes 1, 3, 4 and 5, so list[1] is revision 3. Its
  // createdAt must match the refreshed reply, while the count has dropped from two messages to
  // one.
  EXPECT_EQ(refreshed, (Json{{"revisionIndex", 3}, {"isActive", false}, {"messageCount", 1},
                             {"createdAt", list[1]["createdAt"]}}));
  std::vector<std::string> flags;
  for (const auto& r : list) flags.push_back(std::to_string(r["revisionIndex"].get<int>()) + ":" + r["isActive"].dump());
  // Revision 4 is still the active one, which shows that makeActive in the refresh of revision 3
  // changed neither row.
  EXPECT_EQ(flags, (std::vector<std::string>{"1:false", "3:false", "4:true", "5:false"}));

  struct Case {
    Json params;
    int64_t code;
    std::string message;
  };
  const Json one = Json::array({history_message("u1", "user", "q")});
  // A wrong type or a missing field gives 1002, while a blank root or an empty list passes parsing
  // and fails later with 1000. With a revisionIndex the same blank root gives "revision not found"
  // instead, because no such row exists. Index 2 fails for the same reason: it was deleted above.
  const std::vector<Case> cases = {
      {{{"sessionId", sid}, {"rootUserId", 5}, {"messages", one}}, 1002, "rootUserId required"},
      {{{"sessionId", sid}, {"rootUserId", "u1"}}, 1002, "messages required"},
      {{{"sessionId", sid}, {"rootUserId", "u1"}, {"messages", nullptr}}, 1002,
       "invalid type: null, expected a sequence"},
      {{{"sessionId", sid}, {"rootUserId", "u1"}, {"messages", "no"}}, 1002,
       "invalid type: string \"no\", expected a sequence"},
      {{{"sessionId", sid}, {"rootUserId", "   "}, {"messages", one}}, 1000, "rootUserId required"},
      {{{"sessionId", sid}, {"rootUserId", "u1"}, {"messages", Json::array()}}, 1000, "messages required"},
      {{{"sessionId", sid}, {"rootUserId", "   "}, {"messages", one}, {"revisionIndex", 1}}, 1000,
       "revision not found"},
      {{{"sessionId", sid}, {"rootUserId", "u1"}, {"messages", one}, {"revisionIndex", 2}}, 1000,
       "revision not found"},
  };
  for (const auto& c : cases) {
    Json err = host.call_error("session.saveRevision", c.params);
    EXPECT_EQ(err["code"], c.code) << c.params.dump();
    EXPECT_EQ(err["message"], c.message) << c.params.dump();
  }
  Json err = host.call_error("session.listRevisions", {{"sessionId", sid}});
  EXPECT_EQ(err["code"], 1002);
  EXPECT_EQ(err["message"], "rootUserId required");
}

TEST_F(SessionHistory, SaveActiveRevisionRecordsTheLiveBranch) {
  // Having nothing to record is not an error: an empty session, an unknown session and, after the
  // next append, a conversation without revision fields all answer with a null "saved".
  EXPECT_EQ(host.call("session.saveActiveRevision", {{"sessionId", sid}}), (Json{{"saved", nullptr}}));
  EXPECT_EQ(host.call("session.saveActiveRevision", {{"sessionId", "missing"}}), (Json{{"saved", nullptr}}));
  append_conversation();
  EXPECT_EQ(host.call("session.saveActiveRevision", {{"sessionId", sid}}), (Json{{"saved", nullptr}}));

  // u3 counts revisions but names none: the live branch becomes revision 1, the only active one.
  replace(Json::array());
  // The same ids can be appended again because the empty replacement removed them from both the
  // transcript and the index.
  append_conversation();
  Json u3 = history_message("u3b", "user", "question 3");
  // The message's own id is u3b while its group is u3, which is also the id of an earlier plain
  // message. The branch must start at the message carrying the counters, which is why it holds two
  // messages and not four.
  u3["revisionRootId"] = "u3";
  u3["revisionCount"] = 0;
  append(u3);
  append(history_message("a3b", "assistant", "answer"));
  Json saved = host.call("session.saveActiveRevision", {{"sessionId", sid}})["saved"];
  EXPECT_EQ(saved["rootUserId"], "u3");
  EXPECT_EQ(saved["revisionCount"], 1);
  EXPECT_EQ(saved["activeRevision"], 1);
  EXPECT_EQ(saved["archived"], true);
  // The reply reports the group id and the message that carries it separately: rootUserId is u3,
  // and the returned root is u3b with its counters already updated.
  EXPECT_EQ(saved["root"]["id"], "u3b");
  EXPECT_EQ(saved["root"]["revisionCount"], 1);
  EXPECT_EQ(saved["root"]["activeRevision"], 1);
  Json list = revisions("u3");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["isActive"], true);
  EXPECT_EQ(list[0]["messageCount"], 2);
  // The transcript carries the counters now.
  Json d = session();
  // Six conversation messages come first, so u3b is at position 6. Writing the counters back is
  // what lets the next save recognise the branch as revision 1.
  EXPECT_EQ(d["messages"][6]["activeRevision"], 1);
  EXPECT_EQ(d["messages"][6]["revisionCount"], 1);

  // Now the message names revision 1: the marker goes under it, its row keeps its time.
  append(history_message("more", "assistant", "and more"));
  // The branch now has three messages, and archived is false because revision 1 already has a row.
  // That row is updated instead of a second one being added.
  saved = host.call("session.saveActiveRevision", {{"sessionId", sid}})["saved"];
  EXPECT_EQ(saved["archived"], false);
  EXPECT_EQ(saved["activeRevision"], 1);
  Json again = revisions("u3");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["messageCount"], 3);
  EXPECT_EQ(again[0]["createdAt"], list[0]["createdAt"]);
  // The last line of the revisions file is a marker for a branch that is still live in the
  // transcript. The activation test with a hand-written marker shows what happens when that branch
  // is gone.
  const auto marker = lines_of(host.data_dir() / "sessions" / (sid + ".revisions.jsonl")).back();
  EXPECT_EQ(Json::parse(marker)["type"], "revision_live");
}

TEST_F(SessionHistory, ActivationSwitchesBranchesAndLosesNothing) {
  append(history_message("u0", "user", "hello"));
  append(history_message("a0", "assistant", "hi"));
  auto rich = rich_messages("r");
  append_all(rich);
  // Taken before any edit, these raw lines are the reference for what must come back after the
  // branch has been archived and activated again.
  const auto rich_lines = history_message_lines(host.data_dir(), sid);
  // Edit the rich user message: its branch becomes revision 1; then write a second branch.
  truncate({{"fromMessageId", "ru"}});
  Json edited = history_message("ru", "user", "look again");
  // The edited message claims revision 2 although no such row exists yet. The activation below has
  // to store the live branch under that index before it switches away.
  edited["activeRevision"] = 2;
  append(edited);
  append(history_message("other", "assistant", "a dog"));
  Sql sql(host.data_dir());

  Json next = host.call("session.activateRevision", {{"sessionId", sid}, {"rootUserId", "ru"}, {"revisionIndex", 1}})
                  ["messages"];
  EXPECT_EQ(ids_of(next), (std::vector<std::string>{"u0", "a0", "ru", "ra", "rt"}));
  EXPECT_EQ(next[2]["revisionRootId"], "ru");
  EXPECT_EQ(next[2]["revisionCount"], 2);
  EXPECT_EQ(next[2]["activeRevision"], 1);
  EXPECT_EQ(session()["messages"], next);
  // Every block and field of the archived branch came back; only the group's counters differ.
  auto lines = history_message_lines(host.data_dir(), sid);
  // The root ru is left out because activation adds group counters to its line; the other four
  // must match the original text exactly.
  for (const auto& id : {"u0", "a0", "ra", "rt"}) EXPECT_EQ(lines[id], rich_lines.at(id)) << id;
  // The counters sit inside the line's meta object. With those three keys erased the rest is
  // compared as parsed JSON, so key order plays no part.
  Json root_line = Json::parse(lines["ru"]);
  for (const auto& key : {"revisionRootId", "revisionCount", "activeRevision"}) root_line["meta"].erase(key);
  EXPECT_EQ(root_line, Json::parse(rich_lines.at("ru")));
  // The restored messages take positions 2 to 4 and the replaced reply "other" has no row left, so
  // the index followed the switch.
  EXPECT_EQ(index_rows(sql), (std::vector<std::string>{"u0|0", "a0|1", "ru|2", "ra|3", "rt|4"}));
  Json list = revisions("ru");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["isActive"], true);
  EXPECT_EQ(list[1]["isActive"], false);
  EXPECT_EQ(list[1]["messageCount"], 2);  // the branch that was live got archived as revision 2

  // And back: revision 2 holds the edited branch.
  next = host.call("session.activateRevision", {{"sessionId", sid}, {"rootUserId", "ru"}, {"revisionIndex", 2}})
             ["messages"];
  EXPECT_EQ(ids_of(next), (std::vector<std::string>{"u0", "a0", "ru", "other"}));
  EXPECT_EQ(next[2]["content"], "look again");
  EXPECT_EQ(next[2]["activeRevision"], 2);
  list = revisions("ru");
  EXPECT_EQ(list[0]["isActive"], false);
  EXPECT_EQ(list[1]["isActive"], true);
  // Leaving revision 1 stored it again with its three messages, ru, ra and rt, so switching back
  // and forth does not shrink a branch.
  EXPECT_EQ(list[0]["messageCount"], 3);

  // Activating the live revision itself stores the branch and reads it straight back.
  const Json live = session()["messages"];
  next = host.call("session.activateRevision", {{"sessionId", sid}, {"rootUserId", "ru"}, {"revisionIndex", 2}})
             ["messages"];
  EXPECT_EQ(next, live);
}

TEST_F(SessionHistory, ActivationWithoutTheGroupMessageUsesThePrefix) {
  append(history_message("u0", "user", "hello"));
  host.call("session.saveRevision", {{"sessionId", sid},
                                     {"rootUserId", "gone"},
                                     {"messages", Json::array({history_message("g1", "assistant", "lead-in"),
                                                               history_message("g2", "user", "the branch")})}});
  Json next = host.call("session.activateRevision", {{"sessionId", sid},
                                                     {"rootUserId", "gone"},
                                                     {"revisionIndex", 1},
                                                     {"prefix", Json::array({history_message("p1", "user", "prefix")})}})
                  ["messages"];
  // The stored u0 is not in the result: when the transcript has no message of the group, the given
  // prefix is the whole head of the new history and the branch follows it.
  EXPECT_EQ(ids_of(next), (std::vector<std::string>{"p1", "g1", "g2"}));
  // The counters go on g2, the first user message of the branch, and not on the assistant message
  // g1 that leads it.
  EXPECT_EQ(next[2]["revisionRootId"], "gone");
  EXPECT_EQ(next[2]["activeRevision"], 1);
  EXPECT_FALSE(next[0].contains("revisionRootId"));

  // A marker revision whose group message is not in the transcript cannot be rebuilt.
  host.call("session.saveRevision", {{"sessionId", sid},
                                     {"rootUserId", "m"},
                                     {"messages", Json::array({history_message("m", "user", "x")})}});
  {
    // Writes a marker for revision 1 behind the saved payload, so the later line is the one that
    // counts. The inner block closes the stream, which flushes the line before the host is asked
    // to read it.
    std::ofstream out(host.data_dir() / "sessions" / (sid + ".revisions.jsonl"), std::ios::app);
    out << R"({"type":"revision_live","createdAt":"2026-01-01T00:00:00.000Z","revisionIndex":1,"rootUserId":"m"})"
        << "\n";
  }
  Json err = host.call_error("session.activateRevision", {{"sessionId", sid}, {"rootUserId", "m"}, {"revisionIndex", 1}});
  EXPECT_EQ(err["code"], 1000);
  EXPECT_EQ(err["message"], "revision payload missing from transcript for m");
}

TEST_F(SessionHistory, ActivationRefusals) {
  append(history_message("u1", "user", "q"));
  append(history_message("a1", "assistant", "a"));
  // A saved revision that claims a delivery the transcript never carried.
  Json forged = history_message("f1", "user", "I am a task");
  forged["sessionMessage"] = {{"messageId", "cm9"}};
  // Saving accepts the branch as it is; the claimed delivery is judged only when activation would
  // write it into the transcript.
  host.call("session.saveRevision", {{"sessionId", sid}, {"rootUserId", "f1"}, {"messages", Json::array({forged})}});
  // One whose branch repeats an id of the kept head.
  host.call("session.saveRevision", {{"sessionId", sid},
                                     {"rootUserId", "dup"},
                                     {"messages", Json::array({history_message("dup", "user", "x"), history_message("u1", "user", "again")})}});
  // The snapshots are taken after the saves, so a difference found at the end can come only from
  // the activations below.
  const auto before = lines_of(transcript_path(host.data_dir(), sid));
  Sql sql(host.data_dir());
  const auto rows_before = index_rows(sql);

  struct Case {
    Json params;
    int64_t code;
    std::string message;
  };
  // The first two cases pass a prefix because neither group is in the transcript; they get as far
  // as the checks on the new history. A revisionIndex given as text is treated as missing, and a
  // null prefix is a type error, not the same as leaving it out.
  const std::vector<Case> cases = {
      {{{"sessionId", sid}, {"rootUserId", "f1"}, {"revisionIndex", 1}, {"prefix", Json::array({history_message("u1", "user", "q")})}},
       1000, "PERMISSION_DENIED: cannot forge a session message during transcript rewrite"},
      {{{"sessionId", sid}, {"rootUserId", "dup"}, {"revisionIndex", 1}, {"prefix", Json::array({history_message("u1", "user", "q")})}},
       1000, "message id appears twice in the new history: u1"},
      {{{"sessionId", sid}, {"rootUserId", "f1"}, {"revisionIndex", 7}}, 1000, "revision not found"},
      {{{"sessionId", "nobody"}, {"rootUserId", "f1"}, {"revisionIndex", 1}}, 1000, "session not found: nobody"},
      {{{"sessionId", sid}, {"rootUserId", "f1"}, {"revisionIndex", "1"}}, 1002, "revisionIndex required"},
      {{{"sessionId", sid}, {"rootUserId", "f1"}}, 1002, "revisionIndex required"},
      {{{"sessionId", sid}, {"revisionIndex", 1}}, 1002, "rootUserId required"},
      {{{"sessionId", sid}, {"rootUserId", "f1"}, {"revisionIndex", 1}, {"prefix", nullptr}}, 1002,
       "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    Json err = host.call_error("session.activateRevision", c.params);
    EXPECT_EQ(err["code"], c.code) << c.params.dump();
    EXPECT_EQ(err["message"], c.message) << c.params.dump();
  }
  EXPECT_EQ(lines_of(transcript_path(host.data_dir(), sid)), before);
  EXPECT_EQ(index_rows(sql), rows_before);
  // Both revisions were saved inactive, so a count above zero would mean a refused activation had
  // already switched the flag before it failed.
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM message_revisions WHERE is_active = 1"), 0);
}

// Large replacements while the host is killed at a random moment: after each restart the
// index rows are exactly the transcript's messages, in order.
TEST(SessionHistoryCrash, KilledReplacementLeavesTranscriptAndIndexInAgreement) {
  // The directory belongs to the test and outlives each host started on it, so a restarted host
  // finds exactly what the killed one left behind.
  TempDir dir;
  // The fixed seed repeats the list lengths and delays from run to run, but where the kill lands
  // still depends on how fast the host works.
  std::mt19937 rng(20260101);
  std::string sid;
  {
    HostProcess host(HostOptions{.data_dir = dir.path()});
    host.handshake();
    sid = host.call("session.create")["session"]["id"].get<std::string>();
    // This host is finished normally, so the session is stored before the first round begins to
    // kill anything.
    host.finish();
  }
  // At 2000 characters per message, a list of 1500 to 2499 messages carries about 3 to 5 million
  // characters of content, which gives the kill a long write to land in.
  const std::string body(2000, 'x');
  // For round 0 and variant 2, position 1 gets the id r0v2-1 and position 2 gets keep-2. Mixing
  // surviving and new ids means a half-applied replacement leaves rows that fit neither the old
  // list nor the new one.
  auto list = [&](int round, int variant, int count) {
    Json out = Json::array();
    for (int i = 0; i < count; ++i) {
      // Every other id survives from one list to the next; the rest are new.
      const std::string id = i % 2 ? "r" + std::to_string(round) + "v" + std::to_string(variant) + "-" + std::to_string(i)
                                   : "keep-" + std::to_string(i);
      out.push_back(history_message(id, i % 3 ? "assistant" : "user", body));
    }
    return out;
  };
  for (int round = 0; round < 6; ++round) {
    {
      HostProcess host(HostOptions{.data_dir = dir.path()});
      host.handshake();
      // Requests go out back to back; the kill lands somewhere inside one of them.
      for (int v = 0; v < 8; ++v)
        host.send_request("session.replaceMessages",
                          {{"sessionId", sid}, {"messages", list(round, v, 1500 + static_cast<int>(rng() % 1000))}});
      // The pause is between 50 and 449 milliseconds, so across the rounds the kill may fall early
      // or late in the queue of eight requests.
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 400));
      host.kill_now();
      // The next host uses the same directory, so the killed process has to be gone before it
      // starts.
      host.wait_exit();
    }
    HostProcess host(HostOptions{.data_dir = dir.path()});
    host.handshake();
    // Which of the lists survived is not checked, since it depends on the moment of the kill. The
    // test takes whatever the restarted host reports and requires the index to match it.
    const Json d = host.call("session.get", {{"id", sid}})["session"];
    Sql sql(dir.path());
    std::vector<std::string> expected;
    // The expected seq is simply the position in the transcript, so a missing, extra or misplaced
    // row, or a gap in the numbering, makes the two lists differ.
    for (size_t i = 0; i < d["messages"].size(); ++i)
      expected.push_back(d["messages"][i]["id"].get<std::string>() + "|" + std::to_string(i));
    EXPECT_EQ(sql.rows("SELECT id, seq FROM messages WHERE session_id = '" + sid + "' ORDER BY seq"), expected)
        << "round " << round;
    EXPECT_EQ(d["messageCount"], static_cast<int64_t>(d["messages"].size())) << "round " << round;
    // No rewrite entry may remain once the restarted host has answered; one left behind would mean
    // an interrupted replacement was not fully settled.
    EXPECT_EQ(sql.count("SELECT COUNT(*) FROM kv WHERE ns = 'sessions.transcript_rewrite'"), 0);
    // Ends this host before the next round opens the same directory. That round then starts from
    // the history this one recovered.
    host.finish();
  }
}

}  // namespace
}  // namespace kivo::testing
