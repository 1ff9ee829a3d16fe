// The permission manager and the shared tool-call state (prompt index, tokens, tombstones,
// plugin waits), on a clock the tests move by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tools/call_state.hpp"
#include "tools/permissions.hpp"

namespace kivo::tools {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

// Steady time and wall time advance by the same amount, so measured ages and printed timestamps
// stay in step.
struct ManualClock {
  // Starting well past the epoch leaves room to subtract time spans without going below zero.
  Instant now = Instant{} + 1000h;
  int64_t wall_ms = 1'767'225'600'000;  // 2026-01-01T00:00:00.000Z
  void advance(std::chrono::milliseconds d) {
    now += d;
    wall_ms += d.count();
  }
  PermissionClocks clocks() {
    // The lambdas hold a pointer to this object, so it must outlive whatever receives the clocks
    // and must not be moved. The tests therefore declare it first.
    return PermissionClocks{[this] { return now; }, [this] { return wall_ms; }};
  }
};

TEST(ToolRisk, ByNameAndDeclaredRisk) {
  struct Case {
    std::string tool;
    std::optional<std::string> declared;
    Risk risk;
  };
  // The declared risk counts for plugin_ names and is ignored for built-in and mcp_ tools: Bash
  // stays high though declared low. Matching is case-sensitive, so "LOW" and unknown names such as
  // "read" fall back to medium.
  const Case cases[] = {
      {"Read", std::nullopt, Risk::low},          {"Glob", "high", Risk::low},
      {"ScheduledTaskList", std::nullopt, Risk::low}, {"ScheduledTaskCreate", std::nullopt, Risk::medium},
      {"Edit", std::nullopt, Risk::high},         {"Bash", "low", Risk::high},
      {"GenerateImages", std::nullopt, Risk::high}, {"plugin_x", "high", Risk::high},
      {"plugin_x", "low", Risk::low},             {"plugin_x", "LOW", Risk::medium},
      {"plugin_x", std::nullopt, Risk::medium},   {"mcp_srv_tool", "high", Risk::low},
      {"mcp", std::nullopt, Risk::medium},        {"read", std::nullopt, Risk::medium},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PermissionManager::tool_risk_with_declared(c.tool, c.declared), c.risk) << c.tool;
  }
}

TEST(AutomaticDecision, ModesRiskPathAndGrants) {
  using D = PermissionDecision;
  // Grants belong to one session: the row that runs Bash as "s2" finds none and has to ask.
  SessionGrants grants{{"s1", {"Bash", "plugin_grant"}}};
  struct Case {
    std::string tool;
    std::string session_mode;
    std::string permission_mode;
    bool outside = false;
    // An absent list and an empty list are separate inputs. In plan mode an empty list denies
    // plugin_x, while a list with one entry lets it pass; the same entry does not help mcp_a.
    std::optional<std::vector<std::string>> plan_safe;
    // No value means there is no automatic decision, so the user has to be asked.
    std::optional<D> decision;
    // This field is last and has a default so that rows can leave it out.
    std::string session = "s1";
  };
  // The rows also fix the order of the checks. Auto mode answers before grants, so Bash gets
  // allow_once there although a grant exists. A grant also covers paths outside the workspace,
  // while accept-edits does not. An unknown permission mode does not let Edit through.
  const Case cases[] = {
      {"Read", "agent", "ask", false, {}, D::allow_once},
      {"Read", "agent", "ask", true, {}, std::nullopt},
      {"Read", "agent", "auto", true, {}, D::allow_once},
      {"Write", "agent", "ask", false, {}, std::nullopt},
      {"Write", "agent", "accept-edits", false, {}, D::allow_once},
      {"Write", "agent", "accept-edits", true, {}, std::nullopt},
      {"Bash", "agent", "accept-edits", false, {}, D::allow_session},
      {"Bash", "agent", "ask", false, {}, std::nullopt, "s2"},
      {"Bash", "agent", "auto", false, {}, D::allow_once},
      {"Edit", "agent", "bogus", false, {}, std::nullopt},
      {"plugin_grant", "agent", "ask", true, {}, D::allow_session},
      {"mcp_a", "agent", "ask", false, {}, D::allow_once},
      // The plan-mode gate comes first and does not look at the permission mode.
      {"Write", "plan", "auto", false, {}, D::deny},
      {"Edit", "goal", "accept-edits", false, {}, D::deny},
      {"Bash", "plan", "ask", false, {}, D::allow_session},
      {"Read", "plan", "ask", false, {}, D::allow_once},
      {"plugin_x", "plan", "auto", false, std::vector<std::string>{}, D::deny},
      {"plugin_x", "plan", "auto", false, std::vector<std::string>{"preview"}, D::allow_once},
      {"mcp_a", "plan", "auto", false, std::vector<std::string>{"preview"}, D::deny},
  };
  for (const auto& c : cases) {
    auto d = PermissionManager::evaluate_auto_with_permission_mode_and_risk_and_path(
        c.session, c.tool, c.session_mode, c.permission_mode, grants, std::nullopt, c.plan_safe, c.outside);
    EXPECT_EQ(d, c.decision) << c.tool << " " << c.session_mode << " " << c.permission_mode << " outside=" << c.outside;
  }
}

