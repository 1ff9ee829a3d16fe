#pragma once
// The database side of removing a project's sessions, until the sessions module exists.
//
// Deleting a session row takes the rows that reference it (turns, queue, messages, artifacts,
// revisions, notifications) with it through the foreign keys. The session's files
// (transcript, revisions, in-flight checkpoint, scratch folder, review snapshots) are not
// touched here. The caller holds the state lock.
#include <string_view>

#include "db/sqlite.hpp"

namespace kivo::sessions {

bool session_has_running_turn(db::Connection& conn, std::string_view session_id);

// True when a row was deleted.
bool delete_session_row(db::Connection& conn, std::string_view session_id);

}  // namespace kivo::sessions
