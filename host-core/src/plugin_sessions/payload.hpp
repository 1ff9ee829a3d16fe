#pragma once
// What a plugin sends to import a session, and every check made on it.
//
// A plugin hands over sessions recorded elsewhere: an envelope ("source", "sourceLabel") and,
// per session, its external id, title, times, optional project and a list of at most 2000
// messages. The checks here turn one session object into a `PreparedImport`, ready to write:
// tool call ids replaced by host ids, host-reserved keys scrubbed from tool values, records
// and index texts built. They write nothing; the only read is the project lookup.
//
// Failures are kivo::Error whose text is a code, ": " and a message ("INVALID_PARAMS: title
// must not be empty"); the management methods use the same text checks and constructors.
// Lengths in characters count Unicode scalar values.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/database.hpp"
#include "sessions/messages.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace kivo::plugin_sessions {

// "<CODE>: <message>" for the four codes of these methods.
Error invalid(std::string_view message);
Error limit(std::string_view message);
Error not_found(std::string_view message);
Error code_error(std::string_view code, std::string_view message);

inline constexpr size_t kMaxPayloadBytes = 32 * 1024 * 1024;
inline constexpr size_t kMaxPayloadDepth = 8;

// The whole payload written as compact JSON: more than 32 MiB is "LIMIT_EXCEEDED: payload
// exceeds 32 MiB"; then nesting deeper than 8 is "LIMIT_EXCEEDED: JSON depth exceeds 8".
void validate_payload(const Json& value);
// 1 for a scalar or an empty container, else 1 more than its deepest member. Keys do not
// count. Stops counting once `cap` is passed (the result is then cap + 1).
size_t json_depth(const Json& value, size_t cap = SIZE_MAX);
// True when the compact JSON text of the value has more than `max` bytes; stops writing there.
bool compact_size_exceeds(const Json& value, size_t max);

// Absent, not a string or blank: "INVALID_PARAMS: <name> must not be empty"; longer than
// `max_chars` once trimmed: "LIMIT_EXCEEDED: <name> exceeds <max> characters". The trimmed text.
std::string required_text(const Json* value, std::string_view name, size_t max_chars);
// None stays none; otherwise the text unchanged, or the length refusal above.
std::optional<std::string> optional_text(std::optional<std::string> text, std::string_view name,
                                         size_t max_chars);

struct Timestamp {
  std::string text;  // as sent
  int64_t ms = 0;
};
// Non-empty, no white space around it, RFC 3339 with an offset; else
// "INVALID_PARAMS: <name> must be RFC3339".
Timestamp strict_timestamp(std::string_view text, std::string_view name);

// "sourceLabel": absent is none; present it must be a string (null too is refused) of at most
// 200 characters, kept as sent.
std::optional<std::string> parse_source_label(const Json& params);

// Removes, at every depth, the object members whose key begins with "__kivo" or "kivoDesktop.".
void scrub_host_reserved(Json& value);
// A scrubbed copy; more than 256 KiB of compact JSON is "LIMIT_EXCEEDED: <name> exceeds 256 KiB".
Json validate_json_value(const Json& value, std::string_view name);

// One element of "messages", as the record reader reads it (by key, or ten values by position).
struct PluginMessageInput {
  std::string role;
  std::string content;
  std::string created_at;
  std::optional<std::string> model_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_status;
  std::optional<Json> tool_args;
  std::optional<Json> tool_result;
};
// The reader's own text on failure ("missing field `role`", "invalid type: integer `5`,
// expected a string", "invalid length 9, expected struct PluginMessageInput with 10 elements").
std::expected<PluginMessageInput, std::string> read_message_input(Json value);

// The state of one session's checks: the previous accepted message time and the sent tool call
// ids (trimmed) with the host ids that replace them.
struct MessageChecks {
  std::optional<int64_t> previous_ms;
  std::unordered_map<std::string, std::string> tool_call_ids;
};
sessions::UiMessage parse_message(PluginMessageInput input, MessageChecks& checks);

// One validated session, ready to write.
struct PreparedImport {
  std::optional<int64_t> project_id;
  std::string session_id;
  std::string title;
  std::string external_id;
  std::string created_at;  // as sent: the transcript header's creation time
  std::vector<sessions::MessageRecord> records;
  std::vector<std::optional<std::string>> index_texts;
  std::string origin_json;  // {"modelId","projectPath","providerId"}, each text or null
  int64_t created_ms = 0;
  int64_t updated_ms = 0;
};

// The checks of one session object, in their fixed order; the first failure is thrown.
PreparedImport prepare_import(db::Database& db, const Json& session, std::string session_id,
                              const std::optional<std::string>& source_label);

}  // namespace kivo::plugin_sessions