TEST(PromptTexts, ReasonsAndDecisionWords) {
  // An outside path takes priority over the reason tied to the tool.
  EXPECT_EQ(prompt_reason("Read", true), "Accesses a path outside the session workspace");
  EXPECT_EQ(prompt_reason("Edit", false), "Modifies files in your workspace");
  EXPECT_EQ(prompt_reason("Bash", false), "Runs a shell command in your workspace");
  EXPECT_EQ(prompt_reason("mcp_x", false), "MCP server tool requires approval");
  EXPECT_EQ(prompt_reason("plugin_x", false), "Plugin-provided tool requires approval");
  // Without the underscore the name is not treated as a plugin tool and gets the general reason.
  EXPECT_EQ(prompt_reason("plugin", false), "High-risk tool requires approval");
  EXPECT_EQ(decision_from_text("allow-session"), PermissionDecision::allow_session);
  // The words are spelled with hyphens. Unrecognised text and a missing answer both deny, so a
  // malformed reply can never grant access.
  EXPECT_EQ(decision_from_text("allow_once"), PermissionDecision::deny);
  EXPECT_EQ(decision_from_text(std::nullopt), PermissionDecision::deny);
}

TEST(ArgumentPreview, LongStringsAreCutByCharacterAtAnyDepth) {
  // 2000 characters is the longest string kept whole; at 2001 the last one is replaced by a marker
  // that counts what was dropped.
  const std::string exact(2000, 'a');
  EXPECT_EQ(preview_value(Json(exact)), Json(exact));
  EXPECT_EQ(preview_value(Json(std::string(2001, 'a'))), Json(std::string(2000, 'a') + "\u2026 (+1 chars)"));
  // Characters, not bytes: 2500 three-byte characters keep 2000 of them.
  std::string wide;
  // This is 7500 bytes. A cut at byte 2000 would fall inside a character, since 2000 is not a
  // multiple of 3.
  for (int i = 0; i < 2500; ++i) wide += "\u4e2d";
  std::string kept;
  for (int i = 0; i < 2000; ++i) kept += "\u4e2d";
  // The long string inside the array checks that nested values are cut too, while numbers and null
  // pass through unchanged.
  Json args{{"content", wide}, {"list", Json::array({std::string(5000, 'b'), 7, nullptr})}, {"n", 1.5}};
  Json p = preview_value(args);
  EXPECT_EQ(p["content"], kept + "\u2026 (+500 chars)");
  EXPECT_EQ(p["list"][0], std::string(2000, 'b') + "\u2026 (+3000 chars)");
  EXPECT_EQ(p["list"][1], 7);
  EXPECT_TRUE(p["list"][2].is_null());
  EXPECT_EQ(p["n"], 1.5);
}

