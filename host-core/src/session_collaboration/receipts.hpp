#pragma once
// Completion receipts: a sender that asked for one gets, once its message has finished, a
// "completion" message from the target back to itself that reports how the message ended.
#include <optional>

#include "db/sqlite.hpp"
#include "session_collaboration/repository.hpp"

namespace kivo::session_collaboration::receipts {

// The receipt of `message`, written now unless one exists already (then that one, unchanged).
// None when the message asked for no receipt, is itself a receipt, or its sender session is
// gone. Runs inside the caller's transaction: a failure rolls the caller back.
std::optional<Message> callback(db::Connection& conn, const Message& message);

}  // namespace kivo::session_collaboration::receipts
