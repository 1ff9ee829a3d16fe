#include "tools/pipeline.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "artifacts.hpp"
#include "audit.hpp"
#include "db/settings.hpp"
#include "outbox/notification.hpp"
#include "plans/mode.hpp"
#include "review/change_review.hpp"
#include "scratch.hpp"
#include "sessions/records.hpp"
#include "support/files.hpp"
#include "support/logging.hpp"
#include "tools/admission.hpp"
#include "tools/permissions.hpp"
#include "tools/plugin_tools.hpp"
#include "tools/shell_checks.hpp"
#include "tools/tool.hpp"
#include "tools/tool_workspace.hpp"
#include "workspace.hpp"

namespace kivo::tools {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using review::ChangeReview;
using review::ChangeReviewInput;
using review::ChangeTargetMoved;
using review::PendingChange;

constexpr std::string_view kPipelineLog = "kivo_desktop_host_core::rpc";
constexpr uint64_t kBashDefaultTimeoutMs = 60'000;

// Glob and Grep hold one too, so that a search over a huge tree ends on tools.abort and shutdown.
bool has_cancellation_token(std::string_view tool) {
  return tool == "Bash" || tool == "PlatformMedia" || tool == "GenerateImages" || tool == "Glob" || tool == "Grep";
}
bool pipeline_is_file_change(std::string_view tool) { return tool == "Write" || tool == "Edit"; }
bool gets_hashline_context(std::string_view tool) {
  return tool == "Read" || tool == "Grep" || tool == "Write" || tool == "Edit";
}
bool is_authorization_only(std::string_view tool) { return tool == "PlatformMedia" || tool == "GenerateImages"; }
bool runs_in_interface(std::string_view tool) { return is_plugin_tool_name(tool) || is_mcp_tool_name(tool); }

// What one call carries from stage to stage.
struct Call {
  const StateHandle& state;
  const outbox::LineSender& out;
  ToolsExecuteParams params{};
  Clock::time_point start{};
  std::string session_mode{};
  std::optional<std::string> command_shell_id{};  // Bash: the shell that passed the check
  std::optional<uint64_t> timeout_ms{};           // Bash: always set
  CancelToken cancel{};                           // Bash, PlatformMedia, GenerateImages
  CancelToken shutdown{};

  std::string permission_mode{};
  std::optional<fs::path> workspace_root{};
  std::optional<fs::path> scratch_dir{};
  bool external = false;
  bool prompted = false;
  bool cancelled = false;
  uint64_t permission_wait_ms = 0;

