// tools.execute through the real host, with the test acting as the interface: it answers
// "permissions.request" with permissions.resolve and "plugins.execute" with
// plugins.resolveExecution. Covers prompts and decisions, grants, plan-mode blocks, the Bash
// shell checks, aborts and tombstones, plugin tools, admission under load, deleted sessions
// and shutdown, with the audit rows each call leaves.
//
// Built-in tools that are not registered yet are answered TOOL_NOT_FOUND after the permission
// stage; the tests below that depend on a real tool say so where they assert it. The file
// tools themselves are tested through the host in file_tools_e2e_test.cpp.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include "host_client.hpp"
#include "sql_peek.hpp"
#include "test_files.hpp"
#include "tool_host.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// Collects only the names of the fields into a sorted set, so a comparison ignores field order and
// fails on a missing field as well as on an extra one.
std::set<std::string> keys_of(const Json& object) {
  std::set<std::string> out;
  for (const auto& [k, v] : object.items()) out.insert(k);
  return out;
}

// A refusal of permission or an abort: the tool never ran.
bool refused(const Json& r) { return r.value("denied", false) || r.value("errorCode", "") == "TOOL_ABORTED"; }

// GoogleTest builds a new fixture object for each TEST_F, so each of those tests has its own
// ToolHost and its prompt counts, grants and settings do not carry over. The tests that need
// special start options, or no fixture, use plain TEST and make a ToolHost themselves.
class ToolPipeline : public ::testing::Test {
 protected:
  ToolHost t;
  // A reference into t, so it must stay declared after it: members are initialised in declaration
  // order.
  HostProcess& host = t.host;
};

// Follows one prompted call from request to audit row: the notification, the pending list, the
// answer, the file on disk, the artifact and the row.
TEST_F(ToolPipeline, PromptedWriteAllowedOnce) {
  const std::string sid = t.session("ask");
  const Json p = t.params(sid, "Write", {{"path", "notes.txt"}, {"content", "hello"}});
  // The call is started here and finished further down because its result cannot come before the
  // prompt is answered. Waiting for the result at this point would block until the prompt runs
  // out.
  const int64_t id = t.start(p);

  Json req = host.wait_notification("permissions.request")["params"];
  // The exact field set for a tool other than Bash. A Bash prompt also carries commandShellId,
  // which is why that name must be absent here.
  EXPECT_EQ(keys_of(req), (std::set<std::string>{"requestId", "sessionId", "toolCallId", "toolName", "risk",
                                                  "argsPreview", "reason", "timeoutMs"}));
  EXPECT_EQ(req["sessionId"], sid);
  EXPECT_EQ(req["toolCallId"], p["toolCallId"]);
  EXPECT_EQ(req["toolName"], "Write");
  EXPECT_EQ(req["risk"], "high");
  EXPECT_EQ(req["argsPreview"], p["args"]);
  EXPECT_EQ(req["reason"], "Modifies files in your workspace");
  EXPECT_EQ(req["timeoutMs"], 120000);

  Json listed = t.pending(sid);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["requestId"], req["requestId"]);
  EXPECT_TRUE(listed[0]["createdAt"].get<std::string>().ends_with("Z"));
  EXPECT_TRUE(listed[0]["expiresAt"].is_string());
  // The prompt lives 120000 ms. The lower bound lets up to 20 seconds pass between the prompt and
  // this listing, and the upper bound is inclusive because less than a millisecond may have
  // passed.
  EXPECT_GT(listed[0]["remainingMs"].get<int64_t>(), 100000);
  EXPECT_LE(listed[0]["remainingMs"].get<int64_t>(), 120000);
  // The session filter gives an empty list for a session the host does not know, not an error.
  // Without a filter the prompts of every session are listed.
  EXPECT_EQ(t.pending(std::string("another-session")), Json::array());
  EXPECT_EQ(t.pending().size(), 1u);

  t.resolve(req["requestId"], "allow-once");
  // The first answer uses up the request, so a second answer with the same id is an error, even
  // when it repeats the same decision.
  Json again = host.call_error("permissions.resolve", {{"requestId", req["requestId"]}, {"decision", "allow-once"}});
  EXPECT_EQ(again, (Json{{"code", 1007}, {"message", "NOT_FOUND"}, {"data", {{"errorCode", "NOT_FOUND"}}}}));

  Json r = t.finish(id);
  EXPECT_EQ(r["toolCallId"], p["toolCallId"]);
  EXPECT_FALSE(refused(r));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["content"]["path"], "notes.txt");
  // Five bytes is the length of "hello".
  EXPECT_EQ(r["content"]["bytes"], 5);
  EXPECT_EQ(slurp(t.project() / "notes.txt"), "hello");
  EXPECT_EQ(t.pending(), Json::array());
  Json artifacts = host.call("artifacts.list", {{"sessionId", sid}})["artifacts"];
  ASSERT_EQ(artifacts.size(), 1u) << artifacts.dump();
  EXPECT_EQ(artifacts[0]["op"], "write");
  // Only the last path component is compared, so the check does not depend on the form in which
  // the folder part is stored.
  EXPECT_EQ(fs::path(artifacts[0]["path"].get<std::string>()).filename(), "notes.txt");

  auto rows = t.audit(p["toolCallId"]);
  // An allowed call leaves a single row. The permission stage adds no row of its own; its outcome
  // is folded into the prompted and permissionWaitMs fields of this one.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, "tool_execute");
  const Json& a = rows[0].second;
  EXPECT_EQ(keys_of(a), (std::set<std::string>{"toolName", "toolCallId", "externalPathPermission", "ok", "durationMs",
                                                "errorCode", "prompted", "permissionWaitMs", "overheadMs", "totalMs"}));
  EXPECT_EQ(a["prompted"], true);
  EXPECT_EQ(a["ok"], true);
  // On success errorCode is present and null, not left out; the key check above depends on that.
  EXPECT_EQ(a["errorCode"], nullptr);
  EXPECT_EQ(a["externalPathPermission"], false);
  // The time spent waiting for the user is part of the total, so it can equal the total but not
  // exceed it.
  EXPECT_LE(a["permissionWaitMs"].get<int64_t>(), a["totalMs"].get<int64_t>());
}

