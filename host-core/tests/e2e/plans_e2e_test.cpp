// Plan mode through the real host: entering plan and goal mode inside a running turn,
// submitting a plan written as a file into the workspace, approving and rejecting it
// (repeatably), aborting, the pending list, lazy expiry, and the executions of approved plans,
// each change announced by "plans.changed" before the response.
#include <gtest/gtest.h>

#include <filesystem>

#include "host_client.hpp"
#include "session_host_test.hpp"
#include "sql_peek.hpp"
#include "support/hash.hpp"
#include "test_files.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// Each test starts with a session in a workspace and a running turn. The helpers read sid and turn
// when they are called, so a test can point them at another session by assigning both.
class Plans : public SessionHostTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because create and begin already talk to the host.
    SessionHostTest::SetUp();
    sid = create({{"title", "Planner"}, {"projectPath", ws.path().string()}});
    turn = begin(sid);
  }
  std::string begin(const std::string& session) {
    return host.call("session.beginTurn", {{"sessionId", session}})["turnId"];
  }
  // The result of a call that must announce a change: the notification arrived first.
  Json changed(const std::string& method, const Json& params, Json* notified) {
    // Counts before and after the call, so exactly one notification must have been received by the
    // time the response is returned. A second one fails the test as well.
    const size_t before = host.notifications().size();
    Json result = host.call(method, params);
    EXPECT_EQ(host.notifications().size(), before + 1) << method;
    // The expectation above does not stop the test, so this guard keeps back() from being called
    // on an empty list. If nothing arrived, the caller's notified value keeps its old content.
    if (host.notifications().size() > before) {
      const Json& n = host.notifications().back();
      EXPECT_EQ(n["method"], "plans.changed");
      EXPECT_FALSE(n.contains("id"));
      if (notified) *notified = n["params"];
    }
    return result;
  }
  // For reads and for calls that change nothing: a notification here would make clients refresh
  // without cause.
  Json quiet(const std::string& method, const Json& params) {
    const size_t before = host.notifications().size();
    Json result = host.call(method, params);
    EXPECT_EQ(host.notifications().size(), before) << method;
    return result;
  }
  // Expects the message and the error name to be the same text under code 1015. Errors with a
  // longer message or another code go through expect_error directly. A refusal must also announce
  // nothing.
  void plan_error(const std::string& method, const Json& params, const std::string& code) {
    const size_t before = host.notifications().size();
    expect_error(method, params, 1015, code, code);
    EXPECT_EQ(host.notifications().size(), before) << method << " " << code;
  }
  Json enter(const std::string& tool_call, const Json& extra = Json::object()) {
    Json p{{"sessionId", sid}, {"turnId", turn}, {"toolCallId", tool_call}};
    // Extra keys replace defaults or add to them. A key cannot be taken out this way, only
    // overwritten.
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
    return p;
  }
  // Valid as it stands for a session in plan mode: "kind" is left out, which means a plan, and
  // goal-mode tests must add it. The question is padded so that trimming can be seen.
  Json submission(const std::string& tool_call, const Json& extra = Json::object()) {
    Json p{{"sessionId", sid}, {"turnId", turn}, {"toolCallId", tool_call}, {"title", "Add login page"},
           {"markdown", "# Add login page\n\n1. form\n2. check\n"}, {"question", "  Shall I go ahead?  "}};
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
    return p;
  }
  // Copies the four identifying values from the proposal, so the request matches by default and a
  // test makes it stale by overriding one of them. The version is optional and not included.
  Json resolution(const Json& proposal, const std::string& action, const Json& extra = Json::object()) {
    Json p{{"proposalId", proposal["id"]}, {"sessionId", proposal["sessionId"]}, {"turnId", proposal["turnId"]},
           {"toolCallId", proposal["toolCallId"]}, {"action", action}};
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
    return p;
  }
  std::vector<std::string> audit_kinds() {
    // Ordering by row id gives the order in which the events were written, so the tests compare
    // the sequence and not just the set.
    return Sql(host.data_dir()).texts("SELECT kind FROM audit_log WHERE kind LIKE 'plan_%' ORDER BY id");
  }
  // Sessions created with this path share the workspace, so their plan files land below the same
  // .kivo directory.
  TempDir ws;
  std::string sid, turn;
};

