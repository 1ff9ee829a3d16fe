#pragma once
// Searching the message index: the flat, newest-first message search, the session search in
// pages of thirty, and the transcript window around one matched message.
//
// User text reaches SQL only as bound values: an FTS5 query as one quoted phrase, a LIKE
// pattern with its wildcards escaped. Callers hold the state lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "sessions/records.hpp"
#include "support/json.hpp"

namespace kivo::sessions {

struct SearchHit {
  std::string session_id;
  std::string session_title;
  std::string message_id;
  std::string role;
  std::string snippet;
  std::string created_at;

  Json to_json() const;
};

// Messages whose index text holds the trimmed query, newest first; `limit` is held to 1..100.
// Three characters or more search the trigram index by phrase (snippets of up to 16 tokens);
// shorter queries scan with LIKE (ASCII-only case folding; the first 160 characters as the
// snippet). A blank query gives nothing and runs no SQL.
std::vector<SearchHit> search_messages(db::Database& db, std::string_view query, int64_t limit);

// The query as one FTS5 phrase string: every quotation mark doubled, one added at each end.
std::string fts_phrase(std::string_view query);
// The query for LIKE ... ESCAPE '\': the backslash, `%` and `_` each escaped.
std::string like_escape(std::string_view query);

}  // namespace kivo::sessions

namespace kivo::session_search {

inline constexpr size_t kPageSize = 30;
inline constexpr size_t kSnippetChars = 180;
inline constexpr size_t kContextContentChars = 65536;

struct MessageMatch {
  std::string message_id;
  std::string role;
  std::string created_at;
  std::string snippet;

  Json to_json() const;
};

struct SessionMatch {
  sessions::SessionSummary session;
  std::optional<std::string> project_name;
  bool metadata_match = false;
  int64_t message_count = 0;
  std::vector<MessageMatch> matches;  // the newest two

  Json to_json() const;
};

struct SearchPage {
  std::vector<SessionMatch> hits;
  std::optional<int64_t> next_offset;

  Json to_json() const;
};

struct ContextMessage {
  std::string id;
  std::string role;
  std::string created_at;
  std::optional<std::string> tool_name;
  std::string content;

  Json to_json() const;
};

struct SearchContext {
  std::vector<ContextMessage> messages;
  bool has_more_before = false;
  bool has_more_after = false;
  std::optional<std::string> previous_match_id;
  std::optional<std::string> next_match_id;

  Json to_json() const;
};

// Live sessions whose user or assistant messages, title, project name or project path hold
// the query (full lower case), most recently updated first, a page of at most 30 from
// `offset` (negative counts as 0), each with its two newest matching messages.
SearchPage search(db::Database& db, std::string_view query, int64_t offset);

// "before", "around" or "after" (checked by the caller).
enum class Direction { before, around, after };
std::optional<Direction> parse_direction(std::string_view text);

// The transcript window on one side of (or around) the message, with the nearest earlier and
// later matches of the query. None when the session is missing or trashed, or the message is
// in neither its index nor its transcript.
std::optional<SearchContext> context(db::Database& db, std::string_view session_id, std::string_view message_id,
                                     Direction direction, std::string_view query);

}  // namespace kivo::session_search
