#pragma once
// Session rows: the settings vocabularies, the summary the interface sees, and creation.
//
// The caller holds the state lock. Failures are kivo::Error with the system's texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "support/json.hpp"

namespace kivo::sessions {

struct SessionSummary {
  std::string id;
  std::string title;
  int64_t message_count = 0;
  std::optional<std::string> project_path;
  std::optional<std::string> model_id;
  std::optional<std::string> provider_id;
  std::string mode;
  std::string thinking_level;
  std::string permission_mode;
  std::string updated_at;
  std::string created_at;

  // All eleven keys; absent texts are null.
  Json to_json() const;
};

struct CreateSessionOptions {
  std::optional<std::string> title;
  std::optional<std::string> mode;
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  std::optional<std::string> project_path;
  std::optional<std::string> thinking_level;
  std::optional<std::string> permission_mode;
};

// The selection every summary is built from: columns 0..10, live rows only.
inline constexpr std::string_view kSummarySelect =
    "SELECT s.id, s.title, s.last_seq, p.path, s.model_id, s.provider_id, s.mode, s.thinking_level, "
    "s.permission_mode, s.updated_at, s.created_at FROM sessions s LEFT JOIN projects p ON p.id = s.project_id "
    "WHERE s.deleted_at IS NULL";

SessionSummary summary_from_row(const db::Statement& row);
// The summary of a live session, without reading its transcript; none for no live row.
std::optional<SessionSummary> live_session_summary(db::Connection& conn, std::string_view session_id);

// "plan" for "plan" or "chat", "goal" for "goal", "agent" otherwise.
std::string normalize_mode(std::optional<std::string_view> mode);
bool is_contract_mode(std::string_view mode);
inline std::string default_thinking_level() { return "off"; }
inline std::string default_permission_mode() { return "inherit"; }
bool is_valid_thinking_level(std::string_view text);
bool is_valid_permission_mode(std::string_view text);
void validate_thinking_level(std::string_view text);
void validate_permission_mode(std::string_view text);
// Trimmed; refuses an empty title and one over 80 characters.
std::string normalize_session_title(std::string_view title);

SessionSummary create_session_with_options(db::Connection& conn, const CreateSessionOptions& options);

// Trashed rows still answer; no row gives nullopt.
std::optional<std::string> session_mode(db::Connection& conn, std::string_view session_id);
std::optional<std::string> session_permission_mode(db::Connection& conn, std::string_view session_id);
// RFC 3339; no row fails with "session not found: <id>".
std::string session_created_at(db::Connection& conn, std::string_view session_id);

}  // namespace kivo::sessions
