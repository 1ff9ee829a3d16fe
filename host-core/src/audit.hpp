#pragma once
// The audit log: an append-only record, in the table audit_log, of what the agent and the plan
// machinery did. Every payload passes the redactor (redaction.hpp) before it is stored, and a
// stored payload never exceeds 8192 bytes: a larger one is replaced by a summary of its shape.
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "redaction.hpp"
#include "support/json.hpp"

namespace kivo::audit {

inline constexpr size_t kMaxPayloadBytes = 8192;

// The compact JSON text stored for a payload: the redacted value, or its summary
// {"truncated": true, "originalBytes", "type", and "fields" or "itemCount"} when that text
// is longer than 8192 bytes.
std::string payload_text(Json payload);

// Inserts one row with the current time. Throws the database error.
void append_to(db::Connection& conn, std::string_view kind, const std::optional<std::string>& session_id,
               Json payload);

}  // namespace kivo::audit
