/*
 * Answers, per session, whether a contract mode is in force and whether an approved plan is still
 * being executed, and, per tool name, whether that mode lets it run. A name that fails the allow
 * list is meant to go on to the denial code lookup, which does not check the list itself.
 */
#include "plans/mode.hpp"

#include <array>

#include "sessions/records.hpp"

namespace kivo::plans {

std::optional<std::string> contract_mode(db::Connection& conn, std::string_view session_id) {
  auto mode = sessions::session_mode(conn, session_id);
  // A missing session and one in agent mode both come back as none here;
  // repository::session_submit_kind throws for the missing one.
  if (!mode || !sessions::is_contract_mode(*mode)) return std::nullopt;
  return mode;
}

bool plan_mode_allows(std::string_view tool_name) {
  static constexpr std::array<std::string_view, 6> kAllowed{"Read", "Glob", "Grep", "Bash", "new_context",
                                                            "BrowserPreview"};
  for (auto name : kAllowed) {
    if (name == tool_name) return true;
  }
  return false;
}

std::string_view plan_mode_denial_code(std::string_view tool_name) {
  if (tool_name == "Edit") return "EDIT_DISABLED_IN_PLAN";
  if (tool_name == "Write") return "WRITE_DISABLED_IN_PLAN";
  if (tool_name.size() >= 7 && tool_name.starts_with("plugin_")) return "PLUGIN_DISABLED_IN_PLAN";
  return "TOOL_DISABLED_IN_PLAN";
}

bool execution_active(db::Connection& conn, std::string_view session_id) {
  auto st = conn.cached(
      "SELECT EXISTS(SELECT 1 FROM plan_approvals WHERE session_id = ?1 AND execution_state IN ('queued', 'running'))");
  st->bind(1, session_id);
  // EXISTS yields one row holding 0 or 1, so the value decides, not the presence of a row.
  return st->step() && st->get_i64(0) != 0;
}

}  // namespace kivo::plans