TEST(PermissionManager, RequestListingOrderAndExpiry) {
  ManualClock clock;
  PermissionManager pm(clock.clocks());
  auto first = pm.create_request_with_risk_and_shell(Json{{"command", "ls"}}, "s1", "c1", "Bash",
                                                     "Runs a shell command in your workspace", std::nullopt, "bash");
  // Same millisecond: creation order decides.
  auto second = pm.create_request_with_risk_and_shell(Json::object(), "s1", "c2", "Write", "r", std::nullopt,
                                                      std::nullopt);
  // A second session checks the filter, and the declared "low" has to reach the request because
  // this is a plugin tool.
  auto other = pm.create_request_with_risk_and_shell(Json::object(), "s2", "c3", "plugin_x", "r", "low", std::nullopt);

  Json req = first.request.to_json();
  EXPECT_EQ(req["commandShellId"], "bash");
  // No risk was declared, so this comes from the tool name.
  EXPECT_EQ(req["risk"], "high");
  EXPECT_EQ(req["timeoutMs"], 120000);
  EXPECT_EQ(req["argsPreview"], (Json{{"command", "ls"}}));
  // A missing shell id is left out of the JSON, not written as null.
  EXPECT_FALSE(second.request.to_json().contains("commandShellId"));
  EXPECT_EQ(other.request.to_json()["risk"], "low");

  Json s1 = pm.pending_requests("s1");
  ASSERT_EQ(s1.size(), 2u);
  EXPECT_EQ(s1[0]["toolCallId"], "c1");
  EXPECT_EQ(s1[1]["toolCallId"], "c2");
  EXPECT_EQ(s1[0]["createdAt"], "2026-01-01T00:00:00.000Z");
  // The expiry is the creation time plus the 120000 ms timeout, in wall time.
  EXPECT_EQ(s1[0]["expiresAt"], "2026-01-01T00:02:00.000Z");
  EXPECT_EQ(s1[0]["remainingMs"], 120000);
  // No session id means requests from all sessions.
  EXPECT_EQ(pm.pending_requests(std::nullopt).size(), 3u);

  clock.advance(119s);
  EXPECT_EQ(pm.pending_requests("s1")[0]["remainingMs"], 1000);
  clock.advance(1s);  // exactly 120 s: still pending, nothing left
  // A request expires only when its age exceeds 120 s. At exactly 120 s it survives this call and
  // is listed with 0 ms left, not with a negative number.
  pm.expire_stale();
  EXPECT_EQ(pm.size(), 3u);
  EXPECT_EQ(pm.pending_requests("s1")[0]["remainingMs"], 0);
  clock.advance(1ms);
  // The listing hides overdue requests by itself, even before expire_stale has removed them.
  EXPECT_TRUE(pm.pending_requests(std::nullopt).empty());
  pm.expire_stale();
  EXPECT_EQ(pm.size(), 0u);
  // Waiting without a deadline would hang if expiry dropped the request silently. It sends a deny,
  // so the waiting tool call always gets an answer.
  EXPECT_EQ(first.answer.wait(std::nullopt), OneShotWait::value);
  EXPECT_EQ(first.answer.take(), PermissionDecision::deny);
}

TEST(ToolCallState, ResolveAnswersOnceAndRefusesLateAnswers) {
  ManualClock clock;
  ToolCallState calls(clock.clocks());
  auto made = calls.permissions.create_request_with_risk_and_shell(Json::object(), "s1", "c1", "Write", "r",
                                                                   std::nullopt, std::nullopt);
  // Creating a request does not index it by session and call. This separate step does, and
  // cancel_pending_permission relies on it to find the request.
  calls.register_pending_permission(made.request.request_id, "s1", "c1");
  clock.advance(119s);
  EXPECT_TRUE(calls.resolve_permission(made.request.request_id, PermissionDecision::allow_session));
  EXPECT_EQ(made.answer.wait(std::nullopt), OneShotWait::value);
  EXPECT_EQ(made.answer.take(), PermissionDecision::allow_session);
  // The first answer removes the request, so a second one finds nothing and cannot change the
  // decision.
  EXPECT_EQ(calls.resolve_permission(made.request.request_id, PermissionDecision::allow_once).error(), "NOT_FOUND");
  // Withdrawn already: nothing to cancel.
  EXPECT_FALSE(calls.cancel_pending_permission("s1", "c1"));

  auto late = calls.permissions.create_request_with_risk_and_shell(Json::object(), "s1", "c2", "Write", "r",
                                                                   std::nullopt, std::nullopt);
  calls.register_pending_permission(late.request.request_id, "s1", "c2");
  // Nobody calls expire_stale here: resolve_permission checks the age itself. At 121 s the late
  // allow is refused and the waiting side receives a deny.
  clock.advance(121s);
  EXPECT_EQ(calls.resolve_permission(late.request.request_id, PermissionDecision::allow_once).error(),
            "PERMISSION_TIMEOUT");
  EXPECT_EQ(late.answer.wait(std::nullopt), OneShotWait::value);
  EXPECT_EQ(late.answer.take(), PermissionDecision::deny);
}