// Anything but an exact, known decision word counts as a refusal, so a misspelt answer can never
// let a tool run.
TEST_F(ToolPipeline, DeniedAndUnknownDecisionsDeny) {
  const std::string sid = t.session("ask");
  // One real "deny", then near misses: an underscore for the hyphen, wrong capitals, null and a
  // number. Each needs a call and a prompt of its own, because an answer uses up its request.
  for (const Json& decision : {Json("deny"), Json("allow_once"), Json("Allow-Once"), Json(nullptr), Json(1)}) {
    const Json p = t.params(sid, "Edit", {{"path", "a.txt"}, {"tag", "0000"}, {"ops", "REM"}});
    const int64_t id = t.start(p);
    Json req = host.wait_notification("permissions.request")["params"];
    t.resolve(req["requestId"], decision);
    Json r = t.finish(id);
    // The whole result is compared, so extra fields fail too. durationMs can be given as a fixed 0
    // because the tool never started.
    EXPECT_EQ(r, (Json{{"toolCallId", p["toolCallId"]},
                       {"ok", false},
                       {"isError", true},
                       {"denied", true},
                       {"durationMs", 0},
                       {"errorCode", "TOOL_DENIED"},
                       {"content", {{"error", "permission denied"}, {"code", "TOOL_DENIED"}}}}))
        << decision.dump();
    auto rows = t.audit(p["toolCallId"]);
    ASSERT_EQ(rows.size(), 1u) << decision.dump();
    EXPECT_EQ(rows[0].first, "tool_denied");
    EXPECT_EQ(rows[0].second["prompted"], true);
    EXPECT_EQ(rows[0].second["mode"], "agent");
    // Compared with the row of an executed call, a refusal adds mode and has no ok, errorCode,
    // durationMs or overheadMs. Code that reads the audit must tell the two apart by the row's
    // type.
    EXPECT_EQ(keys_of(rows[0].second), (std::set<std::string>{"toolName", "toolCallId", "mode",
                                                                "externalPathPermission", "prompted",
                                                                "permissionWaitMs", "totalMs"}));
  }
}

// A grant belongs to one session and one tool name. The test gives one, uses it, checks that a
// second session does not share it, then clears it and sees the prompt return.
TEST_F(ToolPipeline, SessionGrantsListedUsedAndCleared) {
  const std::string sid = t.session("ask");
  const std::string other = t.session("ask");
  EXPECT_EQ(host.call("permissions.listSessionGrants", {{"sessionId", sid}}), (Json{{"grants", Json::array()}}));
  // Leaving out the session id is accepted and gives an empty list here, not a parameter error.
  EXPECT_EQ(host.call("permissions.listSessionGrants"), (Json{{"grants", Json::array()}}));

  const int64_t first = t.start(t.params(sid, "Write", {{"path", "a"}, {"content", ""}}));
  t.resolve(host.wait_notification("permissions.request")["params"]["requestId"], "allow-session");
  t.finish(first);
  // The grant stores the tool name alone, without the path that was being written when the user
  // allowed it.
  EXPECT_EQ(host.call("permissions.listSessionGrants", {{"sessionId", sid}}), (Json{{"grants", {"Write"}}}));

  // Granted: no prompt this time. Notifications come before their response.
  const size_t prompts = t.count("permissions.request");
  // A different path from the first call, which the grant still covers because it is held by tool
  // name.
  const Json second = t.params(sid, "Write", {{"path", "b"}, {"content", ""}});
  Json r = t.execute(second);
  EXPECT_EQ(t.count("permissions.request"), prompts);
  EXPECT_FALSE(refused(r));
  // The row shows that the user was not asked for this call, although permission for it came from
  // an earlier answer.
  EXPECT_EQ(t.audit(second["toolCallId"])[0].second["prompted"], false);

  // Another session is not granted.
  const int64_t elsewhere = t.start(t.params(other, "Write", {{"path", "c"}, {"content", ""}}));
  Json req = host.wait_notification("permissions.request")["params"];
  EXPECT_EQ(req["sessionId"], other);
  t.resolve(req["requestId"], "deny");
  EXPECT_EQ(t.finish(elsewhere)["errorCode"], "TOOL_DENIED");

  EXPECT_EQ(host.call("permissions.clearSessionGrants", {{"sessionId", sid}}), (Json{{"ok", true}}));
  EXPECT_EQ(host.call("permissions.listSessionGrants", {{"sessionId", sid}}), (Json{{"grants", Json::array()}}));
  // The wait for a new notification is the real check: had the grant survived the clearing, no
  // prompt would come and the wait would fail.
  const int64_t third = t.start(t.params(sid, "Write", {{"path", "d"}, {"content", ""}}));
  t.resolve(host.wait_notification("permissions.request")["params"]["requestId"], "deny");
  EXPECT_EQ(t.finish(third)["errorCode"], "TOOL_DENIED");
}

// Permission mode "auto" would let these calls run without asking, so each refusal below can only
// come from plan mode.
TEST_F(ToolPipeline, PlanModeBlocksByStoredMode) {
  const std::string sid = t.session("inherit", "plan");  // no defaultPermissionMode: "auto"
  struct Case {
    std::string tool;
    std::string code;
  };
  // Write, Edit and names that begin with "plugin_" have codes of their own. A name that begins
  // with "mcp_" gets the general code, although such a tool is dispatched through plugins.execute
  // like a plugin tool when it is allowed.
  const Case cases[] = {{"Write", "WRITE_DISABLED_IN_PLAN"},
                        {"Edit", "EDIT_DISABLED_IN_PLAN"},
                        {"plugin_deploy", "PLUGIN_DISABLED_IN_PLAN"},
                        {"mcp_files_write", "TOOL_DISABLED_IN_PLAN"},
                        {"GenerateImages", "TOOL_DISABLED_IN_PLAN"}};
  for (const auto& c : cases) {
    // The request's own mode says "agent"; the stored "plan" decides.
    const Json p = t.params(sid, c.tool, {{"path", "x"}}, {{"mode", "agent"}});
    Json r = t.execute(p);
    EXPECT_EQ(r["errorCode"], c.code) << c.tool;
    EXPECT_EQ(r["denied"], true) << c.tool;
    EXPECT_EQ(r["content"], (Json{{"error", "permission denied"}, {"code", c.code}})) << c.tool;
    auto rows = t.audit(p["toolCallId"]);
    ASSERT_EQ(rows.size(), 1u) << c.tool;
    EXPECT_EQ(rows[0].first, "tool_denied");
    EXPECT_EQ(rows[0].second["prompted"], false);
    // The row records the mode that decided, "plan", and not the "agent" sent in the request.
    EXPECT_EQ(rows[0].second["mode"], "plan");
  }
  // Counted over all the cases at once: plan mode refuses before the permission stage could ask
  // anyone.
  EXPECT_EQ(t.count("permissions.request"), 0u);

  // Read and Bash pass the gate; a plugin tool passes it with plan-safe actions.
  EXPECT_FALSE(refused(t.execute(t.params(sid, "Bash", {{"command", "true"}}))));
  // Only the absence of a refusal is checked. The file "x" was never written, so the read may fail
  // for that reason, which has nothing to do with the gate.
  EXPECT_FALSE(refused(t.execute(t.params(sid, "Read", {{"path", "x"}}))));
  // The difference from plugin_deploy above is the planSafeActions list: without it the call is
  // blocked, with it the call is dispatched and the list travels on to the interface.
  const int64_t plugin = t.start(t.params(sid, "plugin_preview", Json::object(), {{"planSafeActions", {"preview"}}}));
  Json exec = host.wait_notification("plugins.execute")["params"];
  EXPECT_EQ(exec["mode"], "plan");
  EXPECT_EQ(exec["planSafeActions"], Json::array({"preview"}));
  host.call("plugins.resolveExecution", {{"executionId", exec["executionId"]}, {"ok", true}, {"content", "done"}});
  EXPECT_EQ(t.finish(plugin)["ok"], true);
}

