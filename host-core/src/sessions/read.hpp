#pragma once
// Reading one session: its summary and its messages, whole or as a window of message lines.
//
// Windows seek through a cached line layout of the transcript, refreshed by scanning only the
// bytes appended since; every rewrite or removal of a transcript drops the session's entry
// with invalidate_transcript_layout. The cache has its own mutex, held only to copy, store or
// remove one entry. Callers hold the state lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "sessions/messages.hpp"
#include "sessions/records.hpp"
#include "transcripts/layout.hpp"

namespace kivo::sessions {

struct SessionReadOptions {
  std::optional<int64_t> message_before;
  std::optional<int64_t> message_limit;
  std::optional<uint64_t> content_limit;
  std::optional<std::string> message_around;
};

struct SessionDetail {
  SessionSummary summary;
  std::vector<UiMessage> messages;
  std::optional<UiMessage> navigation_parent;
  std::optional<int64_t> message_start;
  std::optional<int64_t> message_end;
  std::optional<bool> has_more_after;
  std::optional<bool> has_more_before;
  std::vector<transcripts::CompactionRecord> compactions;

  Json to_json() const;
};

// None when no live row has the id, or when `message_around` names no message line.
std::optional<SessionDetail> get_session_with_options(db::Database& db, std::string_view session_id,
                                                      const SessionReadOptions& options);

transcripts::TranscriptLayout session_layout(db::Database& db, std::string_view session_id);
void invalidate_transcript_layout(std::string_view session_id);

}  // namespace kivo::sessions
