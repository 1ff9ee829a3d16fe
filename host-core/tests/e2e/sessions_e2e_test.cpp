// The session lifecycle and append methods through the real host: rows and settings,
// listing with derived titles, moves and deletes, and idempotent appends over a real
// transcript and message index.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "db/sqlite.hpp"
#include "host_client.hpp"
#include "session_host_test.hpp"
#include "sql_peek.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// The creation time is the same fixed instant unless a caller passes another, so messages built
// here can't be told apart by time. The windows and positions checked below follow the order of
// the appends.
Json session_message(const std::string& id, const std::string& role, const std::string& content,
             const std::string& created_at = "2026-01-01T00:00:00.000Z") {
  return message_json(id, role, content, created_at);
}

// gtest builds a new fixture object for each test, so every test gets its own projects directory.
// Several tests count whole tables without a WHERE clause, which works only when no rows from
// another test are present.
class Sessions : public SessionHostTest {
 protected:
  TempDir projects;
};

TEST_F(Sessions, CreateAppliesDefaultsAndNormalisesSettings) {
  Json s = host.call("session.create")["session"];
  EXPECT_EQ(s["title"], "New task");
  EXPECT_EQ(s["mode"], "agent");
  EXPECT_EQ(s["thinkingLevel"], "off");
  EXPECT_EQ(s["permissionMode"], "inherit");
  EXPECT_EQ(s["messageCount"], 0);
  EXPECT_TRUE(s["projectPath"].is_null());
  EXPECT_TRUE(s["modelId"].is_null());
  EXPECT_TRUE(s["providerId"].is_null());
  // A new session takes both stamps from one instant, so they match to the millisecond.
  EXPECT_EQ(s["createdAt"], s["updatedAt"]);
  EXPECT_EQ(s["id"].get<std::string>().size(), 36u);
  // Three fraction digits and a closing Z give every stamp the same width. Plain string comparison
  // therefore orders stamps by time, which the updatedAt check after session.configure relies on.
  EXPECT_TRUE(std::regex_match(s["createdAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

  struct ModeCase {
    Json mode;
    std::string stored;
  };
  // Creation is lenient about the mode: "chat" is stored as "plan", and a value it doesn't
  // recognise, such as the capitalised "Plan" or the number 5, falls back to "agent" without an
  // error. session.configure refuses "Agent" instead.
  for (const auto& c : std::vector<ModeCase>{{"chat", "plan"}, {"goal", "goal"}, {"Plan", "agent"},
                                             {"unknown", "agent"}, {5, "agent"}}) {
    EXPECT_EQ(host.call("session.create", {{"mode", c.mode}})["session"]["mode"], c.stored) << c.mode;
  }
  // An empty title is kept as sent and not replaced by the default, a blank path counts as no
  // project, and a null thinking level counts as not given, so it becomes "off".
  s = host.call("session.create", {{"title", ""}, {"projectPath", "   "}, {"thinkingLevel", nullptr},
                                    {"modelId", "m"}, {"providerId", "p"}})["session"];
  EXPECT_EQ(s["title"], "");
  EXPECT_TRUE(s["projectPath"].is_null());
  EXPECT_EQ(s["thinkingLevel"], "off");
  EXPECT_EQ(s["modelId"], "m");
  EXPECT_EQ(s["providerId"], "p");

  // A project path finds or creates the project row of its canonical form, once.
  const fs::path folder = fs::canonical(projects.path());
  // The expected path must be canonical because a temporary directory can lie behind a symbolic
  // link, and the host returns the resolved form.
  Json a = host.call("session.create", {{"projectPath", folder.string()}})["session"];
  // The trailing slash makes a different string for the same folder. Matching on the raw text
  // would add a second project row and the count below would be 2.
  Json b = host.call("session.create", {{"projectPath", folder.string() + "/"}})["session"];
  EXPECT_EQ(a["projectPath"], folder.string());
  EXPECT_EQ(b["projectPath"], folder.string());
  Sql sql(host.data_dir());
  // The count of 1 also shows that the earlier creation with a blank path added no project row.
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM projects"), 1);
}

TEST_F(Sessions, CreateRefusesBadSettingsWithoutWriting) {
  const std::string levels = "thinkingLevel must be one of off, none, minimal, low, medium, high, xhigh, max, ultra, omit";
  struct Case {
    Json params;
    int64_t code;
    std::string message;
    std::string token;
  };
  // Levels match exactly, so "OFF" is refused, and so is an empty string, although null is
  // accepted at creation. A wrong type has its own message, and an unknown parent is reported as
  // not found (1007) and not as a bad parameter (1002).
  const std::vector<Case> cases = {
      {{{"thinkingLevel", "turbo"}}, 1002, levels, "INVALID_PARAMS"},
      {{{"thinkingLevel", "OFF"}}, 1002, levels, "INVALID_PARAMS"},
      {{{"thinkingLevel", ""}}, 1002, levels, "INVALID_PARAMS"},
      {{{"thinkingLevel", 3}}, 1002, "thinkingLevel must be a string", "INVALID_PARAMS"},
      {{{"inheritPermissionFromSessionId", "   "}}, 1002, "inheritPermissionFromSessionId must not be empty",
       "INVALID_PARAMS"},
      {{{"inheritPermissionFromSessionId", 7}}, 1002, "inheritPermissionFromSessionId must be a string",
       "INVALID_PARAMS"},
      {{{"inheritPermissionFromSessionId", "nope"}}, 1007, "parent session not found", "NOT_FOUND"},
  };
  for (const auto& c : cases) expect_error("session.create", c.params, c.code, c.message, c.token);
  Sql sql(host.data_dir());
  // This has to run before the parent is created below, since the count covers every session in
  // the store.
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM sessions"), 0);

  // A parent's stored permission mode is inherited.
  const std::string parent = create();
  host.call("session.configure", {{"id", parent}, {"mode", "agent"}, {"permissionMode", "auto"}});
  // Without the parent the new session would get "inherit", so "auto" can only come from the
  // parent's row.
  EXPECT_EQ(host.call("session.create", {{"inheritPermissionFromSessionId", parent}})["session"]["permissionMode"],
            "auto");
}

TEST_F(Sessions, GetListsAndReadsWindows) {
  EXPECT_EQ(host.call("session.list"), (Json{{"sessions", Json::array()}}));
  // An unknown id is an ordinary answer with a null session; only a missing id parameter is an
  // error.
  EXPECT_EQ(host.call("session.get", {{"id", "missing"}}), (Json{{"session", nullptr}}));
  expect_error("session.get", Json::object(), 1002, "id required", "INVALID_PARAMS");
  const std::string window = "session read window must use non-negative messageBefore and positive messageLimit";
  // Session "x" doesn't exist, yet the window error comes back and not a null session, so the
  // window is checked before the lookup. An anchor needs a limit beside it and can't be combined
  // with messageBefore.
  for (const Json& p : {Json{{"id", "x"}, {"messageAround", "m1"}}, Json{{"id", "x"}, {"messageBefore", -1}},
                        Json{{"id", "x"}, {"messageLimit", 0}},
                        Json{{"id", "x"}, {"messageAround", "m1"}, {"messageLimit", 4}, {"messageBefore", 2}}}) {
    expect_error("session.get", p, 1002, window, "INVALID_PARAMS");
  }
  // Zero is refused here, while DisplayFormAndNavigationParent sends -5 and gets the whole text
  // back.
  expect_error("session.get", {{"id", "x"}, {"contentLimit", 0}}, 1002, "session contentLimit must be positive",
               "INVALID_PARAMS");

  const std::string a = create({{"title", "first"}});
  const std::string b = create({{"title", "second"}});
  // Message ids carry their position, m0 to m9, which lets the window loop work out the expected
  // first id from the start index.
  for (int i = 0; i < 10; ++i) append(b, session_message("m" + std::to_string(i), "user", "text " + std::to_string(i)));
  Json list = host.call("session.list")["sessions"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], b);  // updated by its appends
  EXPECT_EQ(list[1]["id"], a);
  EXPECT_EQ(list[0]["messageCount"], 10);

  Json full = host.call("session.get", {{"id", b}})["session"];
  EXPECT_EQ(full["messages"].size(), 10u);
  EXPECT_EQ(full["messages"][3]["content"], "text 3");
  // The window fields belong to windowed reads; a plain read returns every message and leaves them
  // out.
  EXPECT_FALSE(full.contains("messageStart"));
  EXPECT_FALSE(full.contains("compactions"));

  struct WindowCase {
    Json params;
    int64_t start, end;
    bool more_before, more_after;
  };
  // Ranges are half open over ten messages. Limit 4 alone gives the tail, 6 to 10; before 5 ends
  // at 5 and starts at 1; before 50 is clamped to 10; 3.5 is treated as absent. Around an anchor,
  // (limit - 1) / 2 messages come before it: for m7 with limit 4 that is 1, giving 6 to 10, and
  // with limit 5 it is 2, giving 5 to 10. At m0 the slot before the start is lost and not moved to
  // the end, so only 0 to 3 comes back.
  const std::vector<WindowCase> windows = {
      {{{"messageLimit", 4}}, 6, 10, true, false},
      {{{"messageLimit", 4}, {"messageBefore", 5}}, 1, 5, true, true},
      {{{"messageLimit", 4}, {"messageBefore", 0}}, 0, 0, false, true},
      {{{"messageLimit", 4}, {"messageBefore", 50}}, 6, 10, true, false},
      {{{"messageLimit", 4}, {"messageAround", "m7"}}, 6, 10, true, false},
      {{{"messageLimit", 5}, {"messageAround", "m7"}}, 5, 10, true, false},
      {{{"messageLimit", 4}, {"messageAround", "m0"}}, 0, 3, false, true},
      {{{"messageLimit", 4}, {"messageBefore", 3.5}}, 6, 10, true, false},
  };
  // Each case is taken by value because the session id is added to its parameters, and the table
  // itself is const.
  for (auto c : windows) {
    c.params["id"] = b;
    Json d = host.call("session.get", c.params)["session"];
    EXPECT_EQ(d["messageStart"], c.start) << c.params.dump();
    EXPECT_EQ(d["messageEnd"], c.end) << c.params.dump();
    EXPECT_EQ(d["hasMoreBefore"], c.more_before) << c.params.dump();
    EXPECT_EQ(d["hasMoreAfter"], c.more_after) << c.params.dump();
    ASSERT_EQ(d["messages"].size(), static_cast<size_t>(c.end - c.start)) << c.params.dump();
    // The case with messageBefore 0 returns an empty window, which has no first message to look
    // at.
    if (c.end > c.start) { EXPECT_EQ(d["messages"][0]["id"], "m" + std::to_string(c.start)); }
  }
  // An anchor that isn't in the session gives a null session, even though session b itself exists.
  EXPECT_EQ(host.call("session.get", {{"id", b}, {"messageLimit", 4}, {"messageAround", "zz"}}),
            (Json{{"session", nullptr}}));

  // A trashed session reads as absent and is not listed.
  Sql sql(host.data_dir());
  // The mark is written straight to the row, so what follows depends only on deleted_at. Reading
  // and listing honour it, but session.rename still finds the row and answers ok.
  sql.exec("UPDATE sessions SET deleted_at = 5 WHERE id = '" + a + "'");
  EXPECT_EQ(host.call("session.get", {{"id", a}}), (Json{{"session", nullptr}}));
  EXPECT_EQ(host.call("session.list")["sessions"].size(), 1u);
  EXPECT_EQ(host.call("session.rename", {{"id", a}, {"title", "still renamed"}}), (Json{{"ok", true}}));
}

TEST_F(Sessions, ListingDerivesPlaceholderTitlesFromTheFirstUserMessage) {
  Sql sql(host.data_dir());
  const std::string sixty(60, 'x');
  struct Case {
    std::string title, first_user, listed;
  };
  // A placeholder is recognised after trimming, and runs of white space in the message collapse to
  // one space. Sixty characters are cut to 48 plus an ellipsis, while exactly 48 stay as they are.
  // "New Task" with a capital T is not a placeholder and is kept.
  const std::vector<Case> cases = {
      {"  New chat ", "hello\n    world", "hello world"},
      {"", sixty, std::string(48, 'x') + "\u2026"},
      {"新建任务", std::string(48, 'y'), std::string(48, 'y')},
      {"New Task", "not a placeholder", "New Task"},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    const std::string id = create({{"title", c.title}});
    // The assistant's message goes in first, so taking the first message of any role would give
    // the wrong title. Building message ids from the session id keeps them distinct across the
    // sessions.
    append(id, session_message(id + "-a", "assistant", "assistant speaks first"));
    append(id, session_message(id + "-u", "user", c.first_user));
    ids.push_back(id);
  }
  // This session has no user message, so there is nothing to derive a title from.
  const std::string untouched = create({{"title", "New task"}});
  Json list = host.call("session.list")["sessions"];
  std::map<std::string, std::string> titles;
  for (const auto& s : list) titles[s["id"].get<std::string>()] = s["title"].get<std::string>();
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(titles[ids[i]], cases[i].listed) << cases[i].title;
  EXPECT_EQ(titles[untouched], "New task");
  // The derived title was stored.
  EXPECT_EQ(sql.texts("SELECT title FROM sessions WHERE id = '" + ids[0] + "'"),
            std::vector<std::string>{"hello world"});
}

TEST_F(Sessions, RenameAndConfigureFollowTheirOwnErrorRules) {
  const std::string id = create({{"modelId", "m1"}, {"providerId", "p1"}});
  const std::string eighty(80, 'z');
  std::string threebyte;
  // Eighty characters of three bytes each make 240 bytes. That this title is accepted below, and
  // one more character refused, shows the limit of 80 counts characters and not bytes.
  for (int i = 0; i < 80; ++i) threebyte += "\u4e2d";
  // The sent title is 83 characters long with its two spaces and newline. It passes because
  // trimming comes before the length check.
  EXPECT_EQ(host.call("session.rename", {{"id", id}, {"title", "  " + eighty + "\n"}}), (Json{{"ok", true}}));
  EXPECT_EQ(host.call("session.get", {{"id", id}})["session"]["title"], eighty);
  EXPECT_EQ(host.call("session.rename", {{"id", id}, {"title", threebyte}}), (Json{{"ok", true}}));
  // An unknown id gives ok false here, while session.configure reports the same situation as error
  // 1007.
  EXPECT_EQ(host.call("session.rename", {{"id", "none"}, {"title", "x"}}), (Json{{"ok", false}}));
  expect_error("session.rename", {{"id", id}, {"title", "   "}}, 1002, "session title must not be empty",
               "INVALID_PARAMS");
  expect_error("session.rename", {{"id", id}, {"title", threebyte + "\u4e2d"}}, 1002,
               "session title must be at most 80 characters", "INVALID_PARAMS");
  expect_error("session.rename", {{"id", id}}, 1002, "title required", "INVALID_PARAMS");

  Json before = host.call("session.get", {{"id", id}})["session"];
  // Only the mode is sent, so the model, provider and thinking level must keep their stored
  // values.
  Json s = host.call("session.configure", {{"id", id}, {"mode", "goal"}})["session"];
  EXPECT_EQ(s["mode"], "goal");
  EXPECT_EQ(s["modelId"], "m1");
  EXPECT_EQ(s["providerId"], "p1");
  EXPECT_EQ(s["thinkingLevel"], "off");
  // Equality is allowed because both writes can fall within the same millisecond.
  EXPECT_GE(s["updatedAt"].get<std::string>(), before["updatedAt"].get<std::string>());
  s = host.call("session.configure", {{"id", id}, {"mode", "chat"}, {"thinkingLevel", "high"}, {"modelId", "m2"},
                                      {"permissionMode", "accept-edits"}})["session"];
  EXPECT_EQ(s["mode"], "plan");
  EXPECT_EQ(s["thinkingLevel"], "high");
  EXPECT_EQ(s["modelId"], "m2");
  EXPECT_EQ(s["permissionMode"], "accept-edits");

  struct Case {
    Json params;
    int64_t code;
    std::string message;
    std::string token;
  };
  // The second and third cases pair a valid mode with one bad setting. If the mode were written
  // before the rest was checked, the final read would show "agent" and not "plan".
  const std::vector<Case> cases = {
      {{{"id", id}, {"mode", "Agent"}}, 1002, "mode must be plan or agent", "INVALID_PARAMS"},
      {{{"id", id}, {"mode", "agent"}, {"permissionMode", "Auto"}}, 1002,
       "permissionMode must be one of inherit, ask, accept-edits, auto", "INVALID_PARAMS"},
      {{{"id", id}, {"mode", "agent"}, {"thinkingLevel", "huge"}}, 1002,
       "thinkingLevel must be one of off, none, minimal, low, medium, high, xhigh, max, ultra, omit",
       "INVALID_PARAMS"},
      {{{"id", "none"}, {"mode", "agent"}}, 1007, "session not found", "NOT_FOUND"},
      {{{"mode", "agent"}}, 1002, "id required", "INVALID_PARAMS"},
  };
  for (const auto& c : cases) expect_error("session.configure", c.params, c.code, c.message, c.token);
  EXPECT_EQ(host.call("session.get", {{"id", id}})["session"]["mode"], "plan");
}

TEST_F(Sessions, MoveProjectAndDelete) {
  const std::string id = create();
  append(id, session_message("m1", "user", "hi"));
  expect_error("session.moveProject", {{"sessionId", id}, {"projectPath", "  "}}, 1002, "projectPath required",
               "INVALID_PARAMS");
  expect_error("session.moveProject", {{"sessionId", " "}, {"projectPath", "/tmp"}}, 1002, "sessionId required",
               "INVALID_PARAMS");
  // The folder exists, so the refusal can only be about the session.
  expect_error("session.moveProject", {{"sessionId", "none"}, {"projectPath", projects.path().string()}}, 1007,
               "session not found", "NOT_FOUND");

  const fs::path folder = fs::canonical(projects.path());
  Sql sql(host.data_dir());
  // The running turn is inserted directly, which makes the session busy without a real agent run.
  sql.exec("INSERT INTO turns (id, session_id, status, started_at) VALUES ('t1', '" + id + "', 'running', 1)");
  expect_error("session.moveProject", {{"sessionId", id}, {"projectPath", folder.string()}}, 1008,
               "session is running", "CONFLICT");
  // The refused move left no project row behind for the folder it named.
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM projects"), 0);
  sql.exec("UPDATE turns SET status = 'completed'");
  // The id is sent with a space on each side and still finds the session, so it is trimmed before
  // the lookup.
  Json moved = host.call("session.moveProject", {{"sessionId", " " + id + " "}, {"projectPath", folder.string()}});
  EXPECT_EQ(moved["session"]["projectPath"], folder.string());

  const fs::path transcript = host.data_dir() / "sessions" / (id + ".jsonl");
  // The file must be there first, or its absence after the deletion would prove nothing.
  ASSERT_TRUE(fs::exists(transcript));
  EXPECT_EQ(host.call("session.delete", {{"id", id}}), (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(transcript));
  // Deleting the session takes its message and turn rows with it. The test has a single session,
  // so both tables must end up empty.
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM turns"), 0);
  // Deleting again is no error; ok false says that there was nothing to delete.
  EXPECT_EQ(host.call("session.delete", {{"id", id}}), (Json{{"ok", false}}));
  EXPECT_EQ(host.call("session.get", {{"id", id}}), (Json{{"session", nullptr}}));
}

TEST_F(Sessions, ConfigureIsGatedWhileTheSessionIsBusy) {
  const std::string id = create({{"modelId", "m1"}});
  host.call("session.configure", {{"id", id}, {"mode", "plan"}});
  Sql sql(host.data_dir());
  // The expiry is pasted into the SQL without quotes, so a caller can pass a number or the word
  // NULL. The request id doubles as the tool call id, which keeps the rows distinct.
  auto approval = [&](const std::string& req, const std::string& expires) {
    sql.exec("INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, status, created_at, "
             "updated_at, expires_at) VALUES ('" + req + "', '" + id + "', 't', '" + req + "', '{}', 'pending', 1, 1, " +
             expires + ")");
  };
  const std::string blocked = "PLAN_CONFIGURATION_BLOCKED";
  // An overdue approval is expired by the gate's sweep and no longer blocks.
  approval("r-old", "1");
  EXPECT_EQ(host.call("session.configure", {{"id", id}, {"mode", "agent"}})["session"]["mode"], "agent");
  EXPECT_EQ(sql.texts("SELECT status FROM plan_approvals"), std::vector<std::string>{"expired"});
  // The sweep leaves one audit entry for the approval it expired.
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM audit_log WHERE kind = 'plan_approval_expired'"), 1);

  sql.exec("INSERT INTO turns (id, session_id, status, started_at) VALUES ('t1', '" + id + "', 'running', 1)");
  // The stored settings are now agent, m1 and off. Each request differs from them in just one
  // value, so each of the three settings is shown to be gated by itself.
  for (const Json& p : {Json{{"id", id}, {"mode", "plan"}}, Json{{"id", id}, {"mode", "agent"}, {"modelId", "m2"}},
                        Json{{"id", id}, {"mode", "agent"}, {"thinkingLevel", "max"}}}) {
    expect_error("session.configure", p, 1015, blocked, blocked);
  }
  // Settings equal to the stored ones pass while busy.
  EXPECT_EQ(host.call("session.configure", {{"id", id}, {"mode", "agent"}, {"modelId", "m1"}, {"thinkingLevel", "off"}})
                ["session"]["modelId"],
            "m1");
  // With the turn completed, the pending approval added next is the only thing left that can
  // block.
  sql.exec("UPDATE turns SET status = 'completed'");
  // An approval without an expiry can't become overdue, so the sweep leaves it pending and the
  // gate stays shut.
  approval("r-open", "NULL");
  expect_error("session.configure", {{"id", id}, {"mode", "goal"}}, 1015, blocked, blocked);
  EXPECT_EQ(host.call("session.get", {{"id", id}})["session"]["mode"], "agent");
}

TEST_F(Sessions, DisplayFormAndNavigationParent) {
  const std::string id = create();
  const std::string long_text(300, 'q');
  append(id, session_message("u1", "user", long_text));
  // The tool message carries call id c1. A message whose parentToolCallId is c1 gets this one as
  // its navigation parent.
  Json tool = session_message("t1", "tool", "");
  tool["toolName"] = "bash";
  tool["toolCallId"] = "c1";
  append(id, tool);
  Json child = session_message("a1", "assistant", long_text);
  child["parentToolCallId"] = "c1";
  append(id, child);
  // No message has the call id c-none, so the parent lookup for this one finds nothing.
  Json orphan = session_message("a2", "assistant", "no parent");
  orphan["parentToolCallId"] = "c-none";
  append(id, orphan);

  // The anchor a1 is at position 2, and a limit of 10 reaches past both ends, so all four messages
  // come back.
  Json d = host.call("session.get", {{"id", id}, {"messageLimit", 10}, {"messageAround", "a1"}, {"contentLimit", 5}})
               ["session"];
  ASSERT_EQ(d["messages"].size(), 4u);
  EXPECT_LT(d["messages"][0]["content"].get<std::string>().size(), long_text.size());  // shortened
  EXPECT_EQ(d["messages"][2]["content"], long_text);                                    // the anchor is whole
  ASSERT_TRUE(d.contains("navigationParent"));
  EXPECT_EQ(d["navigationParent"]["id"], "t1");
  d = host.call("session.get", {{"id", id}, {"messageLimit", 10}, {"messageAround", "a2"}})["session"];
  // When no parent is found the member is left out altogether and not sent as null.
  EXPECT_FALSE(d.contains("navigationParent"));
  // A negative limit is accepted and shortens nothing, unlike zero, which is refused.
  d = host.call("session.get", {{"id", id}, {"contentLimit", -5}})["session"];
  EXPECT_EQ(d["messages"][0]["content"], long_text);
}

}  // namespace
}  // namespace kivo::testing
