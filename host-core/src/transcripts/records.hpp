#pragma once
// The records a session's files hold, how each becomes one line, and how a line or value is
// read back.
//
// A line is one compact JSON object and a line feed: "type" first (the line's kind), then the
// record's members in ascending byte order of their keys, objects nested inside likewise.
// Optional members are left out when absent, and "isError" when false. Readers ignore keys a
// record does not know, the "type" member among them.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace kivo::transcripts {

// One stored message: the body of a "message" line.
struct MessageRecord {
  std::string id;
  std::string role;
  std::optional<std::string> tool_name;
  bool is_error = false;
  Json blocks;               // normally an array of typed content blocks
  std::optional<Json> meta;  // normally an object of interface-only fields
  std::string created_at;

  bool operator==(const MessageRecord&) const = default;
};

// A summary that replaces older history: the body of a "compaction" line.
struct CompactionRecord {
  std::string id;
  std::string summary;
  std::optional<std::string> first_kept_message_id;
  std::string through_message_id;
  int64_t tokens_before = 0;
  std::optional<Json> usage;
  std::optional<Json> retained_tail;
  std::optional<Json> details;
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  std::string created_at;

  bool operator==(const CompactionRecord&) const = default;
};

// An archived reply branch of a user message: a "revision" line of the revisions file.
struct RevisionRecord {
  std::string root_user_id;
  int64_t revision_index = 0;
  std::string created_at;
  std::vector<MessageRecord> messages;
  std::map<std::string, std::string> turns;  // message id to turn id

  bool operator==(const RevisionRecord&) const = default;
};

// A revision whose messages are the live branch of the transcript: a "revision_live" line.
struct LiveRevisionRecord {
  std::string root_user_id;
  int64_t revision_index = 0;
  std::string created_at;

  bool operator==(const LiveRevisionRecord&) const = default;
};

// The partial reply of a running turn, kept in the in-flight checkpoint.
struct InflightRecord {
  int64_t schema = 1;
  std::string session_id;
  std::optional<std::string> turn_id;
  std::string saved_at;
  MessageRecord message;

  bool operator==(const InflightRecord&) const = default;
};

// --- Writing ---

// The "session" header of a new transcript (no line feed): schema 1, the id, the time as given.
std::string header_line(std::string_view session_id, std::string_view created_at);
// A record's line without its line feed.
std::string tagged(const MessageRecord& record);
std::string tagged(const CompactionRecord& record);
std::string tagged(const RevisionRecord& record);
std::string tagged(const LiveRevisionRecord& record);
// The checkpoint's text without its line feed: members in declared order, the message's too.
std::string inflight_text(const InflightRecord& record);

// The record as a generic value (keys sorted), for placing inside a larger value.
Json to_value(const MessageRecord& record);
Json to_value(const CompactionRecord& record);
// A compaction written on its own as compact text: members in declared order.
void write_compact(json::TextSink& sink, const CompactionRecord& record);

// --- Reading (texts name the fault and, from text, its position) ---

std::expected<MessageRecord, std::string> read_message_record(std::string_view text);
std::expected<CompactionRecord, std::string> read_compaction_record(std::string_view text);
// A compaction handed over as a parsed value (a request parameter).
std::expected<CompactionRecord, std::string> compaction_from_value(Json value);
std::expected<RevisionRecord, std::string> read_revision_record(std::string_view text);
std::expected<LiveRevisionRecord, std::string> read_live_revision_record(std::string_view text);
// Any "schema" is read; the checkpoint reader keeps only schema 1.
std::expected<InflightRecord, std::string> read_inflight_record(std::string_view text);

// Probes that read a "message" line partly, skipping every other key without building it.
struct CallIdentity {
  std::optional<std::string> call_id;
};
struct ToolIdentity {
  std::string role;
  std::vector<CallIdentity> blocks;
};
// The line's "id".
std::expected<std::string, std::string> read_identity(std::string_view text);
std::expected<ToolIdentity, std::string> read_tool_identity(std::string_view text);

}  // namespace kivo::transcripts
