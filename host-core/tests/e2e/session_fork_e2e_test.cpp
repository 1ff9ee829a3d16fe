// session.fork and session.import through the real host: forked histories under fresh ids,
// titles, the running-turn rule, pasted files carried along and everything removed again
// when a fork fails; imports that are idempotent and record where the session came from.
#include <gtest/gtest.h>

#include "test_files.hpp"
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "host_client.hpp"
#include "session_host_test.hpp"
#include "sql_peek.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

Json fork_message(const std::string& id, const std::string& role, const std::string& content) {
  return message_json(id, role, content);
}

// The same call id sits in `retainedTail` in two shapes, a bare string and an object with
// `callId`, so a fork has to rewrite both. "A" is the `toolCallId` that seeded() gives its tool
// message.
Json compaction(const std::string& id, const std::string& through, const std::string& first_kept) {
  return Json{{"id", id},
              {"summary", "summary " + id},
              {"throughMessageId", through},
              {"firstKeptMessageId", first_kept},
              {"tokensBefore", 10},
              {"retainedTail", Json::array({"A", Json{{"callId", "A"}}})},
              {"createdAt", "2026-01-01T00:00:00.000Z"}};
}


// A directory that doesn't exist gives the empty set, so a caller can compare before anything has
// been created. A set also removes the order of directory iteration, which is unspecified.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Uses lstat, so a symlink would report its own mode and not its target's. The mask drops the file
// type and keeps the permission, setuid, setgid and sticky bits. If lstat fails, the zeroed struct
// makes the result 0, next to the recorded failure.
mode_t fork_mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Checks the 8-4-4-4-12 layout only: 36 characters, hyphens at four fixed positions and hex digits
// elsewhere, in either case. Version and variant digits are not looked at.
bool is_uuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison catches both faults, a missing hyphen at a fixed position and a stray one
    // anywhere else.
    if (hyphen != (s[i] == '-')) return false;
    // The cast matters because std::isxdigit is undefined for negative values, which a plain char
    // can hold.
    if (!hyphen && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Shared by the fork and the import tests. Sessions are built through the host's own calls, then
// checked from three sides: the answer, the files under the data directory and the rows read
// through Sql.
class SessionFork : public SessionHostTest {
 protected:
  // Returns only the `session` part of the answer. Forks that are meant to fail go through
  // expect_error or host.call_error instead.
  Json fork(const Json& params) { return host.call("session.fork", params)["session"]; }
  fs::path pasted(const std::string& sid) { return host.data_dir() / "scratch" / sid / "pasted"; }

  // A session with a user message, a tool call and its result, a reply and two compactions.
  std::string seeded() {
    // These settings are given explicitly so that a test can tell that a fork took them over from
    // its source.
    const std::string sid = create({{"title", "Source"}, {"mode", "plan"}, {"thinkingLevel", "high"},
                                    {"modelId", "m"}, {"providerId", "p"}});
    append(sid, fork_message("u1", "user", "run it"));
    Json call = fork_message("t1", "tool", "");
    call["toolCallId"] = "A";
    call["toolName"] = "bash";
    // Starts as true because the fork is expected to turn it to false; a seed of false would hide
    // a plain copy.
    call["toolResult"] = Json{{"details", Json{{"review", Json{{"reversible", true}}}}}};
    append(sid, call);
    Json a1 = fork_message("a1", "assistant", "done");
    a1["status"] = "complete";
    // The two revision fields are here to be dropped: `revisionRootId` names u1, an id that has no
    // meaning among the fork's fresh ids.
    a1["revisionRootId"] = "u1";
    a1["revisionCount"] = 2;
    append(sid, a1);
    // c1 reaches through a1 and keeps from u1, while c2 below reaches through u2. A fork cut at a1
    // can therefore carry c1 but not c2.
    host.call("session.appendCompaction", {{"sessionId", sid}, {"compaction", compaction("c1", "a1", "u1")}});
    append(sid, fork_message("u2", "user", "again"));
    host.call("session.appendCompaction", {{"sessionId", sid}, {"compaction", compaction("c2", "u2", "u2")}});
    return sid;
  }

};

TEST_F(SessionFork, CarriesTheHistoryUnderFreshIds) {
  const std::string sid = seeded();
  Sql sql(host.data_dir());
  // Transcript and index rows are captured before the fork, so that the comparison at the end
  // shows whether the source changed.
  const std::string source_transcript = slurp(host.data_dir() / "sessions" / (sid + ".jsonl"));
  const auto source_rows = sql.rows("SELECT id, seq FROM messages ORDER BY seq");

  Json s = fork({{"sessionId", sid}});
  const std::string id = s["id"];
  EXPECT_TRUE(is_uuid(id));
  EXPECT_EQ(s["title"], "Source (branch)");
  // Four messages are u1, t1, a1 and u2; the two compactions do not count.
  EXPECT_EQ(s["messageCount"], 4);
  EXPECT_EQ(s["mode"], "plan");
  EXPECT_EQ(s["thinkingLevel"], "high");
  EXPECT_EQ(s["modelId"], "m");
  EXPECT_EQ(s["providerId"], "p");
  EXPECT_EQ(s["createdAt"], s["updatedAt"]);
  // The keys must be missing altogether. contains() is also true for a key that holds null, so a
  // null value would fail here.
  for (const char* absent : {"navigationParent", "messageStart", "messageEnd", "hasMoreAfter", "hasMoreBefore"})
    EXPECT_FALSE(s.contains(absent)) << absent;

  const Json& m = s["messages"];
  ASSERT_EQ(m.size(), 4u);
  std::set<std::string> ids;
  for (const auto& x : m) {
    EXPECT_TRUE(is_uuid(x["id"])) << x.dump();
    ids.insert(x["id"]);
  }
  // The set collapses repeated ids, so a size of 4 proves that the four messages got different
  // ones.
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(m[0]["content"], "run it");
  // Kept for the compaction check below, which needs the fresh call id that replaced "A".
  const std::string call_id = m[1]["toolCallId"];
  EXPECT_TRUE(is_uuid(call_id));
  EXPECT_EQ(m[1]["toolResult"]["details"]["review"]["reversible"], false);
  EXPECT_FALSE(m[2].contains("revisionRootId"));
  EXPECT_FALSE(m[2].contains("revisionCount"));
  EXPECT_EQ(m[2]["status"], "complete");

  ASSERT_EQ(s["compactions"].size(), 2u);
  const Json& c1 = s["compactions"][0];
  EXPECT_TRUE(is_uuid(c1["id"]));
  // References inside a compaction follow the messages to their new ids: a1 is at index 2 and u1
  // at index 0.
  EXPECT_EQ(c1["throughMessageId"], m[2]["id"]);
  EXPECT_EQ(c1["firstKeptMessageId"], m[0]["id"]);
  // Both shapes of the tail entry must hold the same fresh id as the tool message; otherwise the
  // compaction would point at a call the fork doesn't have.
  EXPECT_EQ(c1["retainedTail"], Json::array({call_id, Json{{"callId", call_id}}}));
  // The single `compaction` field repeats the newest entry of the list, here the copy of c2.
  EXPECT_EQ(s["compaction"], s["compactions"][1]);

  // What the fork answered is what the host now reads back, and the index follows it.
  Json reread = host.call("session.get", {{"id", id}})["session"];
  EXPECT_EQ(reread["messages"], s["messages"]);
  EXPECT_EQ(reread["compactions"], s["compactions"]);
  // Sequence numbers run from 0 without gaps, and no row keeps a turn of the source.
  EXPECT_EQ(sql.rows("SELECT seq, turn_id FROM messages WHERE session_id = '" + id + "' ORDER BY seq"),
            (std::vector<std::string>{"0|<null>", "1|<null>", "2|<null>", "3|<null>"}));
  // `last_seq` is 4 although the highest row is 3: with numbering from 0 it equals the number of
  // messages.
  EXPECT_EQ(sql.rows("SELECT source, pinned, last_seq, permission_mode FROM sessions WHERE id = '" + id + "'"),
            (std::vector<std::string>{"<null>|0|4|inherit"}));
  // Only u2 contains "again", so the two hits are the source's row and the fork's row. A single
  // hit would mean that the copy was not indexed for search.
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'again'"), 2);

  // The source is untouched, and the copy lives on its own.
  EXPECT_EQ(slurp(host.data_dir() / "sessions" / (sid + ".jsonl")), source_transcript);
  EXPECT_EQ(sql.rows("SELECT id, seq FROM messages WHERE session_id = '" + sid + "' ORDER BY seq"), source_rows);
  EXPECT_EQ(host.call("session.delete", {{"id", sid}}), (Json{{"ok", true}}));
  // Read after the source is deleted, which shows that the fork doesn't depend on the source's
  // transcript or rows.
  EXPECT_EQ(host.call("session.get", {{"id", id}})["session"]["messages"], s["messages"]);
}

TEST_F(SessionFork, ThroughAMessageKeepsThePrefixAndItsCompactions) {
  const std::string sid = seeded();
  // The id is padded with spaces and a newline on purpose; it must be trimmed before it is matched
  // against a1.
  Json s = fork({{"sessionId", sid}, {"throughMessageId", "  a1\n"}});
  ASSERT_EQ(s["messages"].size(), 3u);
  EXPECT_EQ(s["messageCount"], 3);
  EXPECT_EQ(s["messages"][2]["content"], "done");
  ASSERT_EQ(s["compactions"].size(), 1u);  // c2 summarised up to u2, which is not carried
  EXPECT_EQ(s["compactions"][0]["summary"], "summary c1");

  // Cut at u1, before the end of either compaction, so none is carried. Both keys are then left
  // out, not sent as an empty list or null.
  Json first = fork({{"sessionId", sid}, {"throughMessageId", "u1"}});
  EXPECT_EQ(first["messages"].size(), 1u);
  EXPECT_FALSE(first.contains("compactions"));
  EXPECT_FALSE(first.contains("compaction"));

}

TEST_F(SessionFork, TitlesAndParameters) {
  const std::string sid = create({{"title", "Source"}});
  const std::string untitled = create({{"title", ""}});
  // `title` is Json and not a string so that a case can hold a number, or null for "send no title
  // at all".
  struct Case {
    Json title;
    std::string expected;
  };
  // 150 characters, with the y part starting after 140. A cut at 100 leaves only x.
  const std::string long_title = std::string(140, 'x') + std::string(10, 'y');
  // Missing, blank and non-string titles fall back to the source's title plus " (branch)"; others
  // are trimmed and cut to 100. The last case shows that the limit counts characters, not bytes:
  // two accented letters and 99 z make 101 characters, and 98 z remain. In UTF-8 that result is
  // 102 bytes, so a cut at 100 bytes would lose two more z.
  for (const Case& c : std::vector<Case>{{nullptr, "Source (branch)"},
                                         {"   \t", "Source (branch)"},
                                         {5, "Source (branch)"},
                                         {"  Trimmed title  ", "Trimmed title"},
                                         {long_title, std::string(100, 'x')},
                                         {std::string(120, 'e') , std::string(100, 'e')},
                                         {"\u00e9\u00e9" + std::string(99, 'z'), "\u00e9\u00e9" + std::string(98, 'z')}}) {
    Json p = {{"sessionId", sid}};
    // Null stands for an absent parameter, so the key is not added to the request.
    if (!c.title.is_null()) p["title"] = c.title;
    EXPECT_EQ(fork(p)["title"], c.expected) << c.title.dump();
  }
  Json empty = fork({{"sessionId", untitled}});
  EXPECT_EQ(empty["title"], " (branch)");
  // A source without messages can be forked too: the list is present but empty, whereas
  // `compactions` is left out.
  EXPECT_EQ(empty["messages"], Json::array());
  EXPECT_EQ(empty["messageCount"], 0);
  EXPECT_FALSE(empty.contains("compactions"));

  expect_error("session.fork", Json::object(), 1002, "sessionId required", "INVALID_PARAMS");
  expect_error("session.fork", {{"sessionId", 7}}, 1002, "sessionId required", "INVALID_PARAMS");
  expect_error("session.fork", {{"sessionId", "missing"}}, 1007, "session not found", "NOT_FOUND");
  // A through id that matches no message gets the same answer as an unknown session, so a caller
  // can't tell the two apart by the error.
  expect_error("session.fork", {{"sessionId", sid}, {"throughMessageId", "nope"}}, 1007, "session not found",
               "NOT_FOUND");
  // A through id of another type counts as absent.
  EXPECT_EQ(fork({{"sessionId", sid}, {"throughMessageId", 3}})["title"], "Source (branch)");
}

TEST_F(SessionFork, ARunningTurnAllowsForksThroughSettledRepliesOnly) {
  const std::string sid = create({{"title", "Busy"}});
  // The first turn is finished before the second begins. Its messages are therefore old history
  // while the session as a whole is running.
  const std::string old = host.call("session.beginTurn", {{"sessionId", sid}})["turnId"];
  append(sid, fork_message("u1", "user", "q"), {{"turnId", old}});
  Json a1 = fork_message("a1", "assistant", "answer");
  a1["status"] = "complete";
  append(sid, a1, {{"turnId", old}});
  Json bad = fork_message("a2", "assistant", "broken");
  // a2 carries an error and no `status`, which makes it a reply that is not settled even though
  // its turn has ended.
  bad["error"] = Json{{"message", "boom"}};
  append(sid, bad, {{"turnId", old}});
  host.call("session.endTurn", {{"turnId", old}});
  // This turn stays open through the refusals and the allowed fork below, until the endTurn near
  // the end.
  const std::string live = host.call("session.beginTurn", {{"sessionId", sid}})["turnId"];
  append(sid, fork_message("u2", "user", "next"), {{"turnId", live}});

  // Refused while a turn runs: no through id, a blank one that counts as none, the user message u1
  // although its turn is over, the failed reply a2, and u2 from the live turn.
  for (const Json& through : {Json(nullptr), Json("   "), Json("u1"), Json("a2"), Json("u2")}) {
    Json p = {{"sessionId", sid}};
    if (!through.is_null()) p["throughMessageId"] = through;
    expect_error("session.fork", p, 1008, "session is running", "CONFLICT");
  }
  // a1 is an assistant reply with status "complete", so it can be forked through even now. The
  // result holds u1 and a1.
  Json settled = fork({{"sessionId", sid}, {"throughMessageId", "a1"}});
  EXPECT_EQ(settled["messages"].size(), 2u);
  // The fork carries no turn: it can start its own at once.
  EXPECT_EQ(host.call("session.beginTurn", {{"sessionId", settled["id"]}})["turnId"].get<std::string>().size(), 36u);

  host.call("session.endTurn", {{"turnId", live}});
  // With the turn ended the restriction is gone: the full fork has u1, a1, a2 and u2, the failed
  // reply included, and a cut at a user message works.
  EXPECT_EQ(fork({{"sessionId", sid}})["messages"].size(), 4u);
  EXPECT_EQ(fork({{"sessionId", sid}, {"throughMessageId", "u1"}})["messages"].size(), 1u);
}

TEST_F(SessionFork, CarriesReferencedPastedFilesPrivately) {
  const std::string sid = create({{"title", "Files"}});
  // Each file has its own role: shot.png is referenced within the forked part, later.txt only
  // after it, and dot.txt only in forms that don't count as references.
  spit(pasted(sid) / "shot.png", "png bytes");
  spit(pasted(sid) / "later.txt", "later");
  spit(pasted(sid) / "dot.txt", "dot");
  const std::string shot = (pasted(sid) / "shot.png").string();
  // The path appears twice, once bare and once as a link target in parentheses. Both places must
  // be rewritten, while the file is copied once.
  append(sid, fork_message("u1", "user", "look at " + shot + " and [it](" + shot + ")"));
  const std::string dot = (pasted(sid) / "dot.txt").string();
  const std::string not_references = "see " + dot + ". and file://" + dot;
  append(sid, fork_message("u2", "user", not_references));
  Json a1 = fork_message("a1", "assistant", "ok");
  a1["status"] = "complete";
  append(sid, a1);
  append(sid, fork_message("u3", "user", (pasted(sid) / "later.txt").string()));

  // The cut at a1 leaves out u3, the one message that names later.txt.
  Json s = fork({{"sessionId", sid}, {"throughMessageId", "a1"}});
  const std::string id = s["id"];
  const std::string copy = (pasted(id) / "shot.png").string();
  EXPECT_EQ(s["messages"][0]["content"], "look at " + copy + " and [it](" + copy + ")");
  EXPECT_EQ(s["messages"][1]["content"], not_references);
  EXPECT_EQ(names_in(pasted(id)), (std::set<std::string>{"shot.png"}));
  EXPECT_EQ(slurp(copy), "png bytes");
  // The copy is readable and writable by its owner alone, and both directories made for the fork
  // are closed to everyone else.
  EXPECT_EQ(fork_mode_of(copy), 0600u);
  EXPECT_EQ(fork_mode_of(pasted(id)), 0700u);
  EXPECT_EQ(fork_mode_of(host.data_dir() / "scratch" / id), 0700u);
  EXPECT_EQ(host.call("session.get", {{"id", id}})["session"]["messages"][0]["content"], s["messages"][0]["content"]);
  // The files are copied, not moved, so the source keeps all three.
  EXPECT_EQ(names_in(pasted(sid)), (std::set<std::string>{"shot.png", "later.txt", "dot.txt"}));

  // The copies belong to the fork: deleting the source keeps them.
  host.call("session.delete", {{"id", sid}});
  EXPECT_EQ(slurp(copy), "png bytes");
}

TEST_F(SessionFork, AFailedForkLeavesNothingBehind) {
  const std::string sid = create({{"title", "Fails"}});
  spit(pasted(sid) / "a.txt", "alpha");
  // The link's target is an ordinary file in the same directory, yet the fork must still refuse
  // it: the check is on the link itself, not on what it leads to.
  fs::create_symlink(pasted(sid) / "a.txt", pasted(sid) / "link.txt");
  append(sid, fork_message("u1", "user", (pasted(sid) / "a.txt").string()));
  // u2 comes after u1, so the full fork meets a good reference before the bad one, and a cut at u1
  // avoids the link.
  append(sid, fork_message("u2", "user", (pasted(sid) / "link.txt").string()));
  Sql sql(host.data_dir());
  const auto sessions_before = names_in(host.data_dir() / "sessions");
  // The counts are those of the source alone, one session and two messages. A forgotten scratch
  // directory or transcript of the fork would show up as an extra name.
  auto expect_clean = [&](const std::string& why) {
    EXPECT_EQ(sql.count("SELECT COUNT(*) FROM sessions"), 1) << why;
    EXPECT_EQ(sql.count("SELECT COUNT(*) FROM messages"), 2) << why;
    EXPECT_EQ(names_in(host.data_dir() / "sessions"), sessions_before) << why;
    EXPECT_EQ(names_in(host.data_dir() / "scratch"), (std::set<std::string>{sid})) << why;
    EXPECT_EQ(slurp(pasted(sid) / "a.txt"), "alpha") << why;
  };

  // A referenced link fails the fork; a copy made before it goes again.
  expect_error("session.fork", {{"sessionId", sid}}, 1000, "referenced fork input is not a regular file", "INTERNAL");
  expect_clean("link");

  // The transaction fails after the transcript and the copy of a.txt were written: both go
  // again (the link is not carried through u1).
  sql.exec(
      "CREATE TRIGGER refuse_fork BEFORE INSERT ON messages WHEN NEW.session_id <> '" + sid +
      "' BEGIN SELECT RAISE(ABORT, 'index refused'); END;");
  // The trigger refuses rows of other sessions only, so the source's own rows stay valid. The
  // message is searched for the trigger's text and not compared whole.
  Json err = host.call_error("session.fork", {{"sessionId", sid}, {"throughMessageId", "u1"}});
  EXPECT_EQ(err["code"], 1000);
  EXPECT_EQ(err["data"]["errorCode"], "INTERNAL");
  EXPECT_NE(err["message"].get<std::string>().find("index refused"), std::string::npos) << err.dump();
  expect_clean("transaction");
}

// --- Import ---

Json summary(const std::string& id, Json extra = Json::object()) {
  // The padded title and the mode "chat" are deliberate: the import test expects the title stored
  // with its spaces and the mode stored as "plan".
  Json s = {{"id", id},
            {"title", "  Imported  "},
            {"mode", "chat"},
            {"updatedAt", "2025-02-03T04:05:06.789Z"},
            {"createdAt", "2025-02-01T00:00:00.000Z"}};
  // Entries of `extra` win over the defaults above, so a test can replace `createdAt` as well as
  // add new keys.
  for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = it.value();
  return s;
}

TEST_F(SessionFork, ImportIsIdempotentAndKeepsTheSummaryAsSent) {
  TempDir project;
  Sql sql(host.data_dir());
  const std::string id = "import-codex-42";
  const Json messages = Json::array({fork_message("i1", "user", "hello import"), fork_message("i2", "assistant", "hi")});
  // `permissionMode` and `messageCount` carry values the index must not take over: the row below
  // shows "inherit" and a `last_seq` of 2, from the messages really sent, not 99.
  const Json params = {{"session", summary(id, {{"permissionMode", "auto"}, {"messageCount", 99},
                                                {"thinkingLevel", "low"}, {"projectPath", project.path().string()},
                                                {"modelId", "gpt"}})},
                       {"messages", messages}};
  EXPECT_EQ(host.call("session.import", params), (Json{{"imported", true}, {"ok", true}, {"skipped", false}}));
  const fs::path transcript = host.data_dir() / "sessions" / (id + ".jsonl");
  const std::string written = slurp(transcript);
  EXPECT_NE(written.find("2025-02-01T00:00:00.000Z"), std::string::npos);
  // Times are stored as milliseconds since the Unix epoch: 2025-02-01T00:00:00.000Z becomes
  // 1738368000000. The source "codex" comes from the session id, as no field of the summary names
  // it.
  const auto row = sql.rows("SELECT title, mode, thinking_level, permission_mode, source, last_seq, model_id, "
                            "created_at, updated_at, pinned FROM sessions WHERE id = '" + id + "'");
  EXPECT_EQ(row, (std::vector<std::string>{"  Imported  |plan|low|inherit|codex|2|gpt|1738368000000|1738555506789|0"}));
  EXPECT_EQ(sql.rows("SELECT id, seq, turn_id FROM messages ORDER BY seq"),
            (std::vector<std::string>{"i1|0|<null>", "i2|1|<null>"}));
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'hello import'"), 1);
  Json got = host.call("session.get", {{"id", id}})["session"];
  // Unlike a fork, an import keeps the message ids it was given, so the messages read back equal
  // those sent.
  EXPECT_EQ(got["messages"], messages);
  // Compared with the canonical path because the temporary directory may itself be reached through
  // a symlink.
  EXPECT_EQ(got["projectPath"], fs::canonical(project.path()).string());
  const auto project_row = sql.rows("SELECT id, last_opened_at FROM projects");

  // Sent again, even with other content, nothing changes.
  Json changed = params;
  changed["session"]["title"] = "Other";
  changed["messages"] = Json::array({fork_message("z1", "user", "other")});
  // The session id alone decides that this is a repeat. The new title and message are not merged,
  // and the call still answers ok.
  EXPECT_EQ(host.call("session.import", changed), (Json{{"imported", false}, {"ok", true}, {"skipped", true}}));
  EXPECT_EQ(slurp(transcript), written);
  EXPECT_EQ(sql.rows("SELECT title, last_seq FROM sessions WHERE id = '" + id + "'"),
            (std::vector<std::string>{"  Imported  |2"}));
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM messages"), 2);

  // A second session on the same path reuses the project without touching it.
  host.call("session.import", {{"session", summary("import-kivo-word", {{"projectPath", project.path().string()}})},
                               {"messages", Json::array()}});
  EXPECT_EQ(sql.rows("SELECT id, last_opened_at FROM projects"), project_row);
}

TEST_F(SessionFork, ImportDerivesTheSourceAndToleratesOddSummaries) {
  Sql sql(host.data_dir());
  struct Case {
    std::string id;
    std::string source;
  };
  // The source is the known name between "import-" and a further hyphen. "import-claude-code-1"
  // shows that the name may contain a hyphen itself; "import-codex" lacks the part after the name
  // and becomes "external", as does an unknown name. Without the "import-" prefix the source stays
  // null.
  for (const Case& c : std::vector<Case>{{"import-codex-7", "codex"},
                                         {"import-kivo-word", "kivo"},
                                         {"import-claude-code-1", "claude-code"},
                                         {"import-opencode-x", "opencode"},
                                         {"import-codex", "external"},
                                         {"import-other-1", "external"},
                                         {"plain-id", "<null>"}}) {
    EXPECT_EQ(host.call("session.import", {{"session", summary(c.id)}, {"messages", Json::array()}})["imported"], true);
    EXPECT_EQ(sql.rows("SELECT coalesce(source, '<null>') FROM sessions WHERE id = '" + c.id + "'"),
              (std::vector<std::string>{c.source}))
        << c.id;
  }
  // No messages: a header-only transcript and no index rows.
  const std::string header_only = slurp(host.data_dir() / "sessions" / "plain-id.jsonl");
  // One newline means one line, the header.
  EXPECT_EQ(std::count(header_only.begin(), header_only.end(), '\n'), 1);
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM messages"), 0);

  // A time that does not parse: the row takes the current time, the header keeps the text.
  Json odd = summary("odd-times", {{"createdAt", "yesterday"}, {"updatedAt", "later"}, {"projectPath", "   "}});
  EXPECT_EQ(host.call("session.import", {{"session", odd}, {"messages", Json::array()}})["imported"], true);
  EXPECT_NE(slurp(host.data_dir() / "sessions" / "odd-times.jsonl").find("\"yesterday\""), std::string::npos);
  // The exact current time can't be known here, so a lower bound is used; a fallback of 0 would
  // fail it.
  EXPECT_EQ(sql.count("SELECT created_at > 1767225600000 FROM sessions WHERE id = 'odd-times'"), 1);
  EXPECT_EQ(sql.rows("SELECT coalesce(project_id, '<null>') FROM sessions WHERE id = 'odd-times'"),
            (std::vector<std::string>{"<null>"}));
}

TEST_F(SessionFork, ImportRefusalsWriteNothing) {
  Sql sql(host.data_dir());
  // This session and its one message are the 1 and 1 that expect_nothing counts. The message id
  // "taken" is needed again for the clash at the end.
  const std::string other = create();
  append(other, fork_message("taken", "user", "held by another session"));
  const auto sessions_before = names_in(host.data_dir() / "sessions");
  auto expect_nothing = [&](const std::string& why) {
    EXPECT_EQ(sql.count("SELECT COUNT(*) FROM sessions"), 1) << why;
    EXPECT_EQ(sql.count("SELECT COUNT(*) FROM messages"), 1) << why;
    EXPECT_EQ(names_in(host.data_dir() / "sessions"), sessions_before) << why;
  };
  Json delivered = fork_message("d1", "user", "forged");
  // The field claims that the message came from another session. An import has no turn to back
  // that up, so it is refused.
  delivered["sessionMessage"] = Json{{"messageId", "x"}, {"sourceSessionId", other}};
  struct Case {
    Json params;
    int64_t code;
    std::string message;
  };
  // Missing keys, nulls and wrong types give 1002, while well-formed input with a refused value
  // gives 1000. Absent and null differ: no `session` key gives "session required", a null one
  // gives a type error.
  const std::vector<Case> cases = {
      {{{"messages", Json::array()}}, 1002, "session required"},
      {{{"session", nullptr}, {"messages", Json::array()}}, 1002, "invalid type: null, expected struct SessionSummary"},
      {Json::object(), 1002, "session required"},
      {{{"session", summary("x")}}, 1002, "messages required"},
      {{{"session", summary("x")}, {"messages", nullptr}}, 1002, "invalid type: null, expected a sequence"},
      {{{"session", Json::object()}, {"messages", Json::array()}}, 1002, "missing field `id`"},
      {{{"session", summary("x")}, {"messages", "x"}}, 1002, "invalid type: string \"x\", expected a sequence"},
      {{{"session", summary("x")}, {"messages", Json::array({Json{{"id", "m"}}})}}, 1002, "missing field `role`"},
      {{{"session", summary("x", {{"thinkingLevel", "turbo"}})}, {"messages", Json::array()}}, 1000,
       "thinkingLevel must be one of off, none, minimal, low, medium, high, xhigh, max, ultra, omit"},
      {{{"session", summary("../escape")}, {"messages", Json::array()}}, 1000, "invalid session id: \"../escape\""},
      {{{"session", summary("")}, {"messages", Json::array()}}, 1000, "invalid session id: \"\""},
      {{{"session", summary("x")}, {"messages", Json::array({delivered})}}, 1000,
       "PERMISSION_DENIED: session message provenance requires its owning turn"},
  };
  for (const auto& c : cases) {
    Json err = host.call_error("session.import", c.params);
    EXPECT_EQ(err["code"], c.code) << c.params.dump();
    EXPECT_EQ(err["message"], c.message) << c.params.dump();
    EXPECT_EQ(err["data"]["errorCode"], c.code == 1002 ? "INVALID_PARAMS" : "INTERNAL") << c.params.dump();
    // Checked after each case, so a leftover is reported with the parameters that caused it. It
    // also keeps the reused id "x" free for the next case.
    expect_nothing(c.params.dump());
  }

  // Ids the index already holds, in this import or another session: the whole import goes.
  for (const Json& messages : {Json::array({fork_message("dup", "user", "a"), fork_message("dup", "user", "b")}),
                               Json::array({fork_message("fresh", "user", "a"), fork_message("taken", "user", "b")})}) {
    // In the second list "fresh" is acceptable and comes first, so its row must be undone when
    // "taken" clashes. Both lists use the id "clash": if the first attempt left its session
    // behind, the second would be skipped instead of failing.
    Json err = host.call_error("session.import", {{"session", summary("clash")}, {"messages", messages}});
    EXPECT_EQ(err["code"], 1000) << messages.dump();
    expect_nothing(messages.dump());
  }
}

TEST_F(SessionFork, ImportLeavesAnExistingTranscriptAlone) {
  Sql sql(host.data_dir());
  // A transcript on disk with no row in the index. The file alone is enough for the import to
  // count as already done.
  const fs::path orphan = host.data_dir() / "sessions" / "orphan-1.jsonl";
  spit(orphan, "{\"type\":\"session\",\"schema\":1,\"id\":\"orphan-1\",\"createdAt\":\"x\"}\n");
  const std::string bytes = slurp(orphan);
  EXPECT_EQ(host.call("session.import", {{"session", summary("orphan-1")},
                                         {"messages", Json::array({fork_message("o1", "user", "new")})}}),
            (Json{{"imported", false}, {"ok", true}, {"skipped", true}}));
  EXPECT_EQ(slurp(orphan), bytes);
  // Skipping doesn't index the file that was found either: neither the session nor the message o1
  // gets a row.
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM messages"), 0);
}

}  // namespace
}  // namespace kivo::testing
