#pragma once
// Turn notifications: one row in the table notifications when a turn ends completed or
// failed, at most one per turn, the newest 200 kept.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "support/json.hpp"

namespace kivo::notifications {

inline constexpr int64_t kKeep = 200;
inline constexpr int64_t kMaxListLimit = 200;

struct Notification {
  std::string id;
  std::string kind;  // "task.completed" or "task.failed"
  std::string session_id;
  std::string session_title;  // as it was when the turn ended
  std::string turn_id;
  std::optional<std::string> error_code;
  int64_t created_at = 0;  // Unix milliseconds
  std::optional<int64_t> read_at;

  // All eight keys; times as RFC 3339 text, absent values as null.
  Json to_json() const;
};

struct ListResult {
  std::vector<Notification> notifications;
  int64_t unread_count = 0;  // every unread row, whatever the filter and limit
};

// Writes the notification of a turn that ended with `status` "completed" or "error", then
// trims to the newest 200. nullopt (nothing written) for any other status, an unknown turn
// and a turn that already has one. Runs inside the caller's transaction. Throws on database
// errors.
std::optional<Notification> insert_for_terminal_turn(db::Connection& conn, std::string_view turn_id,
                                                     std::string_view status,
                                                     const std::optional<std::string>& error_code);

// Newest first (creation time, then id); the limit is clamped to 1..200.
ListResult list(db::Connection& conn, bool unread_only, int64_t limit);

// Sets the read time unless already set; true when the notification exists.
bool mark_read(db::Connection& conn, std::string_view id);
void mark_all_read(db::Connection& conn);
void clear(db::Connection& conn);

}  // namespace kivo::notifications