// Follows one plan through its whole life: planning, awaiting approval, approved with a queued
// execution, running, completed. Between the steps it tries calls that do not fit the current
// state.
TEST_F(Plans, ApprovedPlanBecomesAnExecution) {
  Json n;
  EXPECT_EQ(changed("plans.enter", enter("tc-enter"), &n), (Json{{"kind", "plan"}, {"ok", true}, {"state", "planning"}}));
  EXPECT_EQ(n, (Json{{"kind", "plan"}, {"sessionId", sid}, {"state", "planning"}}));
  // Entering is stored as the mode of the session, not only in the plan state.
  EXPECT_EQ(host.call("session.get", {{"id", sid}})["session"]["mode"], "plan");
  EXPECT_EQ(quiet("plans.pending", {{"sessionId", sid}}), (Json{{"kind", "plan"}, {"plans", Json::array()}, {"state", "planning"}}));
  plan_error("plans.enter", enter("tc-again"), "PLAN_ALREADY_ACTIVE");

  Json submitted = changed("plans.submit", submission("tc-submit"), &n);
  ASSERT_EQ(submitted["status"], "pending");
  Json proposal = submitted["proposal"];
  EXPECT_EQ(n, (Json{{"kind", "plan"}, {"proposal", proposal}, {"proposalId", proposal["id"]}, {"sessionId", sid},
                     {"state", "awaiting_approval"}}));
  const std::string md = "# Add login page\n\n1. form\n2. check\n";
  EXPECT_EQ(proposal["plan"], md);
  EXPECT_EQ(proposal["markdown"], md);
  EXPECT_EQ(proposal["question"], "Shall I go ahead?");
  EXPECT_EQ(proposal["status"], "pending");
  EXPECT_EQ(proposal["version"], 1);
  EXPECT_EQ(proposal["kind"], "plan");
  // Fields that belong to a decision are missing while the plan is pending, not null.
  for (const char* absent : {"resolvedAt", "action", "targetPermissionMode", "errorCode", "executionId", "executionState"})
    EXPECT_FALSE(proposal.contains(absent)) << absent;
  // The name is made from the title plus a suffix the test leaves open, so only the start and the
  // ending are compared.
  const std::string rel = proposal["artifact"]["relativePath"];
  EXPECT_TRUE(rel.starts_with(".kivo/plan/add-login-page-")) << rel;
  EXPECT_TRUE(rel.ends_with(".md")) << rel;
  EXPECT_EQ(slurp(ws.path() / rel), md);
  // Hash and size are taken from the exact bytes of the markdown. Approval later checks the file
  // against this hash, so any rewriting of line ends or spaces on the way to disk would matter.
  EXPECT_EQ(proposal["artifact"]["sha256"], hash::sha256_hex(md));
  EXPECT_EQ(proposal["artifact"]["sizeBytes"], md.size());
  // The plan file is also recorded among the artifacts of the session, as a write.
  Json artifacts = host.call("artifacts.list", {{"sessionId", sid}})["artifacts"];
  ASSERT_EQ(artifacts.size(), 1u);
  EXPECT_EQ(artifacts[0]["path"], rel);
  EXPECT_EQ(artifacts[0]["op"], "write");
  Json pending = quiet("plans.pending", {{"sessionId", sid}});
  EXPECT_EQ(pending, (Json{{"kind", "plan"}, {"plans", Json::array({proposal})}, {"state", "awaiting_approval"}}));
  plan_error("plans.submit", submission("tc-second"), "PLAN_ALREADY_PENDING");
  // Keeps the mode as it is and changes only the model, and is still blocked: a pending plan holds
  // the configuration as a whole, not just the mode.
  plan_error("session.configure", {{"id", sid}, {"mode", "plan"}, {"modelId", "other"}}, "PLAN_CONFIGURATION_BLOCKED");

  struct Refusal {
    Json params;
    std::string code;
  };
  // The stale rows carry a valid permission mode, so nothing but the mismatch can refuse them. The
  // unknown proposal has none and still gets PLAN_NOT_FOUND, so the lookup comes before the mode
  // check. None of the rows may use up the proposal, which is approved right after.
  const Refusal refusals[] = {
      {resolution(proposal, "approve"), "PLAN_PERMISSION_MODE_REQUIRED"},
      {resolution(proposal, "approve", {{"targetPermissionMode", "inherit"}}), "PLAN_PERMISSION_MODE_INVALID"},
      {resolution(proposal, "request_changes"), "PLAN_INVALID_ACTION"},
      {resolution(proposal, "", {{"action", 7}}), "PLAN_INVALID_ACTION"},
      {resolution(proposal, "approve", {{"toolCallId", "tc-other"}, {"targetPermissionMode", "auto"}}),
       "PLAN_APPROVAL_STALE"},
      {resolution(proposal, "approve", {{"version", 2}, {"targetPermissionMode", "auto"}}), "PLAN_APPROVAL_STALE"},
      {resolution(proposal, "approve", {{"proposalId", "nope"}}), "PLAN_NOT_FOUND"},
  };
  for (const auto& r : refusals) plan_error("plans.resolve", r.params, r.code);

  // Version 1 is the version of the pending proposal. Sending it ties the decision to the state
  // the caller saw; version 2 was refused as stale above.
  Json approve = resolution(proposal, "approve", {{"version", 1}, {"targetPermissionMode", "auto"}});
  Json resolved = changed("plans.resolve", approve, &n);
  EXPECT_EQ(resolved["ok"], true);
  EXPECT_EQ(resolved["state"], "inactive");
  EXPECT_EQ(resolved["action"], "approve");
  EXPECT_EQ(resolved["targetPermissionMode"], "auto");
  Json execution = resolved["execution"];
  EXPECT_EQ(execution["state"], "queued");
  EXPECT_EQ(execution["proposalId"], proposal["id"]);
  EXPECT_EQ(execution["artifact"], proposal["artifact"]);
  EXPECT_EQ(resolved["proposal"]["status"], "approved");
  EXPECT_EQ(resolved["proposal"]["executionState"], "queued");
  EXPECT_EQ(resolved["proposal"]["version"], 2);
  // The notification is built from the response: without "ok", and with the session, the kind and
  // the proposal id added, so a listener can place it without knowing the request.
  Json expected_n = resolved;
  expected_n.erase("ok");
  expected_n["sessionId"] = sid;
  expected_n["kind"] = "plan";
  expected_n["proposalId"] = proposal["id"];
  EXPECT_EQ(n, expected_n);
  Json session = host.call("session.get", {{"id", sid}})["session"];
  // Approval ends plan mode and applies the chosen permission mode to the session in the same
  // step.
  EXPECT_EQ(session["mode"], "agent");
  EXPECT_EQ(session["permissionMode"], "auto");

  // The same decision again is answered unchanged; another one conflicts.
  EXPECT_EQ(changed("plans.resolve", approve, nullptr), resolved);
  // A different permission mode is enough to make it another decision, even though the action is
  // the same.
  plan_error("plans.resolve", resolution(proposal, "approve", {{"targetPermissionMode", "ask"}}), "PLAN_APPROVAL_CONFLICT");
  plan_error("plans.resolve", resolution(proposal, "reject"), "PLAN_APPROVAL_CONFLICT");
  // While the execution waits, the session cannot plan again.
  plan_error("plans.enter", enter("tc-enter-2"), "PLAN_APPROVAL_STALE");

  EXPECT_EQ(quiet("plans.queuedExecutions", Json::object()), (Json{{"executions", {execution}}}));
  // An unknown session gives an empty list here, while plans.pending refuses one with an error.
  EXPECT_EQ(quiet("plans.queuedExecutions", {{"sessionId", "other"}}), (Json{{"executions", Json::array()}}));
  const std::string eid = execution["id"];
  // Claiming moves the execution from queued to running and takes it off the queued list. The
  // second claim below fails, so two runners cannot both start the same plan.
  Json claimed = changed("plans.claimExecution", {{"executionId", eid}}, &n);
  EXPECT_EQ(claimed["execution"]["state"], "running");
  EXPECT_EQ(n, (Json{{"execution", claimed["execution"]}, {"kind", "plan"}, {"proposalId", proposal["id"]},
                     {"sessionId", sid}, {"state", "inactive"}}));
  plan_error("plans.claimExecution", {{"executionId", eid}}, "PLAN_EXECUTION_STALE");
  EXPECT_EQ(quiet("plans.queuedExecutions", Json::object()), (Json{{"executions", Json::array()}}));
  expect_error("plans.claimExecution", {{"executionId", "   "}}, 1002, "executionId required", "INVALID_PARAMS");

  // The error code is passed along with a success on purpose: the row read below must hold null,
  // so it is dropped for a completed execution.
  Json finished = changed("plans.finishExecution", {{"executionId", eid}, {"status", "completed"}, {"errorCode", "X"}}, &n);
  EXPECT_EQ(finished["execution"]["state"], "completed");
  // Finishing again with the same status gives the same answer, even without the error code;
  // another status is a conflict.
  EXPECT_EQ(changed("plans.finishExecution", {{"executionId", eid}, {"status", "completed"}}, nullptr), finished);
  plan_error("plans.finishExecution", {{"executionId", eid}, {"status", "interrupted"}}, "PLAN_EXECUTION_CONFLICT");
  // "failed" is not an accepted status, and it is refused before the id is looked up. With a valid
  // status the same unknown id gives PLAN_EXECUTION_NOT_FOUND.
  plan_error("plans.finishExecution", {{"executionId", "unknown"}, {"status", "failed"}}, "PLAN_EXECUTION_STATUS_INVALID");
  plan_error("plans.finishExecution", {{"executionId", "unknown"}, {"status", "completed"}}, "PLAN_EXECUTION_NOT_FOUND");
  Sql sql(host.data_dir());
  // Version 4 comes from submit (1), approve (2), claim (3) and finish (4). The repeated resolve
  // and finish calls did not raise it.
  EXPECT_EQ(sql.rows("SELECT status, execution_state, error_code, version FROM plan_approvals"),
            std::vector<std::string>{"approved|completed|<null>|4"});
  // One entry for each real change; the repeats and the refusals left no trace in the log.
  EXPECT_EQ(audit_kinds(), (std::vector<std::string>{"plan_entered", "plan_submitted", "plan_approval_resolved",
                                                     "plan_execution_claimed", "plan_execution_finished"}));
  // A finished execution frees the session to plan again.
  changed("plans.enter", enter("tc-enter-3", {{"kind", "goal"}}), &n);
  EXPECT_EQ(n["kind"], "goal");
}

