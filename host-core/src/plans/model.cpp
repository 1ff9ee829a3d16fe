/*
 * Turns plan records into JSON and derives the narrower records from a full proposal. The proposal
 * is the source: an execution is copied out of it once its optional fields are filled, and a
 * resolution bundles the proposal with that execution. Nothing here touches the database or checks
 * the status text.
 */
#include "plans/model.hpp"

namespace kivo::plans {

Json PlanArtifact::to_json() const {
  return Json{{"relativePath", relative_path}, {"sha256", sha256}, {"sizeBytes", size_bytes}};
}

Json PlanProposal::to_json() const {
  Json out{{"id", id},
           {"sessionId", session_id},
           {"turnId", turn_id},
           {"toolCallId", tool_call_id},
           {"kind", kind},
           {"plan", plan},
           {"markdown", plan},
           {"title", title},
           {"question", question},
           {"status", status},
           {"createdAt", created_at},
           {"updatedAt", updated_at},
           {"version", version}};
  // Assigning the optional directly would not give the documented shape, so a key is created only
  // when there is a value.
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    if (v) out[key] = *v;
  };
  put("expiresAt", expires_at);
  put("resolvedAt", resolved_at);
  put("action", action);
  put("targetPermissionMode", target_permission_mode);
  put("errorCode", error_code);
  put("executionId", execution_id);
  put("executionState", execution_state);
  if (artifact) out["artifact"] = artifact->to_json();
  return out;
}

Json PlanExecution::to_json() const {
  return Json{{"id", id},
              {"proposalId", proposal_id},
              {"sessionId", session_id},
              {"kind", kind},
              {"plan", plan},
              {"title", title},
              {"question", question},
              {"artifact", artifact.to_json()},
              {"targetPermissionMode", target_permission_mode},
              {"state", state}};
}

std::optional<std::string> normalize_kind(std::string_view text) {
  if (text == "plan" || text == "goal") return std::string(text);
  return std::nullopt;
}

// All four optionals are dereferenced below, so this check has to cover each of them.
std::optional<PlanExecution> execution_from_proposal(const PlanProposal& p) {
  if (!p.execution_id || !p.execution_state || !p.artifact || !p.target_permission_mode) return std::nullopt;
  // Positional initialisation in the member order of PlanExecution. Nearly all members are
  // strings, so a swapped pair or a reordered struct would still compile and put values under the
  // wrong names.
  return PlanExecution{*p.execution_id, p.id,    p.session_id, p.kind, p.plan, p.title, p.question, *p.artifact,
                       *p.target_permission_mode, *p.execution_state};
}

PlanResolution resolution_from_proposal(const PlanProposal& p) {
  // The action and target mode are repeated beside the full proposal copy; the execution stays
  // empty while any of its four sources is missing.
  return PlanResolution{p.status, p, p.action, p.target_permission_mode, execution_from_proposal(p)};
}

}  // namespace kivo::plans