// The session is in "ask" mode, where Bash normally prompts. A result without any prompt therefore
// shows that the shell is compared first, and the user is not asked about a command that could not
// run as expected.
TEST_F(ToolPipeline, BashShellChecksComeBeforeAnyPrompt) {
  const std::string sid = t.session("ask");
  struct Case {
    Json expected_id;  // null: left out
    Json dialect;
    std::string message;
    bool changed_content;  // the shell-changed content with its extra keys
  };
  // The effective shell is "bash" with dialect "posix", and both parts must match exactly. In the
  // second and fourth rows the id is right and only the dialect is missing or wrong, so the
  // message names the same shell on both sides. The third row shows that capitals count.
  const Case cases[] = {
      {nullptr, "posix", "expectedCommandShellId is required for Bash execution", false},
      {"bash", nullptr, "command shell changed: expected 'bash', current effective shell is 'bash'", true},
      {"Bash", "posix", "command shell changed: expected 'Bash', current effective shell is 'bash'", true},
      {"bash", "powershell", "command shell changed: expected 'bash', current effective shell is 'bash'", true},
      {"windows-pwsh", "powershell",
       "command shell changed: expected 'windows-pwsh', current effective shell is 'bash'", true},
  };
  for (const auto& c : cases) {
    const Json p = t.params(sid, "Bash", {{"command", "true"}},
                            {{"expectedCommandShellId", c.expected_id}, {"expectedCommandShellDialect", c.dialect}});
    Json r = t.execute(p);
    EXPECT_EQ(r["errorCode"], "COMMAND_SHELL_CHANGED") << c.message;
    EXPECT_EQ(r["commandShellId"], "bash");
    EXPECT_EQ(r["isError"], true);
    // The field is absent here, not false: this is neither a refusal by the user nor an abort.
    EXPECT_FALSE(r.contains("denied"));
    Json want{{"error", c.message}, {"code", "COMMAND_SHELL_CHANGED"}, {"commandShellId", "bash"}};
    // The extra keys repeat what was expected beside what is in effect. For the last row, want
    // ends up with expectedCommandShellId "windows-pwsh", commandShellDialect "posix" and
    // expectedCommandShellDialect "powershell". In the second row the last of these is left out
    // because no dialect was given.
    if (c.changed_content) {
      want["expectedCommandShellId"] = c.expected_id;
      want["commandShellDialect"] = "posix";
      if (!c.dialect.is_null()) want["expectedCommandShellDialect"] = c.dialect;
    }
    EXPECT_EQ(r["content"], want);
    // A call stopped by the shell check leaves no audit row at all, unlike a refusal by plan mode
    // or by the user.
    EXPECT_TRUE(t.audit(p["toolCallId"]).empty());
  }
  EXPECT_EQ(t.count("permissions.request"), 0u);

  // Confirms the values that the table above takes for granted: the host really runs with "bash"
  // and "posix", and did not arrive there by falling back.
  Json shells = host.call("commandShells.list");
  EXPECT_EQ(shells["configuredId"], "bash");
  EXPECT_EQ(shells["effective"]["id"], "bash");
  EXPECT_EQ(shells["effective"]["dialect"], "posix");
  EXPECT_EQ(shells["fallback"], false);
}

TEST(ToolPipelineShell, NoUsableShell) {
  TempDir dir;
  // The variable names a file that does not exist and has to be set before the host starts. The
  // host does not go on to another bash on the machine; it reports that it has no shell.
  ToolHost t(HostOptions{.env = {{"KIVO_DESKTOP_BASH", (dir.path() / "missing-bash").string()}}});
  const std::string sid = t.session("ask");
  Json r = t.execute(t.params(sid, "Bash", {{"command", "true"}}));
  EXPECT_EQ(r["errorCode"], "SHELL_NOT_FOUND");
  // The result still names "bash" although no shell can be used, so this field does not prove that
  // a shell was found.
  EXPECT_EQ(r["commandShellId"], "bash");
  EXPECT_EQ(r["content"]["error"],
            "No usable command shell was found. Install or enable a supported shell and try again.");
  EXPECT_TRUE(t.host.call("commandShells.list")["effective"].is_null());
}

// The shell is looked up again after the user has answered. A prompt can stay open for two
// minutes, and a shell that was usable when it opened may be gone by then.
TEST(ToolPipelineShell, ShellGoneWhileWaitingForPermission) {
  TempDir dir;
  const fs::path bash = dir.path() / "bash";
  // A small wrapper that hands its arguments to the real bash. It gives the test a shell file of
  // its own that it can disable without touching the system's.
  spit(bash, "#!/bin/sh\nexec /bin/bash \"$@\"\n");
  // The execute permission is needed for the host to accept the file as a shell; a newly written
  // file normally lacks it.
  fs::permissions(bash, fs::perms::owner_all);
  ToolHost t(HostOptions{.env = {{"KIVO_DESKTOP_BASH", bash.string()}}});
  const std::string sid = t.session("ask");
  const Json p = t.params(sid, "Bash", {{"command", "echo hi"}});
  const int64_t id = t.start(p);
  Json req = t.host.wait_notification("permissions.request")["params"];
  EXPECT_EQ(req["reason"], "Runs a shell command in your workspace");
  EXPECT_EQ(req["commandShellId"], "bash");
  EXPECT_EQ(req["risk"], "high");

  // The file stays in place and only loses its execute permission, so the second lookup must test
  // whether it can be run, not just whether it exists. This has to happen before the answer, while
  // the call is still waiting.
  fs::permissions(bash, fs::perms::owner_read | fs::perms::owner_write);
  t.resolve(req["requestId"], "allow-once");
  Json r = t.finish(id);
  EXPECT_EQ(r["errorCode"], "SHELL_NOT_FOUND");
  // The user was asked and agreed, yet there is no row: the second shell check ends the call as
  // silently as the first one does.
  EXPECT_TRUE(t.audit(p["toolCallId"]).empty());
}

