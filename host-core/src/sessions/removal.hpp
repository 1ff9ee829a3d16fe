#pragma once
// The database side of removing a session.
//
// Deleting a session row takes the rows that reference it (turns, queue, messages, artifacts,
// revisions, notifications) with it through the foreign keys. The session's files
// (transcript, revisions, in-flight checkpoint, scratch folder, review snapshots) are not
// touched here. The caller holds the state lock.
#include <string_view>

#include "db/sqlite.hpp"
#include "sessions/turns.hpp"

namespace kivo::sessions {

// True when a row was deleted.
bool delete_session_row(db::Connection& conn, std::string_view session_id);

}  // namespace kivo::sessions
