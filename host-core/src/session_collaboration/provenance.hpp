#pragma once
// Provenance of collaboration messages in transcripts: only the host attaches a
// `sessionMessage`, only to the exact text a turn delivered.
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "sessions/messages.hpp"

namespace kivo::session_collaboration::provenance {

// The message to store: the delivered user input of `turn_id` gets the provenance of its
// collaboration message; every other message must carry none. Refusals begin with
// "PERMISSION_DENIED:".
sessions::UiMessage prepare_append(db::Connection& conn, std::string_view session_id, const sessions::UiMessage& message,
                                   const std::optional<std::string>& turn_id);

}  // namespace kivo::session_collaboration::provenance
