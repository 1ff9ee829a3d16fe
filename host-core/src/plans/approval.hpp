#pragma once
// Guards of the plan workflow. Approvals expire lazily: every check that depends on pending
// approvals sweeps the overdue ones first. Callers hold the state lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "support/error.hpp"

namespace kivo::plans::approval {

// A pending approval expires this long after its submit.
inline constexpr int64_t kApprovalTtlMs = 30 * 60 * 1000;

// The plan workflow's own failures: the whole text is the code ("PLAN_NOT_FOUND"), or the code
// and what is wrong ("PLAN_ALREADY_SUBMITTED: ...").
inline Error plan_error(std::string_view code) { return Error(std::string(code)); }
inline Error plan_error(std::string_view code, std::string_view detail) {
  return Error(std::string(code) + ": " + std::string(detail));
}

// The modes an approved plan may hand the session: "ask", "accept-edits", "auto".
bool valid_permission_mode(std::string_view mode);

// Pending approvals whose `expires_at` has come (at `now_ms` exactly, not a millisecond
// later) become "expired", each with an audit record; one transaction, a savepoint inside a
// caller's. A failure rolls the whole sweep back.
void expire_pending_approvals(db::Connection& conn, int64_t now_ms);
void expire_pending_approvals(db::Connection& conn);

// A storage failure inside the configuration gate. Session configuration answers it as an
// internal error, not as a bad parameter.
class GateStorageError : public Error {
 public:
  explicit GateStorageError(const Error& cause) : Error(cause.message(), cause.causes()) {}
};

// Refuses a real change of a session's settings with "PLAN_CONFIGURATION_BLOCKED" while the
// session has a pending approval, a queued or running execution, or a running turn. A request
// that changes nothing, or names no session, passes. Database failures are GateStorageError.
void gate_session_configure(db::Connection& conn, std::string_view session_id, std::string_view mode,
                            const std::optional<std::string>& provider_id, const std::optional<std::string>& model_id,
                            const std::optional<std::string>& thinking_level,
                            const std::optional<std::string>& permission_mode);

}  // namespace kivo::plans::approval