// Calls differ in whether they hold a cancellation token. Bash does, so an abort during its prompt
// gives TOOL_ABORTED with denied false; Write does not, so the same abort gives TOOL_DENIED.
TEST_F(ToolPipeline, BusyCallsAbortsAndTombstones) {
  const std::string sid = t.session("ask");
  const Json p = t.params(sid, "Bash", {{"command", "true"}});
  const int64_t id = t.start(p);
  // The content is not needed, but the wait is: it ensures that the first call is active before
  // the same call id is sent again.
  host.wait_notification("permissions.request");

  // Same call id while the first waits: refused, and the first keeps its token.
  Json busy = t.execute(p);
  EXPECT_EQ(busy["errorCode"], "TOOL_BUSY");
  EXPECT_EQ(busy["content"], (Json{{"error", "another Bash call is already active for this tool call ID"},
                                   {"code", "TOOL_BUSY"},
                                   {"commandShellId", "bash"}}));
  Json abort = host.call("tools.abort", {{"sessionId", sid}, {"toolCallId", p["toolCallId"]}});
  // found means that the abort reached a call in progress. The later case shows the opposite pair,
  // found false and queued true, where the abort is stored for a call still to come.
  EXPECT_EQ(abort, (Json{{"ok", true}, {"found", true}, {"queued", false}, {"aborted", true}}));
  Json r = t.finish(id);
  EXPECT_EQ(r["errorCode"], "TOOL_ABORTED");
  EXPECT_EQ(r["denied"], false);
  EXPECT_EQ(r["content"], (Json{{"error", "tool aborted"}, {"code", "TOOL_ABORTED"}}));
  EXPECT_EQ(r["commandShellId"], "bash");
  auto rows = t.audit(p["toolCallId"]);
  // Two calls were made with this id and one row exists, so the call refused as busy leaves none.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, "tool_aborted");
  EXPECT_EQ(rows[0].second["commandShellId"], "bash");
  EXPECT_EQ(t.pending(), Json::array());

  // An abort that comes first: the call starts aborted and never prompts.
  const size_t prompts = t.count("permissions.request");
  Json early = host.call("tools.abort", {{"sessionId", sid}, {"toolCallId", "early"}});
  EXPECT_EQ(early, (Json{{"ok", true}, {"found", false}, {"queued", true}, {"aborted", true}}));
  // Session and call id must both repeat those of the abort above, since the stored abort is known
  // by these two values.
  Json media = t.execute(t.params(sid, "PlatformMedia", Json::object(), {{"toolCallId", "early"}}));
  EXPECT_EQ(media["errorCode"], "TOOL_ABORTED");
  EXPECT_EQ(t.count("permissions.request"), prompts);

  // A prompt of a call without a token is withdrawn: the user never answered, so it is denied.
  const Json w = t.params(sid, "Write", {{"path", "a"}, {"content", ""}});
  const int64_t wid = t.start(w);
  host.wait_notification("permissions.request");
  // found is true even though this call has no token: withdrawing its prompt is enough to count.
  EXPECT_EQ(host.call("tools.abort", {{"sessionId", sid}, {"toolCallId", w["toolCallId"]}})["found"], true);
  EXPECT_EQ(t.finish(wid)["errorCode"], "TOOL_DENIED");

  // Allowed authorization-only tools answer for the interface.
  const std::string auto_sid = t.session("auto");
  const Json ok = t.params(auto_sid, "PlatformMedia", {{"kind", "image"}});
  Json authorized = t.execute(ok);
  EXPECT_EQ(authorized["ok"], true);
  // The test answers neither a prompt nor a plugin execution here. The host ends the call by
  // itself and says only that it is authorized; the content holds no media.
  EXPECT_EQ(authorized["content"], (Json{{"authorized", true}}));
  auto media_rows = t.audit(ok["toolCallId"]);
  ASSERT_EQ(media_rows.size(), 1u);
  EXPECT_EQ(media_rows[0].first, "tool_execute");
  EXPECT_TRUE(media_rows[0].second["errorCode"].is_null());
}

// Covers the ways a dispatched plugin call can end: with a good answer, with a failed or malformed
// one, by timeout and by abort. Each uses its own executionId, taken from the notification.
TEST_F(ToolPipeline, PluginToolsAnsweredTimedOutAbortedAndLate) {
  const std::string sid = t.session();  // "inherit", no setting: "auto"

  const Json p = t.params(sid, "plugin_lookup", {{"q", "x"}});
  const int64_t id = t.start(p);
  Json exec = host.wait_notification("plugins.execute")["params"];
  EXPECT_EQ(keys_of(exec), (std::set<std::string>{"executionId", "sessionId", "turnId", "toolCallId", "toolName",
                                                   "args", "mode", "planSafeActions"}));
  // Values the caller did not give are sent as null, so the interface finds the same eight fields
  // each time.
  EXPECT_TRUE(exec["turnId"].is_null());
  EXPECT_TRUE(exec["planSafeActions"].is_null());
  EXPECT_EQ(exec["mode"], "agent");
  EXPECT_EQ(exec["args"], p["args"]);
  // The errorCode "X" is sent on purpose together with ok true. A successful answer drops it, and
  // the content object is passed on as it is, without a wrapper.
  EXPECT_EQ(host.call("plugins.resolveExecution",
                      {{"executionId", exec["executionId"]}, {"ok", true}, {"content", {{"v", 1}}}, {"errorCode", "X"}}),
            (Json{{"ok", true}}));
  Json r = t.finish(id);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["content"], (Json{{"v", 1}}));
  EXPECT_FALSE(r.contains("errorCode"));
  EXPECT_FALSE(r.contains("isError"));
  EXPECT_EQ(t.audit(p["toolCallId"])[0].second["errorCode"], nullptr);

  struct Answer {
    Json answer;
    std::string code;
    Json content;
  };
  // Only the boolean true means success, so the text "true" in the second row is a failure. An
  // errorCode is used only if it is text: the number 5 becomes TOOL_FAILED, just like a missing
  // code. Missing content becomes null.
  const Answer answers[] = {{{{"ok", false}}, "TOOL_FAILED", nullptr},
                            {{{"ok", "true"}, {"content", "x"}, {"errorCode", "E_PLUGIN"}}, "E_PLUGIN", "x"},
                            {{{"ok", false}, {"content", {{"why", 1}}}, {"errorCode", 5}}, "TOOL_FAILED", {{"why", 1}}}};
  for (const auto& a : answers) {
    const int64_t call = t.start(t.params(sid, "mcp_srv_tool", Json::object(),
                                          {{"turnId", "turn-1"}, {"planSafeActions", {"a"}}}));
    Json e = host.wait_notification("plugins.execute")["params"];
    EXPECT_EQ(e["turnId"], "turn-1");
    EXPECT_EQ(e["planSafeActions"], Json::array({"a"}));
    Json answer = a.answer;
    // Filled in here because the host makes up a new id for each dispatch, so the table cannot
    // hold it.
    answer["executionId"] = e["executionId"];
    host.call("plugins.resolveExecution", answer);
    Json res = t.finish(call);
    EXPECT_EQ(res["ok"], false) << a.answer.dump();
    EXPECT_EQ(res["isError"], true);
    EXPECT_EQ(res["errorCode"], a.code);
    EXPECT_EQ(res["content"], a.content);
  }

  // No answer in time, then a late one.
  const Json slow = t.params(sid, "plugin_slow", Json::object(), {{"timeoutMs", 300}});
  const int64_t slow_id = t.start(slow);
  Json e = host.wait_notification("plugins.execute")["params"];
  Json timed_out = t.finish(slow_id);
  EXPECT_EQ(timed_out["errorCode"], "TOOL_TIMEOUT");
  // One message covers both causes, since the host cannot tell a slow runner from one that is not
  // there: in either case no answer arrives.
  EXPECT_EQ(timed_out["content"], (Json{{"error", "plugin tool dispatch timed out or no desktop runner is attached"},
                                        {"code", "TOOL_TIMEOUT"}}));
  // The tool's duration includes the wait for the answer, so it cannot be shorter than the 300 ms
  // limit set for this call.
  EXPECT_GE(timed_out["durationMs"].get<int64_t>(), 300);
  EXPECT_EQ(t.audit(slow["toolCallId"])[0].second["errorCode"], "TOOL_TIMEOUT");
  // A timed-out execution is forgotten, so its late answer is an error and cannot change the
  // result already sent. The number is 1003 here, not the 1007 of an unknown permission request,
  // although errorCode is NOT_FOUND in both.
  EXPECT_EQ(host.call_error("plugins.resolveExecution", {{"executionId", e["executionId"]}, {"ok", true}}),
            (Json{{"code", 1003}, {"message", "unknown executionId"}, {"data", {{"errorCode", "NOT_FOUND"}}}}));
  EXPECT_EQ(host.call_error("plugins.resolveExecution", {{"ok", true}})["message"], "executionId required");

  // tools.abort ends the wait.
  const Json aborted = t.params(sid, "plugin_long", Json::object());
  const int64_t aid = t.start(aborted);
  // Waiting for the dispatch makes sure that the abort meets a running execution. Sent too early,
  // it could be stored as an abort for a later call, and found would be false.
  host.wait_notification("plugins.execute");
  EXPECT_EQ(host.call("tools.abort", {{"sessionId", sid}, {"toolCallId", aborted["toolCallId"]}})["found"], true);
  Json ar = t.finish(aid);
  EXPECT_EQ(ar["errorCode"], "TOOL_ABORTED");
  EXPECT_EQ(ar["content"]["error"], "tool aborted");
}

