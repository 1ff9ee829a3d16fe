#pragma once
// The turn queue: user turns that wait in a session until the interface starts them.
//
// The host only stores the queue (`turn_queue`); the interface pushes, lists, moves,
// prioritizes and removes entries and begins the turns itself. A session holds at most 8
// entries. A push with an idempotency key that this session and principal already used
// returns the stored entry when the input hash matches, and is refused when it does not.
// Callers hold the state lock. Failures are kivo::Error with the texts below.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "support/json.hpp"

namespace kivo::turn_queue {

inline constexpr int64_t kMaxEntriesPerSession = 8;

inline constexpr std::string_view kQueueFull = "QUEUE_FULL";
inline constexpr std::string_view kIdempotencyConflict = "IDEMPOTENCY_CONFLICT";
inline constexpr std::string_view kAlreadyPrioritized = "ALREADY_PRIORITIZED";
// Refusals of an input that cannot become an entry.
inline constexpr std::string_view kInvalidPermissionMode =
    "INVALID_PARAMS: permissionMode must be one of inherit, ask, accept-edits, auto";
inline constexpr std::string_view kUnknownSessionMessage =
    "INVALID_PARAMS: sessionMessageId must name a queued collaboration message addressed to this session";

struct QueuedTurn {
  std::string id;
  std::string session_id;
  std::string principal;
  std::optional<std::string> idempotency_key;
  std::string input_hash;
  std::string content;
  std::optional<std::string> session_message_id;
  std::optional<Json> attachments;
  std::string permission_mode;
  int64_t position = 0;
  std::optional<int64_t> priority;
  std::string created_at;  // RFC 3339 with milliseconds

  // Absent optional values are left out.
  Json to_json() const;
};

struct QueuedTurnInput {
  std::optional<std::string> id;
  std::string session_id;
  std::string principal;
  std::optional<std::string> idempotency_key;
  std::string input_hash;
  std::string content;
  std::optional<std::string> session_message_id;
  std::optional<Json> attachments;
  std::string permission_mode;
};

// Reads the parameters of a push, by key from an object or by position from an array of the
// nine values; the reader's message on failure ("missing field `sessionId`", ...).
std::expected<QueuedTurnInput, std::string> input_from_value(Json value);

enum class Direction { up, down };

// Fails with "session not found: <id>" (a trashed row still counts), "IDEMPOTENCY_CONFLICT",
// "QUEUE_FULL", or one of the INVALID_PARAMS refusals above. A replay returns the stored entry
// without checking the limit. A failed push leaves the queue as it was.
QueuedTurn push(db::Connection& conn, QueuedTurnInput input);

// One session's entries in queue order (prioritized first by priority, then by position), or
// with no session id every entry, grouped by session id ascending.
std::vector<QueuedTurn> list(db::Connection& conn, const std::optional<std::string>& session_id);

// True when an entry was deleted; the other positions stay.
bool remove(db::Connection& conn, std::string_view entry_id);

// Swaps the entry with its nearest unprioritized neighbour in that direction. False for an
// unknown or prioritized entry, or when there is no such neighbour.
bool reorder(db::Connection& conn, std::string_view entry_id, Direction direction);

// Gives the entry the session's next priority. Nothing for an unknown id; fails with
// "ALREADY_PRIORITIZED" when the entry has one.
std::optional<QueuedTurn> prioritize(db::Connection& conn, std::string_view entry_id);

// A row of the queue's column list (id, session_id, principal, idempotency_key, input_hash,
// content, attachments_json, permission_mode, position, created_at, session_message_id,
// priority). Attachments text that does not parse is left out.
QueuedTurn row_to_entry(const db::Statement& row);

}  // namespace kivo::turn_queue