  const std::string& session_id() const { return params.session_id; }
  const std::string& tool_call_id() const { return params.tool_call_id; }
  const std::string& tool() const { return params.tool_name; }
};

void withdraw_prompt(Call& c) {
  auto guard = c.state->lock();
  guard->tool_calls.cancel_pending_permission(c.session_id(), c.tool_call_id());
}

// The end of a call refused by the permission stage (or aborted before its tool ran): its
// audit record and result, no tool run.
ToolsExecuteResult denial(Call& c) {
  withdraw_prompt(c);
  auto guard = c.state->lock();
  Json payload{{"toolName", c.tool()},
               {"toolCallId", c.tool_call_id()},
               {"mode", c.session_mode},
               {"externalPathPermission", c.external},
               {"prompted", c.prompted},
               {"permissionWaitMs", c.permission_wait_ms},
               {"totalMs", elapsed_ms(c.start)}};
  if (c.command_shell_id) payload["commandShellId"] = *c.command_shell_id;
  try {
    audit::append_to(guard->db->conn(), c.cancelled ? "tool_aborted" : "tool_denied", c.session_id(),
                     std::move(payload));
  } catch (const Error&) {
  }
  std::string_view code = "TOOL_DENIED";
  if (c.cancelled) {
    code = "TOOL_ABORTED";
  } else if (sessions::is_contract_mode(c.session_mode) && !plans::plan_mode_allows(c.tool())) {
    code = plans::plan_mode_denial_code(c.tool());
  }
  return failure_result(c.tool_call_id(), code, c.cancelled ? "tool aborted" : "permission denied", 0, !c.cancelled,
                        c.command_shell_id);
}

// The scratch folder lets Write and Edit in without asking, outside plan mode; a move needs
// both of its ends there.
bool scratch_exception(const Call& c) {
  if (sessions::is_contract_mode(c.session_mode) || !pipeline_is_file_change(c.tool()) || !c.scratch_dir) return false;
  const auto paths = tool_call_paths(c.tool(), c.params.args);
  if (paths.empty()) return false;
  for (const auto& path : paths) {
    if (!workspace::lexically_inside(*c.scratch_dir, fs::path(path))) return false;
  }
  return true;
}

// The permission stage: the decision, or the finished denial.
std::expected<PermissionDecision, ToolsExecuteResult> permission_stage(Call& c) {
  std::optional<PermissionDecision> decision;
  std::optional<PermissionManager::Created> prompt;
  {
    auto guard = c.state->lock();
    AppState& st = *guard;
    if (st.shutting_down) throw Error(std::string(kHostShuttingDown));
    st.tool_calls.permissions.expire_stale();
    c.permission_mode = effective_permission_mode(st, c.session_id(), c.params.permission_scope);
    c.workspace_root = resolve_tool_workspace_for_call(st, c.session_id(), c.params.args);
    c.scratch_dir = scratch::session_dir(st.data_dir, c.session_id());
    c.external = requires_external_path_permission(c.workspace_root, c.scratch_dir, c.tool(), c.params.args);
    decision = PermissionManager::evaluate_auto_with_permission_mode_and_risk_and_path(
        c.session_id(), c.tool(), c.session_mode, c.permission_mode, st.tool_calls.session_grants,
        c.params.declared_risk, c.params.plan_safe_actions, c.external);
    if (!decision && scratch_exception(c)) decision = PermissionDecision::allow_once;
    if (!decision) {
      prompt = st.tool_calls.permissions.create_request_with_risk_and_shell(
          c.params.args, c.session_id(), c.tool_call_id(), c.tool(), prompt_reason(c.tool(), c.external),
          c.params.declared_risk, c.command_shell_id);
      st.tool_calls.register_pending_permission(prompt->request.request_id, c.session_id(), c.tool_call_id());
      c.prompted = true;
    }
  }

  if (c.cancel.cancelled()) {
    if (prompt) withdraw_prompt(c);
    c.cancelled = true;
    decision = PermissionDecision::deny;
  } else if (prompt) {
    c.out.push(outbox::notification_line("permissions.request", prompt->request.to_json()));
    log::info(kPipelineLog, "permission required",
              {{"request_id", prompt->request.request_id},
               {"tool", c.tool()},
               {"command_shell_id", c.command_shell_id.value_or("")}});
    CancelAny stop;
    stop.join(c.cancel);
    stop.join(c.shutdown);
    const OneShotWait status = prompt->answer.wait(Clock::now() + kPromptLifetime, stop.stop_token());
    if (status == OneShotWait::value) {
      decision = prompt->answer.take().value_or(PermissionDecision::deny);
    } else if (status == OneShotWait::stopped && c.cancel.cancelled()) {
      withdraw_prompt(c);
      c.cancelled = true;
      decision = PermissionDecision::deny;
    } else {
      // The 120 s passed, or the prompt was withdrawn, expired or denied by the shutdown.
      decision = PermissionDecision::deny;
    }
    // tools.abort withdraws the prompt (deny) and sets the token in one hold of the lock: once
    // the lock is ours again a denial that came from an abort shows as one.
    if (*decision == PermissionDecision::deny && !c.cancelled && c.cancel) {
      withdraw_prompt(c);
      c.cancelled = c.cancel.cancelled();
    }
  }
  // Found aborted only now: the prompt goes, a decision already taken stands.
  if (!c.cancelled && c.cancel.cancelled() && prompt) withdraw_prompt(c);
  c.permission_wait_ms = elapsed_ms(c.start);

  if (*decision == PermissionDecision::deny) return std::unexpected(denial(c));
  if (*decision == PermissionDecision::allow_session) {
    auto guard = c.state->lock();
    guard->tool_calls.session_grants[c.session_id()].push_back(c.tool());
  }
  return *decision;
}

// The snapshot of a Write or Edit, discarded unless finalized.
class ReviewScope {
 public:
  ReviewScope(std::shared_ptr<ChangeReview> review, std::unique_ptr<PendingChange> change)
      : review_(std::move(review)), change_(std::move(change)) {}
  ReviewScope(const ReviewScope&) = delete;
  ReviewScope& operator=(const ReviewScope&) = delete;
  ~ReviewScope() {
    if (change_) review_->discard_change(*change_);
  }

