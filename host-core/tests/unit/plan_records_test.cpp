// Plan approval rows on a real database: reading a row into a proposal, the execution view,
// the kind and mode vocabularies, the expiry sweep at its exact boundary, the storage failure
// of the configuration gate, and what the tool pipeline reads of a session's plan mode.
#include <gtest/gtest.h>

#include <functional>

#include "db_fixture.hpp"
#include "error_text.hpp"
#include "plans/approval.hpp"
#include "plans/mode.hpp"
#include "plans/model.hpp"
#include "plans/repository.hpp"
#include "sql_peek.hpp"

namespace kivo::testing {
namespace {

// Every test starts from its own TempDatabase, so the rows, dropped tables and altered columns of
// one test do not reach another. conn() hands out that database's connection, which the tests use
// both to call the code under test and to change rows with plain SQL.
class PlanRecords : public ::testing::Test {
 protected:
  db::Connection& conn() { return t.conn(); }
  // Inserts a pending approval with plain SQL, so a test picks the exact timestamps. The turn and
  // call ids come from the request id, 'p1' giving 'turn-p1' and 'call-p1', and the expiry is
  // created plus kApprovalTtlMs. The version is not set here; the expiry test reads it back as 1.
  void pending(const std::string& id, const std::string& session, int64_t created) {
    conn()
        .prepare(
            "INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, status, created_at, "
            "updated_at, expires_at) VALUES (?1, ?2, 'turn-' || ?1, 'call-' || ?1, '# p', 'pending', ?3, ?3, ?4)")
        .bind_all(id, session, created, created + plans::approval::kApprovalTtlMs)
        .exec();
  }
  // Each row comes back as one string with its columns joined by '|' and a null shown as <null>,
  // which lets a whole result be compared as a list.
  std::vector<std::string> rows(const std::string& sql) { return query_rows(conn(), sql); }
  TempDatabase t;
};

TEST_F(PlanRecords, RowsReadIntoProposals) {
  t.add_session("s1");
  pending("p1", "s1", 1000);
  auto p = plans::repository::get_proposal(conn(), "p1");
  ASSERT_TRUE(p);
  Json j = p->to_json();
  EXPECT_EQ(j["plan"], "# p");
  EXPECT_EQ(j["markdown"], "# p");
  EXPECT_EQ(j["kind"], "plan");
  EXPECT_EQ(j["createdAt"], "1970-01-01T00:00:01.000Z");
  // The row was created at 1000 ms, so this date pins the lifetime to 30 minutes: one second past
  // the epoch becomes 00:30:01.
  EXPECT_EQ(j["expiresAt"], "1970-01-01T00:30:01.000Z");
  // Fields that hold nothing are left out of the JSON. A key with a null value would be a
  // different answer, so the loop over the remaining keys checks that none is null.
  for (const char* absent : {"resolvedAt", "action", "targetPermissionMode", "errorCode", "executionId", "executionState",
                             "artifact"})
    EXPECT_FALSE(j.contains(absent)) << absent;
  for (auto it = j.begin(); it != j.end(); ++it) EXPECT_FALSE(it->is_null()) << it.key();
  // A proposal that is still pending has no execution, and an unknown request id gives an empty
  // result, not an error.
  EXPECT_FALSE(plans::execution_from_proposal(*p));
  EXPECT_FALSE(plans::repository::get_proposal(conn(), "nope"));

  // The artifact needs all three columns; a negative size reads as 0.
  conn().exec_batch("UPDATE plan_approvals SET artifact_relative_path = '.kivo/plan/a.md', artifact_sha256 = 'ab'");
  // The size column is still null here, so the path and the hash alone do not make an artifact.
  EXPECT_FALSE(plans::repository::get_proposal(conn(), "p1")->artifact);
  conn().exec_batch("UPDATE plan_approvals SET artifact_size_bytes = -5");
  EXPECT_EQ(plans::repository::get_proposal(conn(), "p1")->artifact->to_json(),
            (Json{{"relativePath", ".kivo/plan/a.md"}, {"sha256", "ab"}, {"sizeBytes", 0}}));

  // Approved: an execution in every state, final ones included.
  conn().exec_batch(
      "UPDATE plan_approvals SET status = 'approved', action = 'approve', target_permission_mode = 'auto', "
      "execution_id = 'e1', execution_state = 'queued', kind = 'goal'");
  for (const char* state : {"queued", "running", "completed", "interrupted"}) {
    // The row is then looked up by its execution id, not by its request id, so this loop also
    // covers the second way to reach a proposal.
    conn().prepare("UPDATE plan_approvals SET execution_state = ?1").bind(1, state).exec();
    auto e = plans::execution_from_proposal(*plans::repository::proposal_for_execution(conn(), "e1"));
    ASSERT_TRUE(e) << state;
    EXPECT_EQ(e->state, state);
    EXPECT_EQ(e->kind, "goal");
  }
  // The loop left the state at 'interrupted', so the resolution carries an execution even after
  // the run has ended.
  auto r = plans::resolution_from_proposal(*plans::repository::get_proposal(conn(), "p1"));
  EXPECT_EQ(r.status, "approved");
  EXPECT_EQ(r.target_permission_mode, "auto");
  EXPECT_TRUE(r.execution);

  // A column holding another type fails the read.
  conn().exec_batch("UPDATE plan_approvals SET created_at = 'later'");
  // SQLite keeps text that it cannot convert even in an integer column, so the update succeeds and
  // the error appears only on reading. The message names the column's index as well, so a new
  // column order in that read shows up here.
  EXPECT_EQ(error_of([&] { plans::repository::get_proposal(conn(), "p1"); }),
            "invalid column type Text at index 8, name created_at");
}

// The vocabularies match exactly: another case, a leading space or an empty string is refused,
// never corrected.
TEST_F(PlanRecords, Vocabularies) {
  EXPECT_EQ(plans::normalize_kind("plan"), "plan");
  EXPECT_EQ(plans::normalize_kind("goal"), "goal");
  for (const char* no : {"Plan", " plan", "", "chat", "agent"}) EXPECT_FALSE(plans::normalize_kind(no)) << no;
  for (const char* yes : {"ask", "accept-edits", "auto"}) EXPECT_TRUE(plans::approval::valid_permission_mode(yes));
  for (const char* no : {"inherit", "Auto", ""}) EXPECT_FALSE(plans::approval::valid_permission_mode(no));

  t.add_session("s1");
  // A new session has no plan kind. The mode 'chat' then gives the kind 'plan', while 'goal' stays
  // 'goal'.
  EXPECT_FALSE(plans::repository::session_submit_kind(conn(), "s1"));
  EXPECT_FALSE(plans::contract_mode(conn(), "s1"));
  conn().exec_batch("UPDATE sessions SET mode = 'chat' WHERE id = 's1'");
  EXPECT_EQ(plans::repository::session_submit_kind(conn(), "s1"), "plan");
  EXPECT_EQ(plans::contract_mode(conn(), "s1"), "plan");
  conn().exec_batch("UPDATE sessions SET mode = 'goal' WHERE id = 's1'");
  EXPECT_EQ(plans::contract_mode(conn(), "s1"), "goal");
  // The two readers treat a missing session differently: session_submit_kind throws, and
  // contract_mode returns the same empty result as for a session outside plan mode.
  EXPECT_EQ(error_of([&] { plans::repository::session_submit_kind(conn(), "ghost"); }), "PLAN_SESSION_NOT_FOUND");
  EXPECT_FALSE(plans::contract_mode(conn(), "ghost"));

  struct Tool {
    std::string name;
    bool allowed;
    std::string code;
  };
  // Names are compared with their case, so 'Read' is allowed and 'read' is not. The plugin code
  // depends on the prefix with its underscore: 'plugin_' alone matches, while 'plugin' gets the
  // general code.
  const Tool tools[] = {
      {"Read", true, ""},          {"Glob", true, ""},
      {"Grep", true, ""},          {"Bash", true, ""},
      {"new_context", true, ""},   {"BrowserPreview", true, ""},
      {"read", false, "TOOL_DISABLED_IN_PLAN"},
      {"Edit", false, "EDIT_DISABLED_IN_PLAN"},
      {"Write", false, "WRITE_DISABLED_IN_PLAN"},
      {"plugin_x", false, "PLUGIN_DISABLED_IN_PLAN"},
      {"plugin_", false, "PLUGIN_DISABLED_IN_PLAN"},
      {"plugin", false, "TOOL_DISABLED_IN_PLAN"},
      {"mcp_server_tool", false, "TOOL_DISABLED_IN_PLAN"},
  };
  for (const auto& tool : tools) {
    EXPECT_EQ(plans::plan_mode_allows(tool.name), tool.allowed) << tool.name;
    // The denial code is looked up only for refused tools; the empty code of an allowed row is
    // just a filler.
    if (!tool.allowed) {
      EXPECT_EQ(plans::plan_mode_denial_code(tool.name), tool.code) << tool.name;
    }
  }
}

TEST_F(PlanRecords, ApprovalsExpireExactlyAtTheirTime) {
  t.add_session("s1");
  t.add_session("s2");
  const int64_t T = 1'700'000'000'000;
  pending("a", "s1", T);
  // Created 5 ms after the first, so at the first row's expiry time this one must still be
  // pending.
  pending("b", "s2", T + 5);
  // One millisecond before the first expiry the sweep must change nothing, not even a version.
  plans::approval::expire_pending_approvals(conn(), T + plans::approval::kApprovalTtlMs - 1);
  EXPECT_EQ(rows("SELECT status, version FROM plan_approvals ORDER BY request_id"),
            (std::vector<std::string>{"pending|1", "pending|1"}));
  // The boundary belongs to the expired side: a row whose expires_at equals the given time is
  // swept. Both resolved_at and updated_at take the sweep's time, and the version goes from 1 to
  // 2.
  const int64_t at = T + plans::approval::kApprovalTtlMs;
  plans::approval::expire_pending_approvals(conn(), at);
  EXPECT_EQ(rows("SELECT request_id, status, resolved_at, updated_at, version, error_code FROM plan_approvals "
                 "ORDER BY request_id"),
            (std::vector<std::string>{"a|expired|" + std::to_string(at) + "|" + std::to_string(at) + "|2|PLAN_APPROVAL_TIMEOUT",
                                      "b|pending|<null>|" + std::to_string(T + 5) + "|1|<null>"}));
  // This is past the second expiry, which lies at at + 5. The audit log then has one entry for
  // each approval, so a row that expired in an earlier sweep is not logged again.
  plans::approval::expire_pending_approvals(conn(), at + 10);
  EXPECT_EQ(rows("SELECT session_id, payload_json FROM audit_log WHERE kind = 'plan_approval_expired' ORDER BY id"),
            (std::vector<std::string>{
                R"(s1|{"errorCode":"PLAN_APPROVAL_TIMEOUT","proposalId":"a","sessionId":"s1","status":"expired","toolCallId":"call-a","turnId":"turn-a"})",
                R"(s2|{"errorCode":"PLAN_APPROVAL_TIMEOUT","proposalId":"b","sessionId":"s2","status":"expired","toolCallId":"call-b","turnId":"turn-b"})"}));
  // Without an expiry time an approval never expires.
  pending("c", "s1", T);
  conn().exec_batch("UPDATE plan_approvals SET expires_at = NULL WHERE request_id = 'c'");
  // At the largest possible time every stored expiry would be due, so only the null can keep this
  // row pending.
  plans::approval::expire_pending_approvals(conn(), INT64_MAX);
  EXPECT_EQ(rows("SELECT status FROM plan_approvals WHERE request_id = 'c'"), std::vector<std::string>{"pending"});
}

// With the table gone, the gate must raise GateStorageError with SQLite's own text, so a caller
// can tell a broken store from a refused change.
TEST_F(PlanRecords, GateStorageFailuresAreTheirOwnKind) {
  t.add_session("s1");
  conn().exec_batch("DROP TABLE plan_approvals");
  // Without this flag the test would also pass if the call returned normally and the catch block
  // never ran.
  bool storage = false;
  try {
    plans::approval::gate_session_configure(conn(), "s1", "plan", std::nullopt, std::nullopt, std::nullopt,
                                            std::nullopt);
  } catch (const plans::approval::GateStorageError& e) {
    storage = true;
    EXPECT_EQ(e.message(), "no such table: plan_approvals");
  }
  EXPECT_TRUE(storage);
}

}  // namespace
}  // namespace kivo::testing
