#pragma once
// Operations on a whole session after its creation: listing, configuring, renaming, moving
// to another project, deleting and counting. "Not found" is a result here, not an error.
// Callers hold the state lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "sessions/records.hpp"

namespace kivo::sessions {

// Live sessions, most recently updated first. A placeholder title ("", "New task", "New chat",
// "新对话", "新建任务", after trimming) is replaced, and stored, from the first user message.
std::vector<SessionSummary> list_sessions(db::Database& db);

// None when no live row has the id. Refusals: "mode must be plan or agent" and the
// vocabulary messages.
std::optional<SessionSummary> configure_session_with_thinking(db::Database& db, std::string_view session_id,
                                                              std::string_view mode,
                                                              const std::optional<std::string>& provider_id,
                                                              const std::optional<std::string>& model_id,
                                                              const std::optional<std::string>& thinking_level,
                                                              const std::optional<std::string>& permission_mode);

// True when a row (trashed included) has the id. Leaves `updated_at` alone.
bool rename_session(db::Connection& conn, std::string_view session_id, std::string_view title);

struct MoveSessionResult {
  enum class Kind { moved, not_found, busy } kind;
  std::optional<SessionSummary> summary;  // for moved
};
MoveSessionResult move_session_project(db::Database& db, std::string_view session_id, std::string_view project_path);

// Deletes the row (and what references it) and then the session's files. True when a row was
// deleted; when none was, no file is touched.
bool delete_session(db::Database& db, std::string_view session_id);

// Once a session's row is gone: its transcript files (left behind they would come back as an
// orphan at the next start), its cached layout and its scratch folder.
void drop_session_files(db::Database& db, std::string_view session_id);

uint64_t session_count(db::Connection& conn);

}  // namespace kivo::sessions