  // Puts the review record into a successful result; any other result discards the change.
  void settle(ToolsExecuteResult& result, const Call& c) {
    if (!change_) return;
    std::unique_ptr<PendingChange> change = std::move(change_);
    if (!result.ok) {
      review_->discard_change(*change);
      return;
    }
    try {
      Json record = review_->finalize_change(*change);
      if (result.content.is_object()) result.content["review"] = std::move(record);
    } catch (const std::exception& e) {
      log::warn(kPipelineLog, "review snapshot finalization failed",
                {{"session_id", c.session_id()}, {"tool_call_id", c.tool_call_id()}, {"error", e.what()}});
      review_->discard_change(*change);
    }
  }

 private:
  std::shared_ptr<ChangeReview> review_;
  std::unique_ptr<PendingChange> change_;
};

// Built-in dispatch: the tool of the table, the authorization-only tools, or TOOL_NOT_FOUND.
ToolsExecuteResult run_builtin(Call& c, const std::shared_ptr<hashline::HashlineStore>& hashlines) {
  const auto start = Clock::now();
  if ((pipeline_is_file_change(c.tool()) || c.tool() == "Bash") && c.scratch_dir) {
    (void)files::create_private_dirs(*c.scratch_dir);  // a tool that needs it reports its absence
  }
  ToolOutcome outcome = std::unexpected(ToolError("TOOL_NOT_FOUND", "unknown tool: " + c.tool()));
  if (const BuiltinTool* tool = find_builtin_tool(c.tool()); tool && tool->run) {
    ToolContext ctx{.tool_name = c.tool(), .args = c.params.args, .session_id = c.session_id(),
                    .tool_call_id = c.tool_call_id()};
    if (c.params.turn_id) ctx.turn_id = *c.params.turn_id;
    ctx.workspace_root = c.workspace_root;
    ctx.scratch_dir = c.scratch_dir;
    ctx.external_path_allowed = c.external;
    if (hashlines && gets_hashline_context(c.tool())) ctx.hashline = HashlineContext{c.session_id(), hashlines};
    ctx.timeout_ms = c.tool() == "Bash" ? c.timeout_ms : c.params.timeout_ms;
    ctx.command_shell_id = c.command_shell_id.value_or("");
    ctx.cancel = c.cancel;
    ctx.outgoing = &c.out;
    try {
      outcome = tool->run(ctx);
    } catch (const Error& e) {
      // A tool's own failure is still a result the model can act on.
      log::warn(kPipelineLog, "tool failed", {{"tool", c.tool()}, {"tool_call_id", c.tool_call_id()}, {"error", e.chain_text()}});
      outcome = std::unexpected(ToolError("TOOL_FAILED", e.message()));
    }
  } else if (is_authorization_only(c.tool())) {
    outcome = Json{{"authorized", true}};
  }
  return builtin_result(c.tool(), std::move(outcome), c.params.args, elapsed_ms(start),
                        c.tool() == "Bash" ? c.command_shell_id : std::nullopt);
}

// The artifact of a successful Write or Edit in the workspace, then the "tool_execute" audit
// record; failures of either change nothing.
void record_outcome(AppState& st, const Call& c, const ToolsExecuteResult& r) {
  auto& conn = st.db->conn();
  if (r.ok && pipeline_is_file_change(c.tool()) && json::string_member(r.content, "root") == "workspace") {
    if (auto path = json::string_member(r.content, "path")) {
      const fs::path p(*path);
      const fs::path full = c.workspace_root && !p.is_absolute() ? *c.workspace_root / p : p;
      try {
        artifacts::record_on(conn, c.session_id(), workspace::path_text(full), c.tool() == "Edit" ? "edit" : "write",
                             c.params.turn_id);
      } catch (const Error&) {
      }
    }
  }
  const uint64_t total = elapsed_ms(c.start);
  const uint64_t spent = c.permission_wait_ms + r.duration_ms;
  Json payload{{"toolName", c.tool()},
               {"toolCallId", c.tool_call_id()},
               {"externalPathPermission", c.external},
               {"ok", r.ok},
               {"durationMs", r.duration_ms},
               {"errorCode", r.error_code ? Json(*r.error_code) : Json(nullptr)},
               {"prompted", c.prompted},
               {"permissionWaitMs", c.permission_wait_ms},
               {"overheadMs", spent > total ? 0 : total - spent},
               {"totalMs", total}};
  if (r.command_shell_id) payload["commandShellId"] = *r.command_shell_id;
  try {
    audit::append_to(conn, "tool_execute", c.session_id(), std::move(payload));
  } catch (const Error&) {
  }
}

// Steps after the call's token (if any) is registered.
Json run_pipeline(Call& c) {
  auto permission = permission_stage(c);
  if (!permission) return permission.error().to_json();

  // Admission: the wait ends at once on an abort or the shutdown.
  std::shared_ptr<ToolBudget> budget;
  std::shared_ptr<hashline::HashlineStore> hashlines;
  std::shared_ptr<ChangeReview> review;
  fs::path data_dir;
  {
    auto guard = c.state->lock();
    budget = guard->tool_budget;
    hashlines = guard->hashlines;
    review = guard->change_review;
    data_dir = guard->data_dir;
  }
  CancelAny wake;
  wake.join(c.cancel);
  wake.join(c.shutdown);
  auto permit = budget->acquire(c.session_id(), c.tool(), wake.stop_token());
  if (!permit) {
    if (permit.error().kind != ToolBudgetRefusal::Kind::Stopped) {
      return overloaded_result(permit.error(), c.tool_call_id(), c.tool(), c.session_id(), c.start, c.command_shell_id)
          .to_json();
    }
  }
  // Calls ending at shutdown hand their permits on, so a queued call can be granted one in the
  // same instant it is stopped: it must not start a tool either.
  if (!permit || c.shutdown.cancelled()) {
    if (c.shutdown.cancelled()) {
      return failure_result(c.tool_call_id(), "HOST_SHUTTING_DOWN", "host is shutting down", elapsed_ms(c.start), false,
                            c.command_shell_id)
          .to_json();
    }
    c.cancelled = true;
    return denial(c).to_json();
  }

  // Review snapshot of a Write or Edit; a failed preparation costs only the snapshot, but a
  // target swapped for a link since it was checked fails the call as the tool would.
  std::unique_ptr<PendingChange> pending;
  if (review && pipeline_is_file_change(c.tool())) {
    try {
      const std::vector<std::string> paths = tool_call_paths(c.tool(), c.params.args);
      pending = review->prepare_change(ChangeReviewInput{data_dir, c.session_id(), c.tool_call_id(), c.workspace_root,
                                                         c.scratch_dir, c.tool(), paths});
    } catch (const ChangeTargetMoved& e) {
      ToolsExecuteResult moved = builtin_result(c.tool(), std::unexpected(ToolError("TOOL_FAILED", e.message())),
                                                c.params.args, 0, std::nullopt);
      moved.tool_call_id = c.tool_call_id();
      auto guard = c.state->lock();
      record_outcome(*guard, c, moved);
      return moved.to_json();
    } catch (const std::exception& e) {
      log::warn(kPipelineLog, "review snapshot preparation failed",
                {{"session_id", c.session_id()}, {"tool_call_id", c.tool_call_id()}, {"error", e.what()}});
    }
  }
  ReviewScope review_scope(review, std::move(pending));

  // The shell may have changed while the call waited for permission or capacity.
  if (c.tool() == "Bash") {
    shell::ShellCatalog catalog;
    {
      auto guard = c.state->lock();
      catalog = command_shell_catalog(*guard);
    }
    auto shell = check_command_shell(c.params, catalog, c.start);
    if (!shell) return shell.error().to_json();
    c.command_shell_id = std::move(*shell);
  }

  ToolsExecuteResult result;
  const BuiltinTool* builtin = find_builtin_tool(c.tool());
  if (runs_in_interface(c.tool())) {
    result = execute_plugin_tool(c.state, c.out, c.params, c.session_mode, c.shutdown.stop_token());
  } else if (builtin && builtin->run_locked) {
    auto guard = c.state->lock();
    result = builtin->run_locked(*guard, c.params);
  } else {
    result = run_builtin(c, hashlines);
  }
  result.tool_call_id = c.tool_call_id();
  review_scope.settle(result, c);

  {
    auto guard = c.state->lock();
    record_outcome(*guard, c, result);
  }
  return result.to_json();
}

std::string default_permission_mode(AppState& st) {
  std::optional<Json> settings;
  try {
    settings = db::get_setting(st.db->conn(), db::kAppSettingsKey);
  } catch (const Error&) {
    return "ask";
  }
  if (!settings) return "auto";
  const Json* v = json::member(*settings, "defaultPermissionMode");
  if (!v || v->is_null()) return "auto";
  if (v->is_string() && (*v == "accept-edits" || *v == "auto")) return v->get<std::string>();
  return "ask";
}

}  // namespace