TEST(ToolCallState, CancelPendingPermissionDeniesOnlyThatCall) {
  ToolCallState calls;
  // With nothing registered, cancelling is harmless and reports false.
  EXPECT_FALSE(calls.cancel_pending_permission("s1", "c1"));
  auto a = calls.permissions.create_request_with_risk_and_shell(Json::object(), "s1", "c1", "Bash", "r", std::nullopt,
                                                                std::nullopt);
  auto b = calls.permissions.create_request_with_risk_and_shell(Json::object(), "s1", "c2", "Bash", "r", std::nullopt,
                                                                std::nullopt);
  calls.register_pending_permission(a.request.request_id, "s1", "c1");
  calls.register_pending_permission(b.request.request_id, "s1", "c2");
  // Session and call id are matched together, so the same call id under another session cancels
  // nothing.
  EXPECT_FALSE(calls.cancel_pending_permission("s2", "c1"));
  EXPECT_TRUE(calls.cancel_pending_permission("s1", "c1"));
  EXPECT_EQ(a.answer.wait(std::nullopt), OneShotWait::value);
  EXPECT_EQ(a.answer.take(), PermissionDecision::deny);
  EXPECT_EQ(calls.permissions.size(), 1u);
  // A deadline of now makes the wait return at once. timed_out, unlike value or closed, shows that
  // the second request is still open.
  EXPECT_EQ(b.answer.wait(std::chrono::steady_clock::now()), OneShotWait::timed_out);
}

TEST(ToolCallState, TokensTombstonesAndBusyCalls) {
  ManualClock clock;
  ToolCallState calls(clock.clocks());

  // The last argument says whether the host is shutting down; when true, registration is refused
  // with HOST_SHUTTING_DOWN.
  auto first = calls.register_bash_cancellation("s1", "c1", false);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->cancelled());
  // A session and call pair can hold one token at a time. The refused attempt must leave the first
  // token as it was, which the next line checks.
  EXPECT_EQ(calls.register_bash_cancellation("s1", "c1", false).error(), "TOOL_BUSY");
  EXPECT_FALSE(first->cancelled());
  // A live token is cancelled directly, so no tombstone is queued for a later call.
  auto abort = calls.abort_or_queue_bash("s1", "c1");
  EXPECT_TRUE(abort.aborted);
  EXPECT_FALSE(abort.queued);
  EXPECT_TRUE(first->cancelled());
  // Clearing frees the pair. Without it the next registration would fail as busy, even though the
  // token is already cancelled.
  calls.clear_bash_cancellation("s1", "c1");
  EXPECT_TRUE(calls.register_bash_cancellation("s1", "c1", false));
  calls.clear_bash_cancellation("s1", "c1");

  // An abort that comes first: the call starts cancelled within 60 s, and uncancelled after.
  abort = calls.abort_or_queue_bash("s1", "early");
  EXPECT_FALSE(abort.aborted);
  EXPECT_TRUE(abort.queued);
  // A tombstone works while it is younger than 60 s: at 59 s it still cancels the call, and at
  // exactly 60 s, tested below, it no longer does.
  clock.advance(59s);
  auto early = calls.register_bash_cancellation("s1", "early", false);
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->cancelled());
  // A tombstone cancels one call and is then removed, so it cannot hit a later call with the same
  // id.
  EXPECT_EQ(calls.tombstone_count(), 0u);  // consumed
  calls.abort_or_queue_bash("s1", "stale");
  clock.advance(60s);
  auto stale = calls.register_bash_cancellation("s1", "stale", false);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->cancelled());

  // A registered call whose listener is gone gets a tombstone instead.
  {
    // The returned token is the only one held outside the state. Leaving this scope drops it, so
    // the abort below finds the pair registered but nobody listening.
    auto gone = calls.register_bash_cancellation("s1", "gone", false);
    ASSERT_TRUE(gone);
  }
  abort = calls.abort_or_queue_bash("s1", "gone");
  EXPECT_TRUE(abort.queued);

  EXPECT_EQ(calls.register_bash_cancellation("s1", "late", true).error(), "HOST_SHUTTING_DOWN");
}

TEST(ToolCallState, TombstonesKeepTheNewest1024) {
  ManualClock clock;
  ToolCallState calls(clock.clocks());
  for (int i = 0; i < 1030; ++i) {
    calls.abort_or_queue_bash("s", "c" + std::to_string(i));
    // One millisecond between aborts gives each tombstone its own age, so the oldest are well
    // defined. The whole loop takes about 1 s of manual time, far below 60 s, so only the count
    // limit removes entries.
    clock.advance(1ms);
  }
  calls.prune_bash_abort_tombstones();
  // 1030 - 1024 = 6 entries go, c0 to c5, which makes c6 the oldest survivor.
  EXPECT_EQ(calls.tombstone_count(), 1024u);
  // The six oldest are gone: their calls start uncancelled; the seventh still counts.
  EXPECT_FALSE(calls.register_bash_cancellation("s", "c5", false)->cancelled());
  EXPECT_TRUE(calls.register_bash_cancellation("s", "c6", false)->cancelled());
}

