#pragma once
// In-flight replies: the crash copy of a streaming assistant reply, and its recovery into a
// stored message after a crash, an abort or a lost connection. Callers hold the state lock.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "sessions/messages.hpp"

namespace kivo::sessions {

// True when the checkpoint was written; false when the reply is empty or its final form is
// stored already (a left-over checkpoint is then removed).
bool save_inflight_message(db::Database& db, std::string_view session_id, const std::optional<std::string>& turn_id,
                           const UiMessage& message);

// Stores the session's checkpoint as a reply marked "complete" or "aborted". With
// `allow_completed` false a checkpoint of a completed turn is left for later. The checkpoint
// of a turn still running is left alone.
std::optional<UiMessage> recover_inflight_message(db::Database& db, std::string_view session_id, bool allow_completed);

// Every session with a checkpoint, in id order; a failing session is logged and skipped.
std::vector<std::pair<std::string, UiMessage>> recover_inflight_messages(db::Database& db, bool allow_completed);

}  // namespace kivo::sessions
