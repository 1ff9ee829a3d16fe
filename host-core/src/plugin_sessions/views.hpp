#pragma once
// A plugin's views of the sessions it imported, and their management: list, get, rename,
// delete (trash or purge) and a reduced view of the messages.
//
// A session belongs to plugin P when an import origin of P names it. list, get, rename and
// list_messages see only live sessions; delete sees trashed ones too, so a trashed session can
// be trashed again or purged. A purge is the host's one deletion of a session, handed in by the
// caller: the row and everything that references it (origin, index and search rows, turns,
// artifacts), the transcript files and the scratch folder, the review snapshots, and what the
// session's tool calls hold in memory; it is refused while the session has a running turn.
//
// Each operation reads its own parameters from the request's params, after the whole object
// passed the payload check; the first failure ends the call and nothing is written before all
// parameters are read and ownership is established. Callers hold the state lock.
#include <functional>
#include <string_view>

#include "db/database.hpp"
#include "support/json.hpp"

namespace kivo::plugin_sessions {

// {"items": [...], "nextCursor": "<offset + limit>" when the page is full}.
Json list(db::Database& db, std::string_view plugin_id, const Json& params);
// The session view with its origin data.
Json get(db::Database& db, std::string_view plugin_id, const Json& params);
// {"updated": true}; the title (at most 200 characters) changes, `updated_at` does not.
Json rename(db::Database& db, std::string_view plugin_id, const Json& params);
// Deletes a session whole; false when no session had the id.
using SessionDeletion = std::function<bool(std::string_view session_id)>;

// {"deleted": true}; "mode" "trash" (default) or "purge", which goes through `purge_session`.
Json delete_session(db::Database& db, std::string_view plugin_id, const Json& params, const SessionDeletion& purge_session);
// {"items": [...], "nextCursor": "<end>" when messages follow}.
Json list_messages(db::Database& db, std::string_view plugin_id, const Json& params);

}  // namespace kivo::plugin_sessions
