/*
 * Turns a transcript that has no `sessions` row back into a session the database knows.
 * recover_orphaned_sessions hands the transcript ids one at a time to restore_orphaned_session,
 * which reads the messages, gives new ids to those indexed under another session, rewrites the
 * transcript if that changed anything, and then inserts the row and its index rows. The transcript
 * is settled before the database is written, because the index must hold the same ids.
 */
#include "sessions/orphans.hpp"

#include "sessions/fork.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sessions/index.hpp"
#include "sessions/index_text.hpp"
#include "sessions/append.hpp"
#include "sessions/messages.hpp"
#include "sessions/read.hpp"
#include "sessions/records.hpp"
#include "support/error.hpp"
#include "support/logging.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"
#include "transcripts/paths.hpp"
#include "transcripts/reader.hpp"
#include "transcripts/writer.hpp"

namespace kivo::sessions {
namespace {

constexpr std::string_view kOrphansLog = "kivo_desktop_host_core::sessions";
constexpr size_t kTitleChars = 48;

using RenameMap = IdMap;

// The words of the first user message joined by single spaces, cut to 48 characters.
std::string recovered_title(const std::vector<MessageRecord>& records) {
  // Only the first user message counts: if it has no text or just whitespace, the title is
  // kRecoveredSessionTitle, even when a later user message has words.
  std::optional<std::string> text;
  for (const auto& r : records) {
    if (r.role != "user") continue;
    text = record_index_text(r);
    break;
  }
  if (!text) return std::string(kRecoveredSessionTitle);
  std::string joined;
  std::string_view rest = unicode::trim_whitespace(*text);
  while (!rest.empty()) {
    const size_t cut = unicode::find_whitespace(rest);
    if (!joined.empty()) joined += ' ';
    joined.append(rest.substr(0, cut));
    rest = unicode::trim_start_whitespace(rest.substr(cut));
  }
  // Counts UTF-8 code points: continuation bytes (10xxxxxx) are skipped, and the cut falls on the
  // first byte of the 49th, so none is split. With 50 two-byte letters, the loop stops at i = 96
  // and keeps 96 bytes.
  size_t chars = 0;
  for (size_t i = 0; i < joined.size(); ++i) {
    if ((static_cast<unsigned char>(joined[i]) & 0xC0) == 0x80) continue;
    if (chars == kTitleChars) {
      joined.resize(i);
      break;
    }
    ++chars;
  }
  if (joined.empty()) return std::string(kRecoveredSessionTitle);
  return joined;
}

// A compaction keeps pointing at the messages it summarised after they were renamed;
// otherwise reads would no longer find where its history ends.
void remap_compaction(transcripts::CompactionRecord& c, const RenameMap& renamed) {
  if (auto it = renamed.find(c.through_message_id); it != renamed.end()) c.through_message_id = it->second;
  if (c.first_kept_message_id) {
    if (auto it = renamed.find(*c.first_kept_message_id); it != renamed.end()) c.first_kept_message_id = it->second;
  }
  if (c.retained_tail) remap_value_strings(*c.retained_tail, renamed);
}

}  // namespace

// message_count goes into last_seq: for three messages that is 3, while restore_orphaned_session
// numbers their index rows 0, 1 and 2.
void insert_recovered_session_row(db::Connection& conn, std::string_view session_id, std::string_view title,
                                  int64_t message_count, int64_t created_at_ms, int64_t updated_at_ms) {
  conn.cached(
          "INSERT INTO sessions (id, title, last_seq, thinking_level, permission_mode, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
      ->bind_all(session_id, title, message_count, default_thinking_level(), default_permission_mode(), created_at_ms,
                 updated_at_ms)
      .exec();
}

bool restore_orphaned_session(db::Database& db, std::string_view session_id) {
  auto& conn = db.conn();
  // Any failure of the lookup counts as a missing row: the transcript is what decides.
  try {
    session_created_at(conn, session_id);
    return false;
  } catch (const std::exception&) {
  }
  const auto path = transcripts::path_for(db.dir(), session_id, transcripts::kTranscriptSuffix);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) return false;

  auto read = transcripts::read_transcript_window(db.dir(), session_id);
  auto records = dedupe_records(std::move(read.messages));

  RenameMap renamed;
  // An id that is not indexed, or is indexed under this session, stays. The map entry is made
  // before r.id is overwritten, since its key is the old id.
  for (auto& r : records) {
    auto owner = message_owner(conn, r.id);
    if (!owner || *owner == session_id) continue;
    std::string new_id = namespaced_message_id(session_id, r.id);
    renamed.emplace(r.id, new_id);
    r.id = std::move(new_id);
  }
  // Renames come only from records, so front() exists here. If the inserts below fail after this
  // write, the session is still an orphan and a later attempt starts from the new ids.
  if (!renamed.empty()) {
    for (auto& c : read.compactions) remap_compaction(c, renamed);
    transcripts::write_transcript_with_compactions(db.dir(), session_id, records.front().created_at, records,
                                                   read.compactions);
    invalidate_transcript_layout(session_id);
  }

  const int64_t now = time::now_ms();
  // An empty transcript still gets a row, with both times set to now. Otherwise the times come
  // from the first and last record in transcript order, not from the smallest and largest.
  const int64_t created_at = records.empty() ? now : time::ts_to_ms(records.front().created_at);
  const int64_t updated_at = records.empty() ? now : time::ts_to_ms(records.back().created_at);
  const std::string title = recovered_title(records);
  const auto count = static_cast<int64_t>(records.size());

  db::in_transaction(conn, [&] {
    insert_recovered_session_row(conn, session_id, title, count, created_at, updated_at);
    int64_t seq = 0;
    for (const auto& r : records) insert_index_row(conn, session_id, seq++, std::nullopt, r, record_index_text(r));
  });
  log::info(kOrphansLog, "restored orphaned session row from transcript",
            {{"session_id", session_id}, {"messages", count}});
  return true;
}

uint64_t recover_orphaned_sessions(db::Database& db) {
  uint64_t restored = 0;
  for (const auto& id : transcripts::list_transcript_sessions(db.dir())) {
    // Error has its own handler so that the log gets chain_text() instead of what().
    try {
      if (restore_orphaned_session(db, id)) ++restored;
    } catch (const Error& e) {
      log::warn(kOrphansLog, "orphaned session restore failed", {{"session_id", id}, {"error", e.chain_text()}});
    } catch (const std::exception& e) {
      log::warn(kOrphansLog, "orphaned session restore failed", {{"session_id", id}, {"error", e.what()}});
    }
  }
  return restored;
}

}  // namespace kivo::sessions