TEST_F(Plans, ExecutionsCanBeFinishedUnclaimedAndInterrupted) {
  Sql sql(host.data_dir());
  // Runs a plan from enter to approval and returns its queued execution. The tag keeps the tool
  // call ids apart, since submit refuses one that already has a plan. It captures by reference and
  // so follows later changes of sid and turn.
  auto approved = [&](const std::string& tag, const std::string& mode) {
    changed("plans.enter", enter("enter-" + tag), nullptr);
    Json p = host.call("plans.submit", submission("submit-" + tag, {{"title", "Plan " + tag}}))["proposal"];
    Json r = host.call("plans.resolve", resolution(p, "approve", {{"targetPermissionMode", mode}}));
    return r["execution"];
  };
  Json first = approved("a", "ask");
  EXPECT_EQ(host.call("session.get", {{"id", sid}})["session"]["permissionMode"], "ask");
  // Finishes an execution that was never claimed, going straight from queued to interrupted. That
  // also frees the session for the next plan.
  Json done = host.call("plans.finishExecution", {{"executionId", first["id"]}, {"status", "interrupted"}})["execution"];
  EXPECT_EQ(done["state"], "interrupted");
  // With no error code given, an interrupted execution gets a default one; the next case shows
  // that a given text is stored unchanged.
  EXPECT_EQ(sql.texts("SELECT error_code FROM plan_approvals WHERE execution_id = '" + first["id"].get<std::string>() + "'"),
            std::vector<std::string>{"PLAN_EXECUTION_INTERRUPTED"});
  Json second = approved("b", "accept-edits");
  host.call("plans.finishExecution", {{"executionId", second["id"]}, {"status", "interrupted"}, {"errorCode", "user stop"}});
  EXPECT_EQ(sql.texts("SELECT error_code FROM plan_approvals WHERE execution_id = '" + second["id"].get<std::string>() + "'"),
            std::vector<std::string>{"user stop"});
  // Queued executions of all sessions, oldest first.
  const std::string other = create({{"projectPath", ws.path().string()}});
  Json third = approved("c", "auto");
  // From here the helpers act for the second session. The third execution stays queued in the
  // first one and does not keep the other session from planning.
  sid = other;
  turn = begin(other);
  Json fourth = approved("d", "auto");
  EXPECT_EQ(host.call("plans.queuedExecutions", Json::object())["executions"], (Json::array({third, fourth})));
  EXPECT_EQ(host.call("plans.queuedExecutions", {{"sessionId", other}})["executions"], (Json::array({fourth})));
}

