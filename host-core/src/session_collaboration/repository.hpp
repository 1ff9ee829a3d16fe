#pragma once
// The stored form of collaboration traffic: one row of session_collaboration_messages per
// message (tasks, messages and completion receipts) and one row of
// session_collaboration_links per spawned worker.
//
// Rows are inserted once as "queued" and never deleted here; they go with their target
// session. Callers hold the state lock and open the transactions where several statements
// must be atomic. Database failures are thrown unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "support/json.hpp"

namespace kivo::session_collaboration {

struct Message {
  std::string id;
  std::string plugin_id;
  std::string source_session_id;
  std::string source_title;
  std::string target_session_id;
  std::string target_title;
  std::string kind;     // "task", "message" or "completion"
  std::string content;  // a receipt's is a JSON text
  std::string status;   // "queued", "running", "completed", "failed", "cancelled", "interrupted"
  bool notify_on_completion = false;
  std::optional<std::string> turn_id;
  std::optional<std::string> reply_to_message_id;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::string created_at;  // RFC 3339
  std::string updated_at;
  int64_t remaining_hops = 0;
  std::string permission_ceiling;  // "ask", "accept-edits" or "auto"

  // The wire form: absent optional texts are left out, the hop budget is not shown.
  Json to_json() const;
};

Json to_json(const std::vector<Message>& messages);

namespace repository {

inline constexpr size_t kMaxResultChars = 12000;
inline constexpr size_t kMaxErrorChars = 2000;
inline constexpr int64_t kInitialHops = 8;
inline constexpr int64_t kPendingCallbackLimit = 64;

// The eighteen columns every read selects, in the order `row` maps them.
inline constexpr std::string_view kSelect =
    "SELECT id, plugin_id, source_session_id, source_title, target_session_id, target_title, kind, content, status, "
    "notify_on_completion, turn_id, reply_to_message_id, result, error, created_at, updated_at, remaining_hops, "
    "permission_ceiling FROM session_collaboration_messages";

// A column of the wrong type fails the read.
Message row(const db::Statement& st);

std::optional<Message> get(db::Connection& conn, std::string_view id);
std::optional<Message> existing(db::Connection& conn, std::string_view plugin_id, std::string_view source_session_id,
                                std::string_view idempotency_key);
// The newest message addressed to the session (of that turn, when one is given).
std::optional<Message> latest_incoming(db::Connection& conn, std::string_view target_session_id,
                                       const std::optional<std::string>& turn_id);
// Queued receipts addressed to the session (to any, without one), oldest first, at most 64.
std::vector<Message> pending_callbacks(db::Connection& conn, const std::optional<std::string>& target_session_id);
// Sent or received by the session, newest first.
std::vector<Message> recent(db::Connection& conn, std::string_view session_id, int64_t limit);
// The message a turn delivered (claimed), if any.
std::optional<Message> by_turn(db::Connection& conn, std::string_view turn_id);

// Stores the message as it stands, its created and updated times being now; those two texts
// of `message` are set to match. A constraint violation is thrown.
void insert(db::Connection& conn, Message& message, std::string_view idempotency_key);

// The live session's title; a missing or trashed session fails with "NOT_FOUND: session <id>".
std::string title(db::Connection& conn, std::string_view session_id);
std::optional<std::string> live_title(db::Connection& conn, std::string_view session_id);

// A queued message becomes failed with the error's first 2000 characters; any other status is
// left alone, without an error.
void fail_queued(db::Connection& conn, std::string_view message_id, std::string_view error);

// The hop budget of a new message of the sender. With a sending turn, that turn must be the
// sender's running turn ("PERMISSION_DENIED: sending turn is no longer active"). A sender
// working on the user's own input gets 8; one whose running turn delivered a message with
// budget h gets h - 1, and h <= 1 fails with "LIMIT_EXCEEDED: autonomous communication limit
// reached; await user input".
int64_t remaining_hops(db::Connection& conn, std::string_view source_session_id,
                       const std::optional<std::string>& source_turn_id);

// The provenance object of a delivered message: "messageId", "sourceSessionId",
// "sourceTitle", "targetSessionId", "kind", and "replyToMessageId" when it has one.
Json origin(const Message& message);

// Worker links.
bool is_worker(db::Connection& conn, std::string_view session_id);
void insert_link(db::Connection& conn, std::string_view worker_session_id, std::string_view created_by_session_id,
                 std::string_view plugin_id);
struct ActiveWorkers {
  int64_t by_source = 0;  // spawned by the given session for the plugin
  int64_t by_plugin = 0;  // spawned for the plugin by anyone
};
// Workers that have a running turn or a queued or running message addressed to them.
ActiveWorkers active_workers(db::Connection& conn, std::string_view plugin_id, std::string_view source_session_id);

// Queued messages addressed to the session.
int64_t queued_count(db::Connection& conn, std::string_view target_session_id);

}  // namespace repository
}  // namespace kivo::session_collaboration
