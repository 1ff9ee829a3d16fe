#pragma once
// Appending interface messages and compactions to a session.
//
// The transcript line is written and flushed before the index is touched; then one
// transaction raises `last_seq`, takes its old value as the row's `seq` and writes the index
// row. Appends are idempotent so that the interface's outbox can replay: a stored id writes
// nothing again, except a streaming assistant reply, which is stored once and then replaced
// in place by the first send of that id with another status. Callers hold the state lock.
#include <optional>
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "sessions/messages.hpp"

namespace kivo::sessions {

void append_message(db::Database& db, std::string_view session_id, UiMessage message,
                    std::optional<std::string> turn_id);

// The turn id must already be valid for the session.
void append_record(db::Database& db, std::string_view session_id, std::string_view created_at,
                   const MessageRecord& record, const std::optional<std::string>& text,
                   const std::optional<std::string>& turn_id);

// "<session id>:<message id>", the stored id of a message another session already indexed.
std::string namespaced_message_id(std::string_view session_id, std::string_view message_id);

// True when the newest record with the id in the transcript is a streaming assistant reply.
bool streaming_assistant_indexed(db::Database& db, std::string_view session_id, std::string_view message_id);

// When the transcript already holds the record's id (an earlier append whose indexing
// failed), replaces that line and rebuilds the session's index from the transcript.
bool repair_unindexed_transcript_message(db::Database& db, std::string_view session_id, const MessageRecord& record);

// Refuses an empty id, summary or throughMessageId and a negative tokensBefore with
// "invalid compaction record"; a session without row fails with "session not found: <id>".
void append_compaction(db::Database& db, std::string_view session_id, const transcripts::CompactionRecord& compaction);

}  // namespace kivo::sessions
