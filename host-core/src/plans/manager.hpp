#pragma once
// The plan workflow. A session in agent mode enters a contract mode ("plan" or "goal") inside
// one of its running turns, submits a plan (written to a plan file in its workspace) for the
// user's approval, and the user approves it (the session returns to agent mode with the chosen
// permission mode and the plan is queued as an execution) or rejects it (the session keeps
// planning). Pending approvals expire 30 minutes after submit, lazily, on the next operation
// that depends on them.
//
// The operations take the one connection under the state lock and group their writes, with
// their audit records, in one transaction each. Failures are bare plan codes (approval.hpp)
// or database errors; a lost race is reported ("PLAN_APPROVAL_STALE"), never retried.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "plans/model.hpp"

namespace kivo::plans {

// Agent mode to `kind`, only inside the session's running turn and while no execution of it is
// queued or running.
void enter(db::Connection& conn, std::string_view session_id, std::string_view turn_id,
           std::string_view tool_call_id, std::string_view kind);

// Publishes the plan file under `workspace_root` and records a pending approval.
PlanProposal submit(db::Connection& conn, const std::filesystem::path& workspace_root, std::string_view session_id,
                    std::string_view turn_id, std::string_view tool_call_id, std::string_view kind,
                    std::string_view title, std::string_view markdown, std::string_view question);

struct ResolveRequest {
  std::string proposal_id;
  std::string session_id;
  std::string turn_id;
  std::string tool_call_id;
  std::string action;  // "approve" or "reject"
  std::optional<int64_t> expected_version;
  std::optional<std::filesystem::path> workspace_root;
  std::optional<std::string> target_permission_mode;
};
// Approves or rejects a pending plan; repeating a decision already taken answers it again
// unchanged.
PlanResolution resolve(db::Connection& conn, const ResolveRequest& request);

// The session's pending approvals become interrupted; true when it had any.
bool abort_session(db::Connection& conn, std::string_view session_id);

// "inactive" in agent mode, else "awaiting_approval" or "planning".
std::string state_for_session(db::Connection& conn, std::string_view session_id);

// Pending approvals of the session (of all sessions without one), newest first.
std::vector<PlanProposal> pending_for_session(db::Connection& conn, const std::optional<std::string>& session_id);

}  // namespace kivo::plans
