/*
 * Copies a session's history into a new session. The transcript is read once, cut at the chosen
 * message, given fresh ids and pointed at copied files, all in memory, before the new transcript
 * and rows are written. The id maps made while cloning messages also drive the cloning of
 * compactions, so messages come first. The source must stay unchanged, so all edits work on the
 * records read from its transcript.
 */
#include "sessions/fork.hpp"

#include <algorithm>

#include "sessions/fork_files.hpp"
#include "sessions/index.hpp"
#include "sessions/index_text.hpp"
#include "sessions/messages.hpp"
#include "sessions/records.hpp"
#include "sessions/turns.hpp"
#include "support/error.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "transcripts/reader.hpp"
#include "transcripts/writer.hpp"

namespace kivo::sessions {
namespace {

constexpr size_t kMaxForkTitleChars = 100;

// The first `limit` characters of valid UTF-8 text.
std::string first_chars(std::string_view text, size_t limit) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes are skipped, so the cut falls only where a character starts: for "aéb"
    // and a limit of 2 it comes at byte 3, after both bytes of "é".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == limit) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

// A title of whitespace alone counts as none and gives way to the source's title.
std::string fork_title(const std::optional<std::string>& title, std::string_view source_title) {
  if (title) {
    const auto trimmed = unicode::trim_whitespace(*title);
    if (!trimmed.empty()) return first_chars(trimmed, kMaxForkTitleChars);
  }
  return std::string(source_title) + " (branch)";
}

// The pointer leads into the object itself, so it holds only until that member is changed.
const std::string* string_at(const Json& object, std::string_view key) {
  const Json* v = json::member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Indexed, and neither it nor any earlier message of the session belongs to a running turn.
bool message_settled(db::Connection& conn, std::string_view session_id, std::string_view message_id) {
  // `a` is the named message and `m` runs over the messages up to and including it, so one running
  // turn anywhere before the cut is enough to refuse.
  auto st = conn.cached(
      "SELECT EXISTS(SELECT 1 FROM messages WHERE session_id = ?1 AND id = ?2) AND NOT EXISTS("
      "SELECT 1 FROM messages a JOIN messages m ON m.session_id = a.session_id AND m.seq <= a.seq "
      "JOIN turns t ON t.id = m.turn_id WHERE a.session_id = ?1 AND a.id = ?2 AND t.status = 'running')");
  st->bind_all(session_id, message_id);
  // A SELECT of EXISTS terms yields exactly one row, so the result of the step needs no check.
  st->step();
  return st->get_i64(0) != 0;
}

// A finished, successful assistant reply: the only place a fork may cut a running session.
bool settled_reply(db::Connection& conn, std::string_view session_id, const MessageRecord& r) {
  if (!message_settled(conn, session_id, r.id)) return false;
  if (r.role != "assistant" || r.is_error) return false;
  if (r.meta && r.meta->is_object()) {
    // A missing status passes, as does an "error" that is null; a status such as "streaming" does
    // not.
    if (const std::string* status = string_at(*r.meta, "status"); status && *status != "complete") return false;
    if (const Json* error = json::member(*r.meta, "error"); error && !error->is_null()) return false;
  }
  return true;
}

const std::string* mapped(const IdMap& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

void remap_value_strings(Json& value, const IdMap& map) {
  if (value.is_string()) {
    if (const std::string* to = mapped(map, value.get_ref<const std::string&>())) value = *to;
  } else if (value.is_array() || value.is_object()) {
    // Iterating an object visits its values, which is why keys are never remapped.
    for (auto& item : value) remap_value_strings(item, map);
  }
}

ClonedRecords clone_records_for_fork(std::vector<MessageRecord> records) {
  ClonedRecords out;
  out.records = dedupe_records(std::move(records));
  // All call ids are collected before a block is changed, so a call and its result in different
  // messages, or under different keys, end up with the same new id.
  for (const auto& r : out.records) {
    if (!r.blocks.is_array()) continue;
    for (const Json& block : r.blocks) {
      if (!block.is_object()) continue;
      for (std::string_view key : {"callId", "toolCallId"}) {
        if (const std::string* id = string_at(block, key); id && !out.tool_call_ids.contains(*id))
          out.tool_call_ids.emplace(*id, uuid::new_v4());
      }
    }
  }
  for (const auto& r : out.records) out.message_ids.emplace(r.id, uuid::new_v4());

  for (auto& r : out.records) {
    const std::string* id = mapped(out.message_ids, r.id);
    r.id = id ? *id : uuid::new_v4();
    if (r.meta && r.meta->is_object()) {
      for (const char* key : {"revisionRootId", "revisionCount", "activeRevision"}) r.meta->erase(key);
      // Meta that held nothing but revision keys becomes absent rather than an empty object.
      if (r.meta->empty()) r.meta.reset();
    }
    if (!r.blocks.is_array()) continue;
    for (Json& block : r.blocks) {
      if (!block.is_object()) continue;
      for (const char* key : {"callId", "toolCallId"}) {
        // `old` points into the block, so the new id is looked up before the assignment overwrites
        // the string.
        if (const std::string* old = string_at(block, key))
          if (const std::string* to = mapped(out.tool_call_ids, *old)) block[key] = *to;
      }
      // A copy never offers to roll back a change that was made in the source session.
      const std::string* type = string_at(block, "type");
      if (!type || *type != "tool_call") continue;
      Json* result = block.contains("result") ? &block["result"] : nullptr;
      if (!result || !result->is_object() || !result->contains("details")) continue;
      Json& details = (*result)["details"];
      if (!details.is_object() || !details.contains("review")) continue;
      Json& review = details["review"];
      if (review.is_object()) review["reversible"] = false;
    }
  }
  return out;
}

// The through message must be in the copy, or the compaction is dropped; a first kept message that
// is not in the copy is merely cleared.
std::optional<transcripts::CompactionRecord> clone_compaction_for_fork(const transcripts::CompactionRecord& compaction,
                                                                       const IdMap& message_ids,
                                                                       const IdMap& tool_call_ids) {
  const std::string* through = mapped(message_ids, compaction.through_message_id);
  if (!through) return std::nullopt;
  transcripts::CompactionRecord c = compaction;
  if (c.first_kept_message_id) {
    if (const std::string* first = mapped(message_ids, *c.first_kept_message_id))
      c.first_kept_message_id = *first;
    else
      c.first_kept_message_id.reset();
  }
  c.through_message_id = *through;
  c.id = uuid::new_v4();
  // The tail repeats call ids from the messages, so it takes the same new ones to keep matching
  // the cloned blocks.
  if (c.retained_tail) remap_value_strings(*c.retained_tail, tool_call_ids);
  return c;
}

ForkSessionResult fork_session_through(db::Database& db, std::string_view source_id,
                                       const std::optional<std::string>& title,
                                       const std::optional<std::string>& through_message_id) {
  auto& conn = db.conn();
  auto found = live_session_summary(conn, source_id);
  if (!found) return {ForkSessionResult::Kind::not_found, std::nullopt};
  SessionSummary source = std::move(*found);
  const bool running = session_has_running_turn(conn, source_id);
  std::optional<std::string_view> through;
  if (through_message_id) {
    // A blank id counts as none and asks for the whole history.
    if (auto t = unicode::trim_whitespace(*through_message_id); !t.empty()) through = t;
  }
  // Refused before the transcript is read: with no cut given, the running turn would be part of
  // the copy.
  if (!through && running) return {ForkSessionResult::Kind::busy, std::nullopt};

  // One read for messages and compactions: the history is read in full anyway.
  transcripts::TranscriptRead history = transcripts::read_transcript_window(db.dir(), source_id);
  // Takes only the messages out of `history`; its compactions are still needed below.
  std::vector<MessageRecord> kept = dedupe_records(std::move(history.messages));
  if (through) {
    auto it = std::find_if(kept.begin(), kept.end(), [&](const MessageRecord& r) { return r.id == *through; });
    if (it == kept.end()) return {ForkSessionResult::Kind::not_found, std::nullopt};
    if (running && !settled_reply(conn, source_id, *it)) return {ForkSessionResult::Kind::busy, std::nullopt};
    // The named message itself stays: of m1 to m5, a fork through m3 keeps m1, m2 and m3.
    kept.erase(std::next(it), kept.end());
  }

  ClonedRecords cloned = clone_records_for_fork(std::move(kept));
  std::vector<transcripts::CompactionRecord> compactions;
  for (const auto& c : history.compactions) {
    // A compaction that reaches past the cut finds no new id for its through message and is left
    // out here.
    if (auto copy = clone_compaction_for_fork(c, cloned.message_ids, cloned.tool_call_ids))
      compactions.push_back(std::move(*copy));
  }
  const std::string new_id = uuid::new_v4();
  // Rewrites file paths in the records and compactions in place, so it must run before the index
  // texts are taken and the transcript is written. Until keep() is called, leaving this function
  // removes the copied files.
  auto files = fork_files::preserve(db.dir(), source_id, new_id, cloned.records, compactions);

  std::vector<std::optional<std::string>> texts;
  texts.reserve(cloned.records.size());
  for (const auto& r : cloned.records) texts.push_back(record_index_text(r));

  const int64_t now = time::now_ms();
  const std::string now_text = time::ms_to_ts(now);
  const std::string new_title = fork_title(title, source.title);
  const auto count = static_cast<int64_t>(cloned.records.size());

  invalidate_transcript_layout(new_id);
  try {
    transcripts::write_transcript_with_compactions(db.dir(), new_id, now_text, cloned.records, compactions);
  } catch (...) {
    transcripts::remove_session_files(db.dir(), new_id);
    throw;  // `files` rolls the copies back
  }
  try {
    db::Transaction tx(conn);
    // The settings are copied from the source row inside the database. `last_seq` becomes the
    // message count: three messages take `seq` 0 to 2, and the next append takes 3.
    const int64_t inserted =
        conn.cached(
                "INSERT INTO sessions (id, title, project_id, provider_id, model_id, mode, thinking_level, "
                "permission_mode, source, pinned, last_seq, created_at, updated_at) "
                "SELECT ?1, ?2, project_id, provider_id, model_id, mode, thinking_level, permission_mode, NULL, 0, "
                "?3, ?4, ?4 FROM sessions WHERE id = ?5")
            ->bind_all(new_id, new_title, count, now, source_id)
            .exec();
    // The SELECT finds nothing when the source row is gone, so no row is inserted.
    if (inserted == 0) throw Error("session not found: " + std::string(source_id));
    for (int64_t seq = 0; seq < count; ++seq) {
      const auto i = static_cast<size_t>(seq);
      insert_index_row(conn, new_id, seq, std::nullopt, cloned.records[i], texts[i]);
    }
    tx.commit();
  } catch (...) {
    // The new transcript is already on disk when the database part fails, so it is removed here;
    // the rethrow lets `files` remove the copied files.
    invalidate_transcript_layout(new_id);
    transcripts::remove_session_files(db.dir(), new_id);
    throw;
  }
  // Only after the commit: any earlier exception must still remove the copies.
  files.keep();

  // Built from what was just written, without reading the new session back; `source` has been
  // moved from after this.
  SessionDetail detail;
  detail.summary = std::move(source);
  detail.summary.id = new_id;
  detail.summary.title = new_title;
  detail.summary.message_count = count;
  detail.summary.created_at = detail.summary.updated_at = now_text;
  detail.messages.reserve(cloned.records.size());
  for (const auto& r : cloned.records) detail.messages.push_back(record_to_ui(r));
  detail.compactions = std::move(compactions);
  return {ForkSessionResult::Kind::forked, std::move(detail)};
}

}  // namespace kivo::sessions
