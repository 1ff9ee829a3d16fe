#pragma once
// Forking: the history of a session, whole or up to one message, copied into a new session
// with the same settings. Every message, tool call and compaction of the copy gets a fresh id
// (message ids are unique across the index) and the pasted files the copy names come along.
// The source is never changed. Only the history travels: no turns, revisions, checkpoint,
// queue or artifacts.
//
// The transcript is written first, then the row and its index rows in one transaction; a
// failure removes the new transcript and the copied files again. Callers hold the state lock.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/database.hpp"
#include "sessions/read.hpp"
#include "support/json.hpp"
#include "transcripts/records.hpp"

namespace kivo::sessions {

using IdMap = std::unordered_map<std::string, std::string>;

struct ForkSessionResult {
  enum class Kind { forked, not_found, busy } kind;
  std::optional<SessionDetail> detail;  // for forked
};

// not_found: no live source row, or `through_message_id` (trimmed) names no message of it.
// busy: the source has a running turn and the fork is not through a settled assistant reply.
ForkSessionResult fork_session_through(db::Database& db, std::string_view source_id,
                                       const std::optional<std::string>& title,
                                       const std::optional<std::string>& through_message_id);

struct ClonedRecords {
  std::vector<MessageRecord> records;
  IdMap message_ids;    // old message id to new
  IdMap tool_call_ids;  // old "callId"/"toolCallId" to new, one map for both keys
};

// Fresh ids for the records and their top-level block call ids; revision keys leave meta, and
// reviews in tool results are no longer reversible.
ClonedRecords clone_records_for_fork(std::vector<MessageRecord> records);

// None when the compaction's through message is not carried.
std::optional<transcripts::CompactionRecord> clone_compaction_for_fork(const transcripts::CompactionRecord& compaction,
                                                                       const IdMap& message_ids,
                                                                       const IdMap& tool_call_ids);

// Every string that equals a key as a whole becomes the key's value; object keys stay.
void remap_value_strings(Json& value, const IdMap& map);

}  // namespace kivo::sessions
