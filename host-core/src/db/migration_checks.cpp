/*
 * Repairs and checks the stored values that name a mode or a shell, so that a migration either
 * leaves them valid or stops with an error. The functions open no transaction of their own, so a
 * throw leaves earlier writes for the caller to roll back. The two that handle stored JSON take
 * the same path: parse the text, keep a copy, let the shared mode check edit the value in place,
 * and write the row only when it differs from the copy.
 */
#include "db/migration_checks.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/time.hpp"

namespace kivo::db {
namespace {

constexpr std::array<std::string_view, 5> kKnownShellIds = {"cmd", "bash", "git-bash", "windows-pwsh",
                                                            "windows-powershell"};

// A JSON text as the migrations read it: a repeated key keeps its last value.
std::expected<Json, json::ParseError> parse_json(std::string_view text) {
  return json::parse_keep_last(text);
}

}  // namespace

void validate_session_modes(Connection& conn) {
  auto st = conn.prepare("SELECT id, mode FROM sessions WHERE mode NOT IN ('agent', 'plan', 'goal') LIMIT 1");
  if (st.step()) {
    throw Error::format("session '{}' has invalid mode '{}'; expected 'agent', 'plan' or 'goal'", st.get_text(0),
                        st.get_text(1));
  }
}

void migrate_and_validate_top_level_mode(Json& value, std::string_view key, std::string_view label) {
  if (!value.is_object()) throw Error::format("{} must be an object", label);
  auto it = value.find(key);
  if (it == value.end()) return;
  if (!it->is_string()) throw Error::format("{}.{} must be the string 'agent', 'plan' or 'goal'", label, key);
  // Refers to the string inside the JSON value. Assigning to *it replaces that string, so mode
  // must not be read after the assignment.
  const auto& mode = it->get_ref<const std::string&>();
  if (mode == "chat") {
    *it = "plan";
  } else if (mode != "agent" && mode != "plan" && mode != "goal") {
    throw Error::format("{}.{} has invalid mode '{}'; expected 'agent', 'plan' or 'goal'", label, key, mode);
  }
}

void migrate_app_settings(Connection& conn, std::span<const std::string> shell_choices) {
  std::string text;
  {
    auto st = conn.prepare("SELECT value_json FROM kv WHERE ns = 'app' AND key = 'app'");
    if (!st.step()) return;
    text = st.get_text(0);
  }
  auto parsed = parse_json(text);
  if (!parsed) throw Error("app settings JSON is malformed during migration", {parsed.error().message});
  Json value = std::move(*parsed);
  if (!value.is_object()) throw Error("app settings JSON must be an object during migration");
  // The later comparison is by JSON value, so a text that differs only in spacing stays as stored
  // and keeps its updated_at.
  const Json original = value;

  value.erase("planApprovalPermissionMode");
  migrate_and_validate_top_level_mode(value, "defaultMode", "app settings");
  if (auto it = value.find("defaultCommandShell"); it != value.end()) {
    if (!it->is_string()) throw Error("app settings defaultCommandShell must be a string");
    const auto& id = it->get_ref<const std::string&>();
    // Two separate failures: with only 'cmd' in shell_choices, 'bash' passes this test and fails
    // the next as unavailable, while an id outside the list fails here as unknown.
    if (std::find(kKnownShellIds.begin(), kKnownShellIds.end(), id) == kKnownShellIds.end()) {
      throw Error::format("app settings defaultCommandShell has unknown shell ID '{}'", id);
    }
    if (std::find(shell_choices.begin(), shell_choices.end(), id) == shell_choices.end()) {
      throw Error::format("app settings defaultCommandShell '{}' is unavailable on this platform", id);
    }
  }
  if (value == original) return;
  conn.prepare("UPDATE kv SET value_json = ?1, updated_at = ?2 WHERE ns = 'app' AND key = 'app'")
      .bind_all(json::dump(value), time::now_ms())
      .exec();
}

void normalize_scheduled_config_modes(Connection& conn) {
  // All rows are read before the first UPDATE, so no SELECT is still stepping through
  // scheduled_tasks while its rows change.
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto st = conn.prepare("SELECT id, config_json FROM scheduled_tasks");
    while (st.step()) rows.emplace_back(st.get_text(0), st.get_text(1));
  }
  for (const auto& [id, text] : rows) {
    auto parsed = parse_json(text);
    if (!parsed) throw Error(fmt::format("scheduled task '{}' config_json is malformed", id), {parsed.error().message});
    Json value = std::move(*parsed);
    if (!value.is_object()) throw Error::format("scheduled task '{}' config_json must be an object", id);
    const Json original = value;
    migrate_and_validate_top_level_mode(value, "mode", fmt::format("scheduled task '{}' config_json", id));
    // An unchanged task is skipped, but the loop goes on, since a later task may still need a
    // rewrite or fail the check.
    if (value == original) continue;
    conn.prepare("UPDATE scheduled_tasks SET config_json = ?1, updated_at = ?2 WHERE id = ?3")
        .bind_all(json::dump(value), time::now_ms(), id)
        .exec();
  }
}

}  // namespace kivo::db
