/*
 * Keeps the per-message index rows and settles which id a message may be stored under. A message's
 * id is meant to go through stored_message_id first, which asks for a row in this session and then
 * for an owner elsewhere; insert_index_row writes the record's id exactly as given. Turn lookups
 * read the index, while transcript_contains_id goes to the transcript itself.
 */
#include "sessions/index.hpp"

#include "sessions/append.hpp"

#include <unordered_map>

#include "support/time.hpp"
#include "transcripts/reader.hpp"

namespace kivo::sessions {

// A plain INSERT with no conflict clause, so an id that is already taken is not replaced or
// skipped here.
void insert_index_row(db::Connection& conn, std::string_view session_id, int64_t seq,
                      const std::optional<std::string>& turn_id, const MessageRecord& record,
                      const std::optional<std::string>& text) {
  conn.cached(
          "INSERT INTO messages (\n            id, session_id, turn_id, seq, role, tool_name, is_error, text, created_at\n"
          "         ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
      ->bind_all(record.id, session_id, turn_id, seq, record.role, record.tool_name, record.is_error, text,
                 time::ts_to_ms(record.created_at))
      .exec();
}

bool message_indexed(db::Connection& conn, std::string_view session_id, std::string_view message_id) {
  auto st = conn.cached("SELECT mid FROM messages WHERE id = ?1 AND session_id = ?2");
  st->bind_all(message_id, session_id);
  return st->step();
}

std::optional<std::string> message_owner(db::Connection& conn, std::string_view message_id) {
  auto st = conn.cached("SELECT session_id FROM messages WHERE id = ?1");
  st->bind(1, message_id);
  if (!st->step()) return std::nullopt;
  return st->get_text(0);
}

bool transcript_contains_id(const std::filesystem::path& data_dir, std::string_view session_id,
                            std::string_view message_id) {
  // Reads the whole transcript for each call, so the cost grows with the session, not with the
  // position of the match.
  for (const auto& r : transcripts::read_transcript(data_dir, session_id))
    if (r.id == message_id) return true;
  return false;
}

std::map<std::string, std::string> owning_turns_for(db::Connection& conn, std::string_view session_id,
                                                    const std::vector<UiMessage>& messages) {
  std::unordered_map<std::string, std::string> indexed;
  {
    // One query for the session instead of one for each listed message; rows without a turn are
    // left out, so get_text(1) has a value.
    auto st = conn.cached("SELECT id, turn_id FROM messages\n         WHERE session_id = ?1 AND turn_id IS NOT NULL");
    st->bind(1, session_id);
    while (st->step()) indexed.emplace(st->get_text(0), st->get_text(1));
  }
  std::map<std::string, std::string> out;
  for (const auto& m : messages) {
    // extract takes the entry out of the map, so its strings can be moved and an id listed twice
    // is matched once.
    auto node = indexed.extract(m.id);
    if (node) out.emplace(std::move(node.key()), std::move(node.mapped()));
  }
  return out;
}

}  // namespace kivo::sessions

namespace kivo::sessions {
std::string stored_message_id(db::Connection& conn, std::string_view session_id, std::string_view message_id) {
  if (message_indexed(conn, session_id, message_id)) return std::string(message_id);
  // This session has no row for the id at this point, so an owner can only be another session:
  // "m1" held by session "b" becomes "a:m1" for session "a".
  auto owner = message_owner(conn, message_id);
  if (!owner) return std::string(message_id);
  return namespaced_message_id(session_id, message_id);
}
}  // namespace kivo::sessions