std::string effective_permission_mode(AppState& state, std::string_view session_id,
                                      const std::optional<std::string>& scope) {
  const std::optional<std::string> stored = sessions::session_permission_mode(state.db->conn(), session_id);
  std::string mode = stored && *stored != "inherit" ? *stored : default_permission_mode(state);
  if (scope && *scope != "inherit" && sessions::is_valid_permission_mode(*scope)) mode = *scope;
  return mode;
}

Json execute_tool_call(const StateHandle& state, const outbox::LineSender& out, ToolsExecuteParams params) {
  const auto start = Clock::now();
  Call c{state, out, std::move(params), start};
  const bool bash = c.tool() == "Bash";

  if (bash) {
    c.timeout_ms = c.params.timeout_ms.value_or(kBashDefaultTimeoutMs);
    shell::ShellCatalog catalog;
    {
      auto guard = state->lock();
      catalog = command_shell_catalog(*guard);
    }
    auto shell = check_command_shell(c.params, catalog, start);
    if (!shell) return shell.error().to_json();
    c.command_shell_id = std::move(*shell);
  }

  {
    auto guard = state->lock();
    if (guard->shutting_down) throw Error(std::string(kHostShuttingDown));
    std::optional<std::string> mode = sessions::session_mode(guard->db->conn(), c.session_id());
    if (!mode) throw Error(std::string(kSessionNotFound));
    c.session_mode = std::move(*mode);
    c.shutdown = guard->shutdown_signal.token();
  }

  if (!has_cancellation_token(c.tool())) return run_pipeline(c);

  {
    auto guard = state->lock();
    auto token = guard->tool_calls.register_bash_cancellation(c.session_id(), c.tool_call_id(), guard->shutting_down);
    if (!token) {
      // Refused before anything ran: the token registered under this call belongs to the
      // other call and must stay.
      const bool busy = token.error() == "TOOL_BUSY";
      return shell_failure_result(c.params, token.error(),
                                  busy ? "another Bash call is already active for this tool call ID"
                                       : "host is shutting down",
                                  c.command_shell_id, start)
          .to_json();
    }
    c.cancel = std::move(*token);
  }
  struct ClearToken {
    Call& c;
    ~ClearToken() {
      auto guard = c.state->lock();
      guard->tool_calls.clear_bash_cancellation(c.session_id(), c.tool_call_id());
    }
  } clear{c};
  return run_pipeline(c);
}

}  // namespace kivo::tools
