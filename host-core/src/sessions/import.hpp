#pragma once
// Importing a session made outside the host, under the id it already has. The id decides the
// session's `source`: "import-<name>-…" records the agent name ("claude-code", "opencode",
// "codex", "kivo"), any other "import-…" id records "external", other ids none.
//
// An id that already has a row or a transcript is left alone and reported as skipped, so an
// import can be sent again safely. Imported messages carry no `sessionMessage`: a new session
// has had no deliveries. The transcript is written first, then the row and its index rows in
// one transaction; a failed transaction removes the transcript again. Callers hold the state
// lock.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "sessions/messages.hpp"
#include "sessions/records.hpp"
#include "support/json.hpp"

namespace kivo::sessions {

// A summary sent by the interface: "id", "title", "mode", "updatedAt" and "createdAt" are
// required; "messageCount" defaults to 0, the optional texts to none, "thinkingLevel" to
// "off" and "permissionMode" to "inherit". The error is the reader's text.
std::expected<SessionSummary, std::string> session_summary_from_value(Json value);

// The `source` recorded for an imported id.
std::optional<std::string> import_source(std::string_view session_id);

// True when imported, false when the id already had a row or a transcript (nothing written).
// Failures: "invalid session id: …", the thinking level check, "PERMISSION_DENIED: …" for a
// message with a `sessionMessage`, "project path must not be blank", database and file errors.
bool import_session(db::Database& db, const SessionSummary& summary, const std::vector<UiMessage>& messages);

}  // namespace kivo::sessions
