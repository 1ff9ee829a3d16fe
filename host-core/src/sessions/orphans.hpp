#pragma once
// Rebuilding the rows of sessions whose transcript outlived them.
//
// A transcript without a `sessions` row is an orphan: fork and import write the transcript
// before the row, so a stop between the two leaves one behind. The transcript is the record,
// so the row and every index row are rebuilt from it, in one transaction per session: a
// session is either fully restored or not at all. A message id that another session already
// indexed is renamed to "<session id>:<id>" in the transcript (its compactions included) and
// in the index. Nothing else of the lost row (project, provider, model, mode) comes back.
// Callers hold the state lock, or run before the host serves requests.
#include <cstdint>
#include <string_view>

#include "db/database.hpp"
#include "db/sqlite.hpp"

namespace kivo::sessions {

inline constexpr std::string_view kRecoveredSessionTitle = "Recovered session";

// Restores every orphaned transcript, in ascending id order; returns how many rows were
// rebuilt. A session that fails is logged ("orphaned session restore failed") and skipped;
// only a failure to list the transcripts is thrown.
uint64_t recover_orphaned_sessions(db::Database& db);

// True when it rebuilt the row; false when the row exists or there is no transcript. An id
// that cannot name a transcript fails with "invalid session id: ...".
bool restore_orphaned_session(db::Database& db, std::string_view session_id);

// Inserts a bare row: thinking level "off", permission mode "inherit", every other column its
// default. Runs on the caller's open transaction; a row with the id already there fails.
void insert_recovered_session_row(db::Connection& conn, std::string_view session_id, std::string_view title,
                                  int64_t message_count, int64_t created_at_ms, int64_t updated_at_ms);

}  // namespace kivo::sessions
