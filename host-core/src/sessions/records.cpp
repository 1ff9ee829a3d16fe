/*
 * Holds the rules for session settings and moves session rows between the database and
 * SessionSummary. Creation fills in defaults, checks the settings, resolves the project and
 * inserts the row, then returns a summary built from the same values without reading the row back.
 * Reads of a summary go through kSummarySelect and summary_from_row, which must agree on the
 * column order.
 */
#include "sessions/records.hpp"

#include <array>

#include "db/projects.hpp"
#include "support/error.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace kivo::sessions {
namespace {

// validate_thinking_level spells out the same ten words in its error text, so a change here needs
// one there too.
constexpr std::array<std::string_view, 10> kThinkingLevels = {"off",  "minimal", "low",  "medium", "high",
                                                              "xhigh", "max",    "none", "ultra",  "omit"};
// The error text of validate_permission_mode and kInvalidPermissionMode of the turn queue list
// these words as well.
constexpr std::array<std::string_view, 4> kPermissionModes = {"inherit", "ask", "accept-edits", "auto"};

// Counts UTF-8 code points by skipping continuation bytes, whose top bits are 10. "é" is the two
// bytes C3 A9 and counts once.
size_t record_char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json SessionSummary::to_json() const {
  return Json{{"id", id},
              {"title", title},
              {"messageCount", message_count},
              {"projectPath", opt_json(project_path)},
              {"modelId", opt_json(model_id)},
              {"providerId", opt_json(provider_id)},
              {"mode", mode},
              {"thinkingLevel", thinking_level},
              {"permissionMode", permission_mode},
              {"updatedAt", updated_at},
              {"createdAt", created_at}};
}

// Columns are read by position, so a reordered selection would fill the wrong fields. Column 2 is
// last_seq, which serves as the message count.
SessionSummary summary_from_row(const db::Statement& row) {
  SessionSummary s;
  s.id = row.get_text(0);
  s.title = row.get_text(1);
  s.message_count = row.get_i64(2);
  s.project_path = row.get_opt_text(3);
  s.model_id = row.get_opt_text(4);
  s.provider_id = row.get_opt_text(5);
  s.mode = row.get_text(6);
  s.thinking_level = row.get_text(7);
  s.permission_mode = row.get_text(8);
  s.updated_at = time::ms_to_ts(row.get_i64(9));
  s.created_at = time::ms_to_ts(row.get_i64(10));
  return s;
}

std::optional<SessionSummary> live_session_summary(db::Connection& conn, std::string_view session_id) {
  // The selection already ends in a WHERE clause, so the id test can only be added with AND.
  auto st = conn.cached(std::string(kSummarySelect).append(" AND s.id = ?1"));
  st->bind(1, session_id);
  if (!st->step()) return std::nullopt;
  return summary_from_row(*st);
}

std::string normalize_mode(std::optional<std::string_view> mode) {
  // An absent mode equals none of these words and falls through to "agent", as an unknown word
  // does.
  if (mode == "plan" || mode == "chat") return "plan";
  if (mode == "goal") return "goal";
  return "agent";
}

bool is_contract_mode(std::string_view mode) { return mode == "plan" || mode == "goal"; }

bool is_valid_thinking_level(std::string_view text) {
  for (auto w : kThinkingLevels)
    if (w == text) return true;
  return false;
}

bool is_valid_permission_mode(std::string_view text) {
  for (auto w : kPermissionModes)
    if (w == text) return true;
  return false;
}

void validate_thinking_level(std::string_view text) {
  if (!is_valid_thinking_level(text))
    throw Error("thinkingLevel must be one of off, none, minimal, low, medium, high, xhigh, max, ultra, omit");
}

void validate_permission_mode(std::string_view text) {
  if (!is_valid_permission_mode(text)) throw Error("permissionMode must be one of inherit, ask, accept-edits, auto");
}

std::string normalize_session_title(std::string_view title) {
  // Trimming comes before the count, so 80 characters with spaces around them pass and 81 are
  // refused.
  std::string_view t = unicode::trim_whitespace(title);
  if (t.empty()) throw Error("session title must not be empty");
  if (record_char_count(t) > 80) throw Error("session title must be at most 80 characters");
  return std::string(t);
}

SessionSummary create_session_with_options(db::Connection& conn, const CreateSessionOptions& o) {
  const int64_t now = time::now_ms();
  SessionSummary s;
  s.id = uuid::new_v4();
  s.title = o.title.value_or("New task");
  s.mode = normalize_mode(o.mode);
  s.thinking_level = o.thinking_level.value_or(default_thinking_level());
  // Both settings are checked before the project is touched, so a refused value leaves neither a
  // project row nor a session row. The defaults pass through the same checks.
  validate_thinking_level(s.thinking_level);
  s.permission_mode = o.permission_mode.value_or(default_permission_mode());
  validate_permission_mode(s.permission_mode);
  std::optional<int64_t> project_id;
  // A path of whitespace only counts as no project, and the session is created without one.
  if (o.project_path && !unicode::trim_whitespace(*o.project_path).empty()) {
    project_id = db::upsert_project_row(conn, *o.project_path, false);
    if (!project_id) throw Error("project path must not be blank");
    // The summary reports the path held by the project row, as a later read through the join
    // would, rather than the caller's text.
    s.project_path = db::project_path(conn, *project_id);
  }
  s.model_id = o.model_id;
  s.provider_id = o.provider_id;
  // Parameter 9 is used twice, so a new row has equal creation and update times.
  conn.cached(
          "INSERT INTO sessions (id, title, project_id, provider_id, model_id, mode, thinking_level, "
          "permission_mode, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)")
      ->bind_all(s.id, s.title, project_id, s.provider_id, s.model_id, s.mode, s.thinking_level, s.permission_mode,
                 now)
      .exec();
  s.updated_at = s.created_at = time::ms_to_ts(now);
  return s;
}

std::optional<std::string> session_mode(db::Connection& conn, std::string_view session_id) {
  auto st = conn.cached("SELECT mode FROM sessions WHERE id = ?1");
  st->bind(1, session_id);
  if (!st->step()) return std::nullopt;
  // A stored "chat" is reported as "plan", and a word outside the known modes as "agent".
  return normalize_mode(st->get_text(0));
}

std::optional<std::string> session_permission_mode(db::Connection& conn, std::string_view session_id) {
  auto st = conn.cached("SELECT permission_mode FROM sessions WHERE id = ?1");
  st->bind(1, session_id);
  if (!st->step()) return std::nullopt;
  return st->get_text(0);
}

std::string session_created_at(db::Connection& conn, std::string_view session_id) {
  auto st = conn.cached("SELECT created_at FROM sessions WHERE id = ?1");
  st->bind(1, session_id);
  if (!st->step()) throw Error("session not found: " + std::string(session_id));
  return time::ms_to_ts(st->get_i64(0));
}

}  // namespace kivo::sessions