TEST_F(Plans, SubmitChecksAndPlanFiles) {
  // The session has a running turn but has not entered a mode, so there is nothing to submit to.
  plan_error("plans.submit", submission("tc"), "PLAN_NOT_ACTIVE");
  expect_error("plans.enter", enter("tc", {{"kind", "Goal"}}), 1002, "kind must be 'plan' or 'goal'", "INVALID_PARAMS");
  // A kind other than the two is refused by submit as by enter, before the session is looked at.
  for (const Json& kind : {Json("Plan"), Json(""), Json("goal ")}) {
    expect_error("plans.submit", submission("tc", {{"kind", kind}, {"sessionId", "ghost"}}), 1002,
                 "kind must be 'plan' or 'goal'", "INVALID_PARAMS");
  }
  expect_error("plans.enter", enter("  "), 1002, "toolCallId required", "INVALID_PARAMS");
  changed("plans.enter", enter("tc-enter", {{"kind", "goal"}}), nullptr);
  // The session is in goal mode from here on, so valid submissions below must name that kind.
  plan_error("plans.submit", submission("tc", {{"kind", "plan"}}), "PLAN_KIND_MISMATCH");
  plan_error("plans.submit", submission("tc", {{"kind", "goal"}, {"title", "  "}}), "PLAN_INVALID_ARGUMENT");
  // A title of the wrong type fails while the parameters are read, with code 1002. The blank title
  // above is well formed and fails as a plan argument.
  expect_error("plans.submit", submission("tc", {{"title", 5}}), 1002, "title required", "INVALID_PARAMS");
  // One byte over the limit of 524288 (512 * 1024); exactly that many are accepted further down.
  plan_error("plans.submit", submission("tc", {{"kind", "goal"}, {"markdown", std::string(524289, 'x')}}),
             "PLAN_MARKDOWN_TOO_LARGE");
  // The checks come before any writing, so not even the directory exists after the refusals so
  // far.
  EXPECT_FALSE(fs::exists(ws.path() / ".kivo"));
  // The turn must be the running one; any other id makes the submission stale.
  plan_error("plans.submit", submission("tc", {{"kind", "goal"}, {"turnId", "finished"}}), "PLAN_APPROVAL_STALE");
  plan_error("plans.submit", submission("tc", {{"sessionId", "ghost"}}), "PLAN_SESSION_NOT_FOUND");
  // A session without a project path. It never entered a mode either, so the error shows that the
  // workspace is checked before the mode.
  const std::string loose = create();
  plan_error("plans.submit", submission("tc", {{"sessionId", loose}}), "PLAN_WORKSPACE_REQUIRED");

  Json p = host.call("plans.submit", submission("tc-1", {{"kind", "goal"}, {"markdown", std::string(524288, 'm')},
                                                         {"title", "Fix: the API (version 2)!"}}))["proposal"];
  const std::string rel = p["artifact"]["relativePath"];
  // The title "Fix: the API (version 2)!" is lower-cased and each run of other characters becomes
  // one dash, which gives fix-the-api-version-2 before the suffix. The directory follows the kind.
  EXPECT_TRUE(rel.starts_with(".kivo/goal/fix-the-api-version-2-")) << rel;
  EXPECT_EQ(fs::file_size(ws.path() / rel), 524288u);

  // Rejected: the session keeps planning, and may submit again; the decision repeats.
  Json n;
  // The permission mode is nonsense on purpose: a rejection does not read it and answers null for
  // it.
  Json rejected = changed("plans.resolve", resolution(p, "reject", {{"targetPermissionMode", "bogus"}}), &n);
  EXPECT_EQ(rejected["state"], "planning");
  EXPECT_EQ(rejected["execution"], nullptr);
  EXPECT_EQ(rejected["targetPermissionMode"], nullptr);
  EXPECT_EQ(rejected["proposal"]["status"], "rejected");
  EXPECT_EQ(n["execution"], nullptr);
  // The repeat leaves out the permission mode and still counts as the same decision, because that
  // value plays no part in a rejection.
  EXPECT_EQ(changed("plans.resolve", resolution(p, "reject"), nullptr), rejected);
  plan_error("plans.resolve", resolution(p, "approve", {{"targetPermissionMode", "auto"}}), "PLAN_APPROVAL_CONFLICT");
  EXPECT_EQ(host.call("session.get", {{"id", sid}})["session"]["mode"], "goal");

  // A tool call id that has a plan already, this session's rejected one or another session's,
  // is refused with what is wrong, announces nothing and leaves no file behind.
  const std::string other = create({{"projectPath", ws.path().string()}});
  const std::string other_turn = begin(other);
  host.call("plans.enter", {{"sessionId", other}, {"turnId", other_turn}, {"toolCallId", "oe"}});
  host.call("plans.submit", {{"sessionId", other}, {"turnId", other_turn}, {"toolCallId", "os"}, {"title", "Other"},
                             {"markdown", "x"}, {"question", "q"}});
  // Counts entries at every depth, directories included; the default-constructed iterator is the
  // end. Walking uses the iterator up, so the later comparison builds a new one.
  const auto files_before = std::distance(fs::recursive_directory_iterator(ws.path() / ".kivo"),
                                          fs::recursive_directory_iterator());
  // "tc-1" belongs to this session's rejected plan and "os" to the other session's pending one.
  // Tool call ids are therefore unique across sessions, and a rejection does not free them.
  for (const char* used : {"tc-1", "os"}) {
    const size_t notified = host.notifications().size();
    expect_error("plans.submit", submission(used, {{"kind", "goal"}}), 1015,
                 "PLAN_ALREADY_SUBMITTED: a plan for this tool call exists already", "PLAN_ALREADY_SUBMITTED");
    EXPECT_EQ(host.notifications().size(), notified) << used;
  }
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(ws.path() / ".kivo"), fs::recursive_directory_iterator()),
            files_before);
  EXPECT_EQ(host.call("plans.pending", {{"sessionId", sid}})["state"], "planning");
  // Without "kind" a submit asks for a plan, which a goal-mode session is not making.
  plan_error("plans.submit", submission("tc-3"), "PLAN_KIND_MISMATCH");

  // An edited plan file cannot be approved; the plan stays pending.
  Json q = host.call("plans.submit", submission("tc-2", {{"kind", "goal"}}))["proposal"];
  // The file on disk no longer matches the hash stored at submission, so approval would cover a
  // text nobody submitted. Removing the file gives a different error from changing it.
  spit(ws.path() / q["artifact"]["relativePath"].get<std::string>(), "# Something else entirely\n");
  plan_error("plans.resolve", resolution(q, "approve", {{"targetPermissionMode", "auto"}}), "PLAN_ARTIFACT_HASH_MISMATCH");
  fs::remove(ws.path() / q["artifact"]["relativePath"].get<std::string>());
  plan_error("plans.resolve", resolution(q, "approve", {{"targetPermissionMode", "auto"}}), "PLAN_ARTIFACT_NOT_READY");
  // Both failed approvals leave everything as it was: the plan still waits and the session keeps
  // its mode.
  EXPECT_EQ(host.call("plans.pending", {{"sessionId", sid}})["state"], "awaiting_approval");
  EXPECT_EQ(host.call("session.get", {{"id", sid}})["session"]["mode"], "goal");
}