TEST_F(ToolPipeline, AdmissionUnderLoadFivePluginCallsInOneSession) {
  const std::string sid = t.session();
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(t.start(t.params(sid, "plugin_work", {{"n", i}})));
  std::vector<std::string> executions;
  // The ids are kept in order of arrival, which need not be the order in which the calls were
  // started. The code below therefore never pairs an execution with a call.
  for (int i = 0; i < 4; ++i) executions.push_back(host.wait_notification("plugins.execute")["params"]["executionId"]);

  Json budget;
  // A queued call sends no notification, so the test has to poll. It gives up after 200 rounds of
  // 10 ms, about two seconds, and the comparison below then shows the last state seen.
  for (int i = 0; i < 200; ++i) {
    budget = host.call("app.health")["toolBudget"];
    if (budget["queued"] == 1) break;
    std::this_thread::sleep_for(10ms);
  }
  // Four calls are active out of a total of 16 and the fifth still waits, so it is a lower limit
  // of four that holds it back and not the total.
  EXPECT_EQ(budget, (Json{{"active", 4}, {"queued", 1}, {"total", 16}, {"shell", 0}, {"reads", 0}, {"mutations", 0},
                          {"plugins", 4}}));
  EXPECT_FALSE(host.notification_arrives("plugins.execute", 200ms));

  host.call("plugins.resolveExecution", {{"executionId", executions[0]}, {"ok", true}});
  // One answered execution frees one place, and that alone must bring out the fifth dispatch.
  executions.push_back(host.wait_notification("plugins.execute")["params"]["executionId"]);
  // Starts at 1 because the first execution is already answered; the list now holds five ids, so
  // four remain.
  for (size_t i = 1; i < executions.size(); ++i) {
    host.call("plugins.resolveExecution", {{"executionId", executions[i]}, {"ok", true}});
  }
  for (int64_t id : ids) EXPECT_EQ(t.finish(id)["ok"], true);
  // Every place must be given back once the results are out. A leak here would slowly block all
  // later calls.
  EXPECT_EQ(host.call("app.health")["toolBudget"]["active"], 0);
}

// Whether Bash runs in this build: a call that is not answered TOOL_NOT_FOUND.
bool bash_registered(ToolHost& t, const std::string& sid) {
  // This runs a real call, so the session must be in a mode that does not prompt. Any other error
  // still counts as registered, since only TOOL_NOT_FOUND shows that the tool is missing.
  return t.execute(t.params(sid, "Bash", {{"command", "true"}})).value("errorCode", "") != "TOOL_NOT_FOUND";
}

TEST(ToolPipelineBash, FiveBashCallsUnderLoad) {
  ToolHost t;
  const std::string sid = t.session("auto");
  if (!bash_registered(t, sid)) GTEST_SKIP() << "Bash is not registered in this build";
  std::vector<int64_t> ids;
  // One second is long enough to keep four places taken while the loop below looks every 10 ms,
  // and short enough that the whole test stays brief.
  for (int i = 0; i < 5; ++i) ids.push_back(t.start(t.params(sid, "Bash", {{"command", "sleep 1"}})));
  Json budget;
  for (int i = 0; i < 200; ++i) {
    budget = t.host.call("app.health")["toolBudget"];
    // Both numbers must hold in the same reading, because calls are admitted one by one and an
    // early reading can show fewer.
    if (budget["shell"] == 4 && budget["queued"] == 1) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(budget["shell"], 4);
  EXPECT_EQ(budget["queued"], 1);
  // The fifth command starts only when one of the first four has ended, so the calls take at least
  // two rounds of sleeping.
  for (int64_t id : ids) EXPECT_EQ(t.finish(id, 30s)["ok"], true);
}

TEST(ToolPipelineBash, OversizedOutputIsSpilled) {
  ToolHost t;
  const std::string sid = t.session("auto");
  if (!bash_registered(t, sid)) GTEST_SKIP() << "Bash is not registered in this build";
  Json r = t.execute(t.params(sid, "Bash", {{"command", "seq 1 5000"}}));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["content"]["truncated"], true);
  const std::string out = r["content"]["stdout"];
  const fs::path folder = t.host.data_dir() / "scratch" / sid / "tool-output";
  // The shortened output itself tells the reader where the full text lies, in a folder that
  // belongs to this session.
  EXPECT_NE(out.find("Full output saved to " + folder.string()), std::string::npos) << out.substr(out.size() - 300);
  size_t files = 0;
  for (const auto& f : fs::directory_iterator(folder)) {
    ++files;
    // The size is counted from the numbers with their newlines: 9 of 2 bytes, 90 of 3, 900 of 4
    // and 4001 of 5 give 18 + 270 + 3600 + 20005 = 23893.
    EXPECT_EQ(slurp(f.path()).size(), 23893u);  // every byte of `seq 1 5000`
  }
  EXPECT_EQ(files, 1u);
}

