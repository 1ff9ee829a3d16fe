#pragma once
// The interface's message (`UiMessage`) and its mapping to the stored record.
//
// The interface speaks in flat messages with one key for every aspect; a transcript stores a
// `MessageRecord`: identity at the top, the content as typed blocks ("thinking",
// "hostedSearch", "tool_call", "text", "attachment") and the interface-only fields under
// "meta". `ui_to_record` and `record_to_ui` convert between the two so that every field the
// interface sends comes back unchanged.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/json.hpp"
#include "transcripts/records.hpp"

namespace kivo::sessions {

using transcripts::MessageRecord;

struct SkillMention {
  uint64_t start = 0;
  uint64_t end = 0;
  std::string id;

  bool operator==(const SkillMention&) const = default;
};

struct MessageAttachment {
  std::string kind;
  std::string name;
  std::string ref;
  std::optional<std::string> mime_type;
  std::optional<int64_t> size;

  bool operator==(const MessageAttachment&) const = default;
};

struct MessageUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  std::optional<int64_t> cache_read_tokens;
  std::optional<int64_t> cache_write_tokens;
  std::optional<int64_t> reasoning_tokens;
  int64_t total_tokens = 0;

  bool operator==(const MessageUsage&) const = default;
};

// One chat message as the interface sends and receives it. Optional fields that are absent
// never appear in output. Copies are deep.
struct UiMessage {
  std::string id;
  std::string role;
  std::string content;
  std::optional<std::string> command;
  std::optional<std::vector<SkillMention>> skill_mentions;
  std::optional<Json> session_message;
  std::optional<std::vector<MessageAttachment>> attachments;
  std::optional<bool> steering;
  std::string created_at;
  std::optional<std::string> thinking;
  std::optional<std::string> status;
  std::optional<std::string> model_id;
  std::optional<std::string> provider_id;
  std::optional<MessageUsage> usage;
  std::optional<int64_t> response_duration_ms;
  std::optional<int64_t> response_output_tokens;
  std::optional<Json> error;
  std::optional<std::string> revision_root_id;
  std::optional<int64_t> revision_count;
  std::optional<int64_t> active_revision;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_status;
  std::optional<Json> tool_args;
  std::optional<Json> tool_result;
  std::optional<std::string> tool_completed_at;
  std::optional<int64_t> tool_duration_ms;
  std::optional<bool> is_error;
  std::optional<std::string> parent_tool_call_id;
  std::optional<std::string> agent_name;
  std::optional<Json> hosted_search;

  bool operator==(const UiMessage&) const = default;
};

// --- Reading (from a parsed request value) ---
// An object is read by key (null is absence; unknown keys are skipped), an array by position.
// The error is the reader's one-line text: "missing field `createdAt`", "invalid type: integer
// `5`, expected a string", "invalid length 8, expected struct UiMessage with 31 elements".
std::expected<UiMessage, std::string> ui_message_from_value(Json value);
// A JSON array of messages; the first faulty element fails the whole list.
std::expected<std::vector<UiMessage>, std::string> ui_messages_from_value(Json value);
std::expected<std::vector<SkillMention>, std::string> skill_mentions_from_value(Json value);

// --- Writing ---
// Into a JSON value (results and notifications): keys come out in ascending byte order.
Json to_value(const UiMessage& message);
Json to_value(const MessageUsage& usage);
Json to_value(const MessageAttachment& attachment);
Json to_value(const SkillMention& mention);
Json to_value(const std::vector<UiMessage>& messages);
// As compact text in declared field order, for measuring: the same keys and values as
// to_value, so the same number of bytes. A sink that refuses more stops the writing.
void write_compact(json::TextSink& sink, const UiMessage& message);

// --- Mapping ---
// The stored record and the message's index text (its `content`; none for a "tool" message).
std::pair<MessageRecord, std::optional<std::string>> ui_to_record(const UiMessage& message);
// The message back from a record; parts of unexpected shape give absent fields.
UiMessage record_to_ui(const MessageRecord& record);
// One record per id, at the place of its first occurrence, holding its last occurrence.
std::vector<MessageRecord> dedupe_records(std::vector<MessageRecord> records);

}  // namespace kivo::sessions
