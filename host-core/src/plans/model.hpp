#pragma once
// The records of the plan workflow: a submitted plan (`PlanProposal`, one row of
// plan_approvals), its plan file (`PlanArtifact`), the execution of an approved plan
// (`PlanExecution`) and the outcome of resolving a plan (`PlanResolution`).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace kivo::plans {

struct PlanArtifact {
  std::string relative_path;  // ".kivo/<kind>/<file name>"
  std::string sha256;         // lower-case hex
  uint64_t size_bytes = 0;

  // {"relativePath", "sha256", "sizeBytes"}
  Json to_json() const;
};

struct PlanProposal {
  std::string id;
  std::string session_id;
  std::string turn_id;
  std::string tool_call_id;
  std::string kind;  // "plan" or "goal"
  std::string plan;  // the Markdown as submitted
  std::string title;
  std::string question;
  std::string status;  // pending, approved, changes_requested, rejected, expired, interrupted
  std::string created_at;  // RFC 3339
  std::string updated_at;
  std::optional<std::string> expires_at;
  std::optional<std::string> resolved_at;
  std::optional<std::string> action;
  std::optional<std::string> target_permission_mode;
  std::optional<std::string> error_code;
  std::optional<PlanArtifact> artifact;
  int64_t version = 1;
  std::optional<std::string> execution_id;
  std::optional<std::string> execution_state;  // queued, running, completed, interrupted

  // Absent members are left out, never null; "plan" and "markdown" both carry the Markdown.
  Json to_json() const;
};

struct PlanExecution {
  std::string id;
  std::string proposal_id;
  std::string session_id;
  std::string kind;
  std::string plan;
  std::string title;
  std::string question;
  PlanArtifact artifact;
  std::string target_permission_mode;
  std::string state;

  Json to_json() const;
};

struct PlanResolution {
  std::string status;
  PlanProposal proposal;
  std::optional<std::string> action;
  std::optional<std::string> target_permission_mode;
  std::optional<PlanExecution> execution;
};

// "plan" or "goal" for exactly those texts (no trimming, case-sensitive), else none.
std::optional<std::string> normalize_kind(std::string_view text);

// The execution of an approved plan: present when the proposal has an execution id and state,
// an artifact and a target permission mode, whatever its status.
std::optional<PlanExecution> execution_from_proposal(const PlanProposal& proposal);
PlanResolution resolution_from_proposal(const PlanProposal& proposal);

}  // namespace kivo::plans