// Separates two kinds of failure. A malformed request or an unknown session is an error of the RPC
// call itself, while an unknown tool gives a normal result with ok false and an audit row.
TEST_F(ToolPipeline, RequestErrorsAndUnknownTools) {
  const std::string sid = t.session();
  Json missing = host.call_error("tools.execute", {{"sessionId", sid}, {"toolName", "Read"}, {"args", {}}, {"mode", "agent"}});
  EXPECT_EQ(missing, (Json{{"code", 1002}, {"message", "missing field `toolCallId`"},
                           {"data", {{"errorCode", "INVALID_PARAMS"}}}}));
  EXPECT_EQ(host.call_error("tools.execute", {{"sessionId", sid}, {"toolCallId", "c"}, {"toolName", "Read"}, {"mode", "a"}})
                ["message"],
            "missing field `args`");
  // The name that belongs to no tool gets the same error as the real ones, so the session is
  // looked up before the tool.
  for (const std::string tool : {"Read", "Frobnicate", "Bash"}) {
    Json err = host.call_error("tools.execute", t.params("no-such-session", tool, {{"path", "x"}}));
    EXPECT_EQ(err, (Json{{"code", 1007}, {"message", "session not found"}, {"data", {{"errorCode", "SESSION_NOT_FOUND"}}}}))
        << tool;
  }

  // The array form, in field order.
  Json positional = host.call("tools.execute", Json::array({sid, nullptr, "pos-1", "Frobnicate", nullptr, "agent", nullptr,
                                                            nullptr, nullptr, nullptr, nullptr, nullptr}));
  // durationMs is copied from the result, which leaves its value unchecked while everything else
  // is compared. denied is present and false: permission was given and the call failed later.
  EXPECT_EQ(positional, (Json{{"toolCallId", "pos-1"},
                              {"ok", false},
                              {"isError", true},
                              {"denied", false},
                              {"durationMs", positional["durationMs"]},
                              {"errorCode", "TOOL_NOT_FOUND"},
                              {"content", {{"error", "unknown tool: Frobnicate"}, {"code", "TOOL_NOT_FOUND"}}}}));
  auto rows = t.audit("pos-1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, "tool_execute");
  EXPECT_EQ(rows[0].second["errorCode"], "TOOL_NOT_FOUND");

  EXPECT_EQ(host.call_error("tools.abort", {{"sessionId", sid}})["message"], "toolCallId required");
  // With both ids missing, the session id is the one reported, so it is checked first.
  EXPECT_EQ(host.call_error("tools.abort", Json::object())["message"], "sessionId required");
  EXPECT_EQ(host.call_error("permissions.resolve", Json::object())["message"], "requestId required");

  Json tools = host.call("tools.list")["tools"];
  ASSERT_GE(tools.size(), 6u);
  std::vector<std::string> first_six;
  for (size_t i = 0; i < 6; ++i) first_six.push_back(tools[i]["name"]);
  // The order is part of the contract as well as the names: the scheduled task tools are expected
  // to follow from index 6.
  EXPECT_EQ(first_six, (std::vector<std::string>{"Read", "Glob", "Grep", "Write", "Edit", "Bash"}));
}

TEST_F(ToolPipeline, PermissionModesEvaluationAndScratch) {
  const std::string sid = t.session();
  // Adds the session id to every request, so each check below states only what it varies.
  // permissions.evaluate gives the decision without running a tool or opening a prompt.
  auto evaluate = [&](const Json& extra) {
    Json p{{"sessionId", sid}};
    for (const auto& [k, v] : extra.items()) p[k] = v;
    return host.call("permissions.evaluate", p);
  };
  EXPECT_EQ(host.call_error("permissions.evaluate", {{"toolName", "Read"}})["data"]["errorCode"], "SESSION_NOT_FOUND");
  // The risk is reported as high although the call is allowed: the mode changes the decision, not
  // the risk.
  EXPECT_EQ(evaluate({{"toolName", "Bash"}}),
            (Json{{"decision", "allow-once"}, {"risk", "high"}, {"externalPathPermission", false}}));

  // The session was created before this setting and inherits its mode, so the change takes effect
  // for it at once.
  host.call("settings.set", {{"defaultPermissionMode", "ask"}});
  // A null decision means that the rules do not settle the matter and the user would have to be
  // asked.
  EXPECT_EQ(evaluate({{"toolName", "Bash"}})["decision"], nullptr);
  EXPECT_EQ(evaluate({{"toolName", "Read"}, {"args", {{"path", "src/a.txt"}}}})["decision"], "allow-once");
  // The path alone changes the outcome. The same tool at the same low risk was allowed inside the
  // project one line earlier.
  EXPECT_EQ(evaluate({{"toolName", "Read"}, {"args", {{"path", "/etc/hosts"}}}}),
            (Json{{"decision", nullptr}, {"risk", "low"}, {"externalPathPermission", true}}));
  // A relative path is judged by where it leads, so climbing out of the project counts as external
  // too.
  EXPECT_EQ(evaluate({{"toolName", "Read"}, {"args", {{"path", "../outside.txt"}}}})["externalPathPermission"], true);
  // A plugin tool has no risk known to the host, so the risk declared in the request counts: low
  // is allowed in "ask" mode.
  EXPECT_EQ(evaluate({{"toolName", "plugin_x"}, {"declaredRisk", "low"}})["decision"], "allow-once");
  EXPECT_EQ(evaluate({{"toolName", "plugin_x"}, {"declaredRisk", "medium"}})["risk"], "medium");
  host.call("settings.set", {{"defaultPermissionMode", 5}});
  // A setting that is not text does not bring back the "auto" behaviour of a missing setting:
  // Write still needs an answer.
  EXPECT_EQ(evaluate({{"toolName", "Write"}})["decision"], nullptr);
  host.call("settings.set", {{"defaultPermissionMode", "accept-edits"}});
  EXPECT_EQ(evaluate({{"toolName", "Write"}})["decision"], "allow-once");
  // "accept-edits" covers changes to files and not shell commands, so Bash still asks.
  EXPECT_EQ(evaluate({{"toolName", "Bash"}})["decision"], nullptr);
  host.call("settings.set", {{"defaultPermissionMode", "ask"}});

  // A valid permissionScope replaces the mode for one call; "inherit" and unknown words do not.
  EXPECT_FALSE(refused(
      t.execute(t.params(sid, "Write", {{"path", "a"}, {"content", ""}}, {{"permissionScope", "accept-edits"}}))));
  EXPECT_EQ(t.count("permissions.request"), 0u);
  // Both words leave the stored mode in force, which is "ask" at this point, so each call must
  // prompt.
  for (const std::string scope : {"inherit", "sometimes"}) {
    const int64_t id = t.start(t.params(sid, "Write", {{"path", "a"}, {"content", ""}}, {{"permissionScope", scope}}));
    t.resolve(host.wait_notification("permissions.request")["params"]["requestId"], "deny");
    EXPECT_EQ(t.finish(id)["errorCode"], "TOOL_DENIED") << scope;
  }

  // The scratch folder takes Write and Edit without asking; a Read there is no external path.
  const std::string scratch = host.call("session.getScratchPath", {{"sessionId", sid}})["path"];
  const size_t prompts = t.count("permissions.request");
  // The path is absolute and outside the project. Without the exception for the scratch folder it
  // would prompt, as any Write does in "ask" mode.
  EXPECT_FALSE(refused(t.execute(t.params(sid, "Write", {{"path", scratch + "/plan.md"}, {"content", ""}}))));
  EXPECT_EQ(t.count("permissions.request"), prompts);
  EXPECT_EQ(evaluate({{"toolName", "Read"}, {"args", {{"path", scratch + "/plan.md"}}}})["externalPathPermission"], false);

  // An outside path prompts with its own reason.
  const int64_t outside = t.start(t.params(sid, "Read", {{"path", "/etc/hosts"}}));
  Json req = host.wait_notification("permissions.request")["params"];
  // This reason replaces the one for the tool itself, since it is the location that needs consent;
  // the risk stays low.
  EXPECT_EQ(req["reason"], "Accesses a path outside the session workspace");
  EXPECT_EQ(req["risk"], "low");
  t.resolve(req["requestId"], "deny");
  EXPECT_EQ(t.finish(outside)["errorCode"], "TOOL_DENIED");
  EXPECT_EQ(t.audit(req["toolCallId"])[0].second["externalPathPermission"], true);

  // A session without a project works in its scratch folder, created private.
  const std::string temp = host.call("session.create")["session"]["id"];
  // The mode is still "ask", where an external path would prompt. Passing without one shows that
  // the relative path is taken from the scratch folder, now the workspace.
  EXPECT_FALSE(refused(t.execute(t.params(temp, "Read", {{"path", "notes.txt"}}))));
  struct stat st{};
  ASSERT_EQ(::stat((host.data_dir() / "scratch" / temp).c_str(), &st), 0);
  // The mask removes the file type bits that stat returns with the permissions. What remains must
  // give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Builds up each kind of state a session can own, a grant, an open prompt and a stored abort, and
// then checks what deletion leaves.
TEST_F(ToolPipeline, DeletedSessionLeavesNothingBehind) {
  const std::string sid = t.session("ask");
  const int64_t granted = t.start(t.params(sid, "Write", {{"path", "a"}, {"content", ""}}));
  t.resolve(host.wait_notification("permissions.request")["params"]["requestId"], "allow-session");
  t.finish(granted);
  const int64_t waiting = t.start(t.params(sid, "Bash", {{"command", "true"}}));
  host.wait_notification("permissions.request");
  // No call with this id exists, so the abort is stored and the session still owns it when it is
  // deleted.
  host.call("tools.abort", {{"sessionId", sid}, {"toolCallId", "not-yet"}});

  EXPECT_EQ(host.call("session.delete", {{"id", sid}}), (Json{{"ok", true}}));
  // The prompt is withdrawn from a call that holds a cancellation token: aborted, not denied.
  Json r = t.finish(waiting);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["errorCode"], "TOOL_ABORTED") << r.dump();
  EXPECT_EQ(r["denied"], false);
  // Asking about a deleted session gives an empty list and not an error.
  EXPECT_EQ(host.call("permissions.listSessionGrants", {{"sessionId", sid}}), (Json{{"grants", Json::array()}}));
  EXPECT_EQ(t.pending(), Json::array());

  // Removing the project removes its sessions, and with them their grants and prompts.
  const std::string kept = t.session("ask");
  const int64_t grant = t.start(t.params(kept, "Write", {{"path", "a"}, {"content", ""}}));
  t.resolve(host.wait_notification("permissions.request")["params"]["requestId"], "allow-session");
  t.finish(grant);
  // The count is 1 because the first session in this project was already deleted above.
  EXPECT_EQ(host.call("projects.remove", {{"path", t.project().string()}})["sessionsRemoved"], 1);
  EXPECT_EQ(host.call("permissions.listSessionGrants", {{"sessionId", kept}}), (Json{{"grants", Json::array()}}));
}

// Sets up four kinds of waiting call and then closes the host's input. Each kind ends with its own
// code: a prompt without a token, a prompt with one, a dispatched plugin call and a call still in
// the queue.
TEST(ToolPipelineShutdown, EveryWaitEndsWhenInputCloses) {
  ToolHost t;
  const std::string ask = t.session("ask");
  // A second session in "auto" mode, so the plugin calls go straight to dispatch and do not wait
  // at a prompt.
  const std::string load = t.session();
  const int64_t prompted = t.start(t.params(ask, "Write", {{"path", "a"}, {"content", ""}}));
  t.host.wait_notification("permissions.request");
  // A search outside the workspace waits at its prompt too, and holds a cancellation token.
  const int64_t searching = t.start(t.params(ask, "Grep", {{"pattern", "x"}, {"path", t.dir_.path().string()}}));
  t.host.wait_notification("permissions.request");
  std::vector<int64_t> plugins;
  for (int i = 0; i < 4; ++i) plugins.push_back(t.start(t.params(load, "plugin_wait", Json::object())));
  // All four places must be taken before the fifth call is started, or it would not be forced to
  // queue.
  for (int i = 0; i < 4; ++i) t.host.wait_notification("plugins.execute");
  const int64_t queued = t.start(t.params(load, "plugin_wait", Json::object()));
  for (int i = 0; i < 500 && t.host.call("app.health")["toolBudget"]["queued"] != 1; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // An assertion that stops the test, because the check of the queued call's code means nothing if
  // that call is not in the queue.
  ASSERT_EQ(t.host.call("app.health")["toolBudget"]["queued"], 1);

  const auto start = std::chrono::steady_clock::now();
  // From here on no request can be sent, so the rest of the test reads only the results already
  // owed and the exit status.
  t.host.close_stdin();
  const Json denied = t.finish(prompted);
  EXPECT_EQ(denied["errorCode"], "TOOL_DENIED") << denied.dump();
  EXPECT_EQ(denied["denied"], true);
  const Json aborted = t.finish(searching);
  EXPECT_EQ(aborted["errorCode"], "TOOL_ABORTED") << aborted.dump();
  EXPECT_EQ(aborted["denied"], false);
  // A running plugin call ends as if its answer had not come in time, and not as aborted, although
  // it could have been aborted on request.
  for (int64_t id : plugins) EXPECT_EQ(t.finish(id)["errorCode"], "TOOL_TIMEOUT");
  Json q = t.finish(queued);
  // This call was never admitted, so it gets the shutdown code instead of any outcome of a tool.
  EXPECT_EQ(q["errorCode"], "HOST_SHUTTING_DOWN");
  EXPECT_EQ(q["content"]["error"], "host is shutting down");
  EXPECT_EQ(t.host.wait_exit(20s), 0);
  // Far below the 120 seconds a prompt may stay open, which shows that closing the input ended the
  // waits and not their own time limits.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Runs create, update, list and delete as the agent would, and checks the two rules special to
// them: a task belongs to the session's project, and the agent cannot give a task wider
// permissions.
TEST_F(ToolPipeline, ScheduledTaskToolsThroughThePipeline) {
  const std::vector<std::string> names{"ScheduledTaskList", "ScheduledTaskCreate", "ScheduledTaskUpdate",
                                       "ScheduledTaskDelete"};
  Json listed = host.call("tools.list")["tools"];
  ASSERT_EQ(listed.size(), 10u);
  // The six basic tools fill indexes 0 to 5, so these names are expected at 6 to 9 and end the
  // list of ten.
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(listed[6 + i]["name"], names[i]);

  // In "ask" mode the list runs at once and a change asks first.
  const std::string sid = t.session("ask");
  const Json create = t.params(sid, "ScheduledTaskCreate",
                               {{"title", "Nightly"}, {"prompt", "run the checks"}, {"cadence", "daily"},
                                {"schedule", {{"hour", 2}, {"minute", 30}, {"weekday", 0}}}});
  const int64_t id = t.start(create);
  Json req = host.wait_notification("permissions.request")["params"];
  EXPECT_EQ(req["toolName"], "ScheduledTaskCreate");
  EXPECT_EQ(req["risk"], "medium");
  t.resolve(req["requestId"], "allow-once");
  Json made = t.finish(id);
  ASSERT_EQ(made["ok"], true) << made.dump();
  EXPECT_FALSE(made.contains("isError"));
  EXPECT_EQ(made["toolCallId"], create["toolCallId"]);
  const Json task = made["content"]["task"];
  // The arguments name no folder. It comes from the session, which ties the task to that project.
  EXPECT_EQ(task["workspacePath"], t.project().string());
  EXPECT_FALSE(task.contains("permissionMode"));
  auto rows = t.audit(create["toolCallId"]);
  // A successful change leaves two rows in a fixed order: first what was done to the task, then
  // the general row for the call. Other checks in this test rely on the first position.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].first, "scheduled_task_tool");
  EXPECT_EQ(rows[0].second["action"], "create");
  EXPECT_EQ(rows[1].first, "tool_execute");
  EXPECT_EQ(rows[1].second["prompted"], true);

  const std::string task_id = task["id"];
  // The user widens the task's mode; the agent's next change of its prompt narrows it again.
  host.call("scheduled.update", {{"id", task_id}, {"permissionMode", "auto"}});
  const Json update = t.params(sid, "ScheduledTaskUpdate", {{"id", task_id}, {"prompt", "run every check"}});
  const int64_t uid = t.start(update);
  t.resolve(host.wait_notification("permissions.request")["params"]["requestId"], "allow-once");
  Json updated = t.finish(uid);
  ASSERT_EQ(updated["ok"], true) << updated.dump();
  // The update did not mention the mode. Changing the prompt is enough to reset it, so a new
  // instruction cannot run under the freedom the user gave to the old one.
  EXPECT_EQ(updated["content"]["task"]["permissionMode"], "ask");
  EXPECT_EQ(t.audit(update["toolCallId"])[0].second["permissionModeReset"], true);

  // No prompt is answered here although the session asks for changes, because listing changes
  // nothing.
  Json list = t.execute(t.params(sid, "ScheduledTaskList", Json::object()));
  ASSERT_EQ(list["content"]["tasks"].size(), 1u);
  EXPECT_EQ(list["content"]["tasks"][0]["prompt"], "run every check");

  // Failures are results: the engine's code and text, nothing changed, an audit row.
  host.call("settings.set", {{"defaultPermissionMode", "auto"}});
  const std::string other = t.session();
  const fs::path elsewhere = t.dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // Created by a direct request, which may name any folder, so a task exists that lies outside the
  // project of both sessions.
  const std::string foreign =
      host.call("scheduled.create", {{"title", "x"}, {"prompt", "y"}, {"cadence", "manual"},
                                     {"workspacePath", elsewhere.string()}})["task"]["id"];
  struct Case {
    std::string tool;
    Json args;
    std::string code;
    std::string error;
  };
  // The first row hides a task that does exist, because it belongs to another folder. The third
  // fails only for want of a schedule; the "manual" task above needed none. The last shows that
  // the agent cannot set permissionMode at all.
  const Case cases[] = {
      {"ScheduledTaskDelete", {{"id", foreign}}, "NOT_FOUND", "task not found in this project"},
      {"ScheduledTaskCreate", Json::array(), "INVALID_PARAMS", "arguments must be an object"},
      {"ScheduledTaskCreate", {{"title", "t"}, {"prompt", "p"}, {"cadence", "weekly"}}, "INVALID_PARAMS",
       "a schedule is required for automatic execution"},
      {"ScheduledTaskUpdate", {{"id", task_id}, {"permissionMode", "auto"}}, "INVALID_PARAMS",
       "unsupported scheduled task field"},
  };
  for (const auto& c : cases) {
    const Json p = t.params(other, c.tool, c.args);
    Json r = t.execute(p);
    // The result has no denied field, since permission was given and the failure came from the
    // task itself. durationMs is copied from the result and so is not checked.
    EXPECT_EQ(r, (Json{{"toolCallId", p["toolCallId"]},
                       {"ok", false},
                       {"isError", true},
                       {"durationMs", r["durationMs"]},
                       {"errorCode", c.code},
                       {"content", {{"code", c.code}, {"error", c.error}}}}))
        << c.tool << " " << c.args.dump();
    auto audit = t.audit(p["toolCallId"]);
    // Only the general row is left: the row that describes a change to a task is missing because
    // no change was made.
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].first, "tool_execute");
    EXPECT_EQ(audit[0].second["errorCode"], c.code);
  }
  // The session's own task and the one in the other folder: the failed calls added nothing and
  // removed nothing.
  EXPECT_EQ(host.call("scheduled.list")["tasks"].size(), 2u);

  // The other session's project is the same folder: its delete removes the task.
  Json gone = t.execute(t.params(other, "ScheduledTaskDelete", {{"id", task_id}}));
  EXPECT_EQ(gone["ok"], true) << gone.dump();
  // The list is empty although the task in the other folder still exists, so listing is limited to
  // the project too.
  EXPECT_EQ(t.execute(t.params(sid, "ScheduledTaskList", Json::object()))["content"]["tasks"], Json::array());
}

// Plan mode blocks the whole group, including the list tool, which changes nothing.
TEST_F(ToolPipeline, ScheduledTaskToolsBlockedInPlanMode) {
  const std::string sid = t.session("inherit", "plan");
  for (const std::string tool : {"ScheduledTaskList", "ScheduledTaskCreate", "ScheduledTaskUpdate", "ScheduledTaskDelete"}) {
    // The arguments are empty and would be invalid for a change. The plan code comes back instead,
    // so the mode is checked before the arguments.
    const Json p = t.params(sid, tool, Json::object());
    Json r = t.execute(p);
    EXPECT_EQ(r["errorCode"], "TOOL_DISABLED_IN_PLAN") << tool;
    EXPECT_EQ(r["denied"], true) << tool;
    auto rows = t.audit(p["toolCallId"]);
    ASSERT_EQ(rows.size(), 1u) << tool;
    EXPECT_EQ(rows[0].first, "tool_denied");
  }
  EXPECT_EQ(host.call("scheduled.list")["tasks"], Json::array());
}

// Waits out the real time limit, so this test takes about two minutes.
TEST_F(ToolPipeline, UnansweredPromptIsDeniedAfter120Seconds) {
  const std::string sid = t.session("ask");
  const Json p = t.params(sid, "Write", {{"path", "a"}, {"content", ""}});
  const int64_t id = t.start(p);
  Json req = host.wait_notification("permissions.request")["params"];
  // The clock starts after the prompt arrived, a little later than the host's own limit began. The
  // check for 110 seconds leaves ten for that delay.
  const auto start = std::chrono::steady_clock::now();
  // The limit must be longer than the host's 120 seconds, or the test would stop waiting before
  // the result exists.
  Json r = t.finish(id, 150s);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 110s);
  EXPECT_EQ(r["errorCode"], "TOOL_DENIED");
  EXPECT_EQ(r["denied"], true);
  auto rows = t.audit(p["toolCallId"]);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, "tool_denied");
  EXPECT_EQ(rows[0].second["prompted"], true);
  // This is measured by the host itself, so a margin of one second below the limit is enough.
  EXPECT_GE(rows[0].second["permissionWaitMs"].get<int64_t>(), 119000);
  EXPECT_EQ(t.pending(), Json::array());
  // An expired request is gone like an answered one, so answering it now gives the same error code
  // as answering twice.
  EXPECT_EQ(host.call_error("permissions.resolve", {{"requestId", req["requestId"]}})["code"], 1007);
}

}  // namespace
}  // namespace kivo::testing
