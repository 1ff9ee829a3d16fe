#pragma once
// Reads of plan_approvals. Each row is one submitted plan with its decision, expiry, plan file
// and execution. Callers hold the state lock; nothing here opens a transaction.
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "plans/model.hpp"

namespace kivo::plans::repository {

// The 23 columns of a whole row, in the order proposal_from_row reads them.
inline constexpr std::string_view kProposalColumns =
    "request_id, session_id, turn_id, tool_call_id, plan_json, title, question, status, created_at, updated_at, "
    "expires_at, resolved_at, action, target_permission_mode, feedback, error_code, artifact_relative_path, "
    "artifact_sha256, artifact_size_bytes, version, execution_id, execution_state, kind";

// A NULL where a value is required, or a column of the wrong type, fails the read. The
// artifact is present only when its path, digest and size all are (a negative size reads 0).
PlanProposal proposal_from_row(const db::Statement& row);

std::optional<PlanProposal> get_proposal(db::Connection& conn, std::string_view proposal_id);
std::optional<PlanProposal> proposal_for_execution(db::Connection& conn, std::string_view execution_id);

// "plan" or "goal" for a session in that mode, none in agent mode; a missing session fails
// with "PLAN_SESSION_NOT_FOUND".
std::optional<std::string> session_submit_kind(db::Connection& conn, std::string_view session_id);

// Whether the turn is the session's running turn.
bool live_turn_belongs_to_session(db::Connection& conn, std::string_view session_id, std::string_view turn_id);

}  // namespace kivo::plans::repository