TEST(ToolCallState, PluginWaitsEndByAnswerAbortAndShutdown) {
  ToolCallState calls;
  auto answered = calls.add_plugin_execution("e1", "s1", "c1");
  // Taking the sender removes the entry, so one execution can be answered once; the second take
  // finds nothing.
  auto sender = calls.take_plugin_execution("e1");
  ASSERT_TRUE(sender);
  EXPECT_FALSE(calls.take_plugin_execution("e1"));
  EXPECT_TRUE(sender->send(Json{{"ok", true}}));
  EXPECT_EQ(answered.answer.wait(std::nullopt), OneShotWait::value);

  auto aborted = calls.add_plugin_execution("e2", "s1", "c2");
  EXPECT_FALSE(calls.abort_plugin_executions("s1", "other"));
  EXPECT_TRUE(calls.abort_plugin_executions("s1", "c2"));
  // The waiting side learns of the abort through this token, which is separate from the answer
  // channel.
  EXPECT_TRUE(aborted.aborted.cancelled());

  auto waiting = calls.add_plugin_execution("e3", "s2", "c3");
  calls.shutdown();
  // Shutdown sends no result to a plugin wait. It closes the channel, which ends the wait with
  // closed instead of a value.
  EXPECT_EQ(waiting.answer.wait(std::nullopt), OneShotWait::closed);
  EXPECT_EQ(calls.plugin_execution_count(), 0u);
}

TEST(ToolCallState, ForgetSessionAndShutdownLeaveNothingBehind) {
  ToolCallState calls;
  // Both sessions get a grant, a pending permission and a bash token, so the test can show that
  // forgetting one leaves the other alone.
  calls.session_grants["s1"] = {"Bash"};
  calls.session_grants["s2"] = {"Write"};
  auto p1 = calls.permissions.create_request_with_risk_and_shell(Json::object(), "s1", "c1", "Write", "r",
                                                                 std::nullopt, std::nullopt);
  calls.register_pending_permission(p1.request.request_id, "s1", "c1");
  auto p2 = calls.permissions.create_request_with_risk_and_shell(Json::object(), "s2", "c2", "Write", "r",
                                                                 std::nullopt, std::nullopt);
  calls.register_pending_permission(p2.request.request_id, "s2", "c2");
  auto t1 = calls.register_bash_cancellation("s1", "b1", false);
  auto t2 = calls.register_bash_cancellation("s2", "b2", false);
  auto w1 = calls.add_plugin_execution("e1", "s1", "x1");
  // No such call is running, so this leaves a tombstone that forget_session must remove as well.
  calls.abort_or_queue_bash("s1", "future");

  calls.forget_session("s1");
  EXPECT_FALSE(calls.session_grants.contains("s1"));
  EXPECT_TRUE(calls.session_grants.contains("s2"));
  // Forgetting a session answers its open prompts with deny, so a tool call waiting on one is
  // released and does not hang.
  EXPECT_EQ(p1.answer.wait(std::nullopt), OneShotWait::value);
  EXPECT_EQ(p1.answer.take(), PermissionDecision::deny);
  // The request of s2 is the one that remains.
  EXPECT_EQ(calls.permissions.size(), 1u);
  EXPECT_TRUE(t1->cancelled());
  EXPECT_FALSE(t2->cancelled());
  EXPECT_TRUE(w1.aborted.cancelled());
  EXPECT_EQ(calls.tombstone_count(), 0u);
  // With its tombstone gone, a later call with this id starts uncancelled.
  EXPECT_FALSE(calls.register_bash_cancellation("s1", "future", false)->cancelled());

  calls.abort_or_queue_bash("s2", "queued");
  calls.shutdown();
  EXPECT_TRUE(t2->cancelled());
  // Permission waits end with an explicit deny at shutdown, while plugin waits are closed without
  // a value.
  EXPECT_EQ(p2.answer.wait(std::nullopt), OneShotWait::value);
  EXPECT_EQ(p2.answer.take(), PermissionDecision::deny);
  EXPECT_EQ(calls.tombstone_count(), 0u);
  // Tokens are gone with the shutdown: the pair can no longer be found busy.
  EXPECT_TRUE(calls.register_bash_cancellation("s2", "b2", false));
}

}  // namespace
}  // namespace kivo::tools
