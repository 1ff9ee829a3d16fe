#pragma once
// The message index: one `messages` row per stored message, over the transcript that is the
// record. Message ids are unique across all sessions. Callers hold the state lock; nothing
// here starts or commits a transaction.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "sessions/messages.hpp"

namespace kivo::sessions {

void insert_index_row(db::Connection& conn, std::string_view session_id, int64_t seq,
                      const std::optional<std::string>& turn_id, const MessageRecord& record,
                      const std::optional<std::string>& text);

bool message_indexed(db::Connection& conn, std::string_view session_id, std::string_view message_id);
// The session that indexed the id, if any.
std::optional<std::string> message_owner(db::Connection& conn, std::string_view message_id);
// Reads the transcript, not the index.
bool transcript_contains_id(const std::filesystem::path& data_dir, std::string_view session_id,
                            std::string_view message_id);
// Message id to turn id, for the listed messages indexed in this session with a turn.
std::map<std::string, std::string> owning_turns_for(db::Connection& conn, std::string_view session_id,
                                                    const std::vector<UiMessage>& messages);

}  // namespace kivo::sessions

namespace kivo::sessions {
// The id a message of this session is stored under: its own, or "<session id>:<id>" when
// another session indexed the id first.
std::string stored_message_id(db::Connection& conn, std::string_view session_id, std::string_view message_id);
}  // namespace kivo::sessions
