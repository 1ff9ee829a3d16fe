#pragma once
// Cutting or replacing a session's history as a whole.
//
// A rewrite replaces the transcript in one rename and then rebuilds the session's index rows
// in one transaction. Between the two a crash would leave a transcript that the index does
// not describe, so a rewrite first records itself in the database; the mark is cleared by the
// index transaction, and start-up rebuilds the index of every session still marked from its
// transcript. A new list whose ids repeat, or that holds an id another session indexed, is
// refused before anything is written.
//
// Callers hold the state lock. Failures are kivo::Error with the system's texts.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "sessions/messages.hpp"
#include "support/json.hpp"

namespace kivo::sessions {

struct TruncateRevisionMeta {
  std::string root_user_id;
  int64_t revision_count = 0;
  int64_t active_revision = 0;
};

struct TruncateFromResult {
  std::optional<std::string> aborted_turn_id;
  std::optional<TruncateRevisionMeta> revision;
  int64_t kept_count = 0;
  int64_t discarded_count = 0;
  bool ok = true;

  // Every key present; absent values are null.
  Json to_json() const;
};

// Removes the message `from_message_id` (trimmed) names and everything after it, or keeps the
// first `truncate_before` messages. Ends a running turn as aborted, archives the removed
// branch as an inactive revision of its root user message, rewrites the session and removes
// its in-flight checkpoint. Refusals: "NOT_FOUND: session not found", "NOT_FOUND:
// truncateFromMessageId is not in this session", "INVALID_PARAMS: truncateBefore must be
// non-negative", "INVALID_PARAMS: fromMessageId or truncateBefore required",
// "PERMISSION_DENIED: session messages cannot be edited or regenerated".
TruncateFromResult truncate_from(db::Database& db, std::string_view session_id,
                                 const std::optional<std::string>& from_message_id,
                                 std::optional<int64_t> truncate_before);

// Replaces every message of the session with `messages`, after archiving the live branches of
// the revision groups the new list drops (except the preserved roots). Compactions that still
// fit the new list stay; kept ids keep their turn.
void rewrite_transcript(db::Database& db, std::string_view session_id, const std::vector<UiMessage>& messages,
                        const std::vector<std::string>& preserved_roots);

// --- Shared with revision activation ---

// Refuses a list in which an id repeats ("message id appears twice in the new history: <id>")
// or that holds an id indexed for another session ("message id is indexed for another
// session: <id>").
void check_replacement_ids(db::Connection& conn, std::string_view session_id, const std::vector<UiMessage>& messages);

// The compactions that still fit the records: the record of its "throughMessageId" is there,
// and the record of its "firstKeptMessageId", when it has one, comes no later. Order kept.
std::vector<transcripts::CompactionRecord> kept_compactions(const std::vector<MessageRecord>& records,
                                                            std::vector<transcripts::CompactionRecord> compactions);

// Message id to turn id for the session's index rows that have a turn.
std::map<std::string, std::string> indexed_turns(db::Connection& conn, std::string_view session_id);

// Writes the new transcript and then, in one transaction, `in_transaction` (may be empty),
// the index rows numbered in list order and `last_seq`/`updated_at`. The rewrite mark is set
// before the transcript is replaced and cleared inside that transaction.
void commit_rewrite(db::Database& db, std::string_view session_id, std::string_view created_at,
                    const std::vector<MessageRecord>& records, const std::vector<std::optional<std::string>>& texts,
                    const std::vector<transcripts::CompactionRecord>& compactions,
                    const std::map<std::string, std::string>& turns, const std::function<void()>& in_transaction);

// Start-up: rebuilds the index of every session whose rewrite was cut off, from its
// transcript. A session that fails is logged and left marked for the next start.
void recover_interrupted_rewrites(db::Database& db);

}  // namespace kivo::sessions
