#pragma once
// Guards of the plan workflow. Approvals expire lazily: every check that depends on pending
// approvals sweeps the overdue ones first. Callers hold the state lock.
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace kivo::plans::approval {

// Pending approvals whose `expires_at` has come become "expired", each with an audit record;
// one transaction.
void expire_pending_approvals(db::Connection& conn);

// Refuses a real change of a session's settings with "PLAN_CONFIGURATION_BLOCKED" while the
// session has a pending approval, a queued or running execution, or a running turn. A request
// that changes nothing, or names no session, passes.
void gate_session_configure(db::Connection& conn, std::string_view session_id, std::string_view mode,
                            const std::optional<std::string>& provider_id, const std::optional<std::string>& model_id,
                            const std::optional<std::string>& thinking_level,
                            const std::optional<std::string>& permission_mode);

}  // namespace kivo::plans::approval
