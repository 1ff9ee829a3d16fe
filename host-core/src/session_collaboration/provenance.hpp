#pragma once
// Provenance of collaboration messages in transcripts: only the host attaches a
// `sessionMessage`, only to the exact text a turn delivered.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "sessions/messages.hpp"

namespace kivo::session_collaboration::provenance {

// The message to store: the delivered user input of `turn_id` gets the provenance of its
// collaboration message; every other message must carry none. Refusals begin with
// "PERMISSION_DENIED:".
sessions::UiMessage prepare_append(db::Connection& conn, std::string_view session_id, const sessions::UiMessage& message,
                                   const std::optional<std::string>& turn_id);

// Checks the full new message list of a history rewrite against the session's transcript:
// a message that carries a `sessionMessage` there keeps its id's role, content and
// provenance unchanged, and no other message may carry one. Messages may be dropped.
// Refusals begin with "PERMISSION_DENIED:"; a transcript read failure passes through.
void validate_replacement(const std::filesystem::path& data_dir, std::string_view session_id,
                          const std::vector<sessions::UiMessage>& messages);

}  // namespace kivo::session_collaboration::provenance