TEST_F(Plans, AbortPendingListAndExpiry) {
  Sql sql(host.data_dir());
  changed("plans.enter", enter("e1"), nullptr);
  Json p = host.call("plans.submit", submission("s1"))["proposal"];
  // Another session's pending plan, newer.
  const std::string other = create({{"projectPath", ws.path().string()}});
  const std::string other_turn = begin(other);
  host.call("plans.enter", {{"sessionId", other}, {"turnId", other_turn}, {"toolCallId", "oe"}, {"kind", "goal"}});
  Json op = host.call("plans.submit", {{"sessionId", other}, {"turnId", other_turn}, {"toolCallId", "os"}, {"kind", "goal"},
                                       {"title", "Other"}, {"markdown", "x"}, {"question", "q"}})["proposal"];
  // Moves the second plan 10 units ahead in the database, so the order below does not depend on
  // both being created within the same clock tick.
  sql.exec("UPDATE plan_approvals SET created_at = created_at + 10 WHERE request_id = '" + op["id"].get<std::string>() + "'");
  Json all = quiet("plans.pending", Json::object());
  // State and kind describe a single session, so they are null when plans of all sessions are
  // asked for.
  EXPECT_EQ(all["state"], nullptr);
  EXPECT_EQ(all["kind"], nullptr);
  ASSERT_EQ(all["plans"].size(), 2u);
  // Pending plans come newest first, the opposite of queued executions.
  EXPECT_EQ(all["plans"][0]["id"], op["id"]);
  plan_error("plans.pending", {{"sessionId", "ghost"}}, "PLAN_SESSION_NOT_FOUND");

  Json n;
  // Abort gives up the pending plan, not the mode: the session goes back to planning and may
  // submit again.
  EXPECT_EQ(changed("plans.abort", {{"sessionId", sid}}, &n), (Json{{"changed", true}, {"ok", true}}));
  EXPECT_EQ(n, (Json{{"kind", "plan"}, {"sessionId", sid}, {"state", "planning"}}));
  // With nothing pending, abort succeeds without a change or a notification. An unknown session is
  // treated the same way, not as an error.
  EXPECT_EQ(quiet("plans.abort", {{"sessionId", sid}}), (Json{{"changed", false}, {"ok", true}}));
  EXPECT_EQ(quiet("plans.abort", {{"sessionId", "ghost"}}), (Json{{"changed", false}, {"ok", true}}));
  EXPECT_EQ(sql.rows("SELECT status, error_code, resolved_at IS NOT NULL FROM plan_approvals WHERE request_id = '" +
                     p["id"].get<std::string>() + "'"),
            std::vector<std::string>{"interrupted|PLAN_APPROVAL_INTERRUPTED|1"});
  plan_error("plans.resolve", resolution(p, "approve", {{"targetPermissionMode", "auto"}}), "PLAN_APPROVAL_CONFLICT");
  // Only the record changes on abort; the plan file stays in the workspace.
  EXPECT_TRUE(fs::exists(ws.path() / p["artifact"]["relativePath"].get<std::string>()));
  EXPECT_EQ(host.call("session.get", {{"id", sid}})["session"]["mode"], "plan");

  // The next pending plan runs out: every later operation sees it expired.
  Json r = host.call("plans.submit", submission("s2"))["proposal"];
  // Compares the times as text, which works as long as both use one format in which text order is
  // time order.
  EXPECT_EQ(r["expiresAt"].get<std::string>() > r["createdAt"].get<std::string>(), true);
  plan_error("session.configure", {{"id", sid}, {"mode", "agent"}}, "PLAN_CONFIGURATION_BLOCKED");
  // Ending the turn does not settle the plan, so the configuration stays blocked afterwards.
  host.call("session.endTurn", {{"turnId", turn}});
  plan_error("session.configure", {{"id", sid}, {"mode", "agent"}}, "PLAN_CONFIGURATION_BLOCKED");
  // Puts the expiry before the creation time, so the plan is overdue at once and the test need not
  // wait.
  sql.exec("UPDATE plan_approvals SET expires_at = created_at - 1 WHERE request_id = '" + r["id"].get<std::string>() + "'");
  // This read is what marks the plan as expired: the row below has changed although no
  // notification was sent. The session falls back to planning.
  EXPECT_EQ(quiet("plans.pending", {{"sessionId", sid}}), (Json{{"kind", "plan"}, {"plans", Json::array()}, {"state", "planning"}}));
  // Expiry counts as a change of the row, so the version goes from 1 to 2.
  EXPECT_EQ(sql.rows("SELECT status, error_code, version FROM plan_approvals WHERE request_id = '" +
                     r["id"].get<std::string>() + "'"),
            std::vector<std::string>{"expired|PLAN_APPROVAL_TIMEOUT|2"});
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM audit_log WHERE kind = 'plan_approval_expired' AND session_id = '" + sid + "'"), 1);
  // An expired plan answers with the timeout, while the aborted one above gave a conflict, so a
  // client can tell the two apart.
  plan_error("plans.resolve", resolution(r, "approve", {{"targetPermissionMode", "auto"}}), "PLAN_APPROVAL_TIMEOUT");
  // Overdue, it no longer blocks configuration.
  EXPECT_EQ(host.call("session.configure", {{"id", sid}, {"mode", "agent"}})["session"]["mode"], "agent");
  // A finished turn cannot enter again.
  plan_error("plans.enter", enter("e2"), "PLAN_APPROVAL_STALE");
  // The turn has ended here too, so the error shows that the session is looked up before the turn.
  plan_error("plans.enter", enter("e3", {{"sessionId", "ghost"}}), "PLAN_SESSION_NOT_FOUND");
}

TEST_F(Plans, StorageFailureInTheConfigurationGateIsInternal) {
  // Without the table, the check for a pending plan that precedes a configuration change cannot
  // run.
  Sql(host.data_dir()).exec("DROP TABLE plan_approvals");
  Json err = host.call_error("session.configure", {{"id", sid}, {"mode", "plan"}});
  EXPECT_EQ(err["code"], 1000);
  EXPECT_EQ(err["data"]["errorCode"], "INTERNAL");
  // The text is SQLite's own message, passed through under the internal code 1000 and not turned
  // into a plan error.
  EXPECT_EQ(err["message"], "no such table: plan_approvals");
  // A check that fails must stop the change. Had the host treated the failure as "no plan
  // pending", the mode would now be "plan".
  EXPECT_EQ(host.call("session.get", {{"id", sid}})["session"]["mode"], "agent");
}

}  // namespace
}  // namespace kivo::testing
