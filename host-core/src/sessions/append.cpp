/*
 * Takes a message from the interface to its two stores, the transcript file and the database
 * index, and keeps the streaming checkpoint in line with them. append_message settles the session
 * row, the turn reference and the stored id, in that order, because each later choice rests on
 * them. It then ends in one of four ways: nothing to do, an in-place update of a streaming reply,
 * a repair of a line that has no index row, or a plain append. Code that rewrites transcript lines
 * also drops the cached layout, whose offsets the backward scan depends on.
 */
#include "sessions/append.hpp"

#include <algorithm>
#include <map>

#include "session_collaboration/provenance.hpp"
#include "sessions/index.hpp"
#include "sessions/index_text.hpp"
#include "sessions/orphans.hpp"
#include "sessions/read.hpp"
#include "sessions/records.hpp"
#include "support/error.hpp"
#include "support/logging.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"
#include "transcripts/inflight.hpp"
#include "transcripts/paths.hpp"
#include "transcripts/reader.hpp"
#include "transcripts/writer.hpp"

namespace kivo::sessions {
namespace {

constexpr std::string_view kLogTarget = "kivo_desktop_host_core::sessions";
// Messages read per step of the backward scan: a transcript of 150 is read as 86 to 149, then 22
// to 85, then 0 to 21.
constexpr size_t kScanWindow = 64;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The creation time of the session's row. A vanished row is rebuilt from the session's
// transcript when there is one, else recreated bare, so the outbox can drain.
std::string ensure_session_for_append(db::Database& db, std::string_view session_id) {
  auto& conn = db.conn();
  try {
    return session_created_at(conn, session_id);
  } catch (const Error& e) {
    // The missing row is recognised by the start of the error text alone, so a change to that
    // wording would stop the recovery. Other errors pass through.
    if (!starts_with(e.message(), "session not found")) throw;
  }
  if (restore_orphaned_session(db, session_id)) return session_created_at(conn, session_id);
  const int64_t now = time::now_ms();
  db::in_transaction(conn, [&] {
    insert_recovered_session_row(conn, session_id, kRecoveredSessionTitle, 0, now, now);
  });
  log::warn(kLogTarget, "recreated missing session row so a persistence outbox can drain",
            {{"session_id", session_id}});
  return session_created_at(conn, session_id);
}

// The turn id when it names a turn of this session; otherwise none, with a warning.
std::optional<std::string> valid_turn_reference(db::Connection& conn, std::string_view session_id,
                                                const std::string& turn_id) {
  auto st = conn.prepare("SELECT session_id FROM turns WHERE id = ?1");
  st.bind(1, turn_id);
  // Stays in the log entry only when no turn has the id; a turn of another session puts that
  // session's id here, which tells the two cases apart.
  std::string owner = "(missing)";
  if (st.step()) {
    owner = st.get_text(0);
    if (owner == session_id) return turn_id;
  }
  log::warn(kLogTarget, "omitting invalid turn reference from transcript message",
            {{"session_id", session_id}, {"turn_id", turn_id}, {"turn_session_id", owner}});
  return std::nullopt;
}

// Absent meta, meta that is no object and a missing or non-text status all count as not streaming.
bool is_streaming_meta(const std::optional<Json>& meta) {
  if (!meta || !meta->is_object()) return false;
  auto it = meta->find("status");
  return it != meta->end() && it->is_string() && it->get_ref<const std::string&>() == "streaming";
}

void update_streaming_in_place(db::Database& db, std::string_view session_id, const MessageRecord& record,
                               const std::optional<std::string>& text) {
  // Dropped before the rewrite, so that old offsets are gone even when the update throws.
  invalidate_transcript_layout(session_id);
  if (!transcripts::update_message(db.dir(), session_id, record))
    throw Error("streaming assistant is missing from its transcript");
  // Only the text and the error flag change; the row keeps the `seq` and turn it was first stored
  // with.
  db.conn()
      .prepare("UPDATE messages SET text = ?3, is_error = ?4 WHERE session_id = ?1 AND id = ?2")
      .bind_all(session_id, record.id, text, record.is_error)
      .exec();
}

// A streaming assistant message may become the checkpoint; an assistant message in another state
// ends the checkpoint of its own id. Other roles leave it alone.
void keep_checkpoint_in_step(db::Database& db, std::string_view session_id, const UiMessage& message,
                             const MessageRecord& record, const std::optional<std::string>& turn_id) {
  if (message.role == "assistant" && message.status == "streaming") {
    auto current = transcripts::read_inflight(db.dir(), session_id);
    // The newer message wins and a tie keeps what is there: for a record created at 1000 ms, a
    // checkpoint message from 1000 or 1001 stays and one from 999 is replaced.
    if (current && time::ts_to_ms(current->message.created_at) >= time::ts_to_ms(record.created_at)) return;
    transcripts::InflightRecord checkpoint;
    checkpoint.session_id = std::string(session_id);
    checkpoint.turn_id = turn_id;
    checkpoint.saved_at = time::ms_to_ts(time::now_ms());
    checkpoint.message = record;
    transcripts::write_inflight(db.dir(), session_id, checkpoint);
  } else if (record.role == "assistant") {
    auto current = transcripts::read_inflight(db.dir(), session_id);
    // The ids must match, since the checkpoint may already belong to another reply that is still
    // streaming.
    if (current && current->message.id == record.id) transcripts::remove_inflight(db.dir(), session_id);
  }
}

}  // namespace

std::string namespaced_message_id(std::string_view session_id, std::string_view message_id) {
  std::string out(session_id);
  out += ':';
  out += message_id;
  return out;
}

void append_record(db::Database& db, std::string_view session_id, std::string_view created_at,
                   const MessageRecord& record, const std::optional<std::string>& text,
                   const std::optional<std::string>& turn_id) {
  // If the transaction below fails, this line stays without an index row, which is the state
  // repair_unindexed_transcript_message starts from.
  transcripts::append_message(db.dir(), session_id, created_at, record);
  auto& conn = db.conn();
  db::in_transaction(conn, [&] {
    int64_t last_seq = 0;
    {
      auto st = conn.cached(
          "UPDATE sessions SET last_seq = last_seq + 1, updated_at = ?2\n             WHERE id = ?1 RETURNING last_seq");
      st->bind_all(session_id, time::now_ms());
      if (!st->step()) throw Error("session not found: " + std::string(session_id));
      last_seq = st->get_i64(0);
      // Runs the cached statement to its end, so that it is no longer active when the insert and
      // the commit follow.
      while (st->step()) {
      }
    }
    // RETURNING gives the raised value: a stored `last_seq` of 7 comes back as 8, and the new row
    // takes 7.
    insert_index_row(conn, session_id, last_seq - 1, turn_id, record, text);
  });
}

// Reads windows from the end of the transcript towards its start and lets the first match decide,
// so an older line with the same id has no say.
bool streaming_assistant_indexed(db::Database& db, std::string_view session_id, std::string_view message_id) {
  const auto layout = session_layout(db, session_id);
  size_t end = layout.message_offsets.size();
  while (end > 0) {
    const size_t start = end > kScanWindow ? end - kScanWindow : 0;
    auto read = transcripts::read_transcript_window_with_layout(db.dir(), session_id, layout, start, end - start);
    for (auto it = read.messages.rbegin(); it != read.messages.rend(); ++it) {
      if (it->id == message_id) return it->role == "assistant" && is_streaming_meta(it->meta);
    }
    end = start;
  }
  return false;
}

// Returns false before any change when the transcript lacks the id, which tells append_message to
// append instead. Otherwise the whole index of the session is written anew, because the position
// of the unindexed line shifts the `seq` of those after it.
bool repair_unindexed_transcript_message(db::Database& db, std::string_view session_id, const MessageRecord& record) {
  auto records = dedupe_records(transcripts::read_transcript(db.dir(), session_id));
  auto found = std::find_if(records.begin(), records.end(), [&](const MessageRecord& r) { return r.id == record.id; });
  if (found == records.end()) return false;
  if (!transcripts::update_message(db.dir(), session_id, record)) return false;
  *found = record;
  invalidate_transcript_layout(session_id);
  auto& conn = db.conn();
  // The rebuild deletes the rows that hold the turn links, so the links are collected first. One
  // that names a turn of another session is left out, and a message that had no row gets no turn.
  std::map<std::string, std::string> turns;
  {
    auto st = conn.cached(
        "SELECT m.id, m.turn_id, t.session_id\n             FROM messages m JOIN turns t ON t.id = m.turn_id\n"
        "             WHERE m.session_id = ?1 AND m.turn_id IS NOT NULL");
    st->bind(1, session_id);
    while (st->step()) {
      if (st->get_text(2) == session_id) turns.emplace(st->get_text(0), st->get_text(1));
    }
  }
  db::in_transaction(conn, [&] {
    conn.cached("DELETE FROM messages WHERE session_id = ?1")->bind(1, session_id).exec();
    int64_t seq = 0;
    for (const auto& r : records) {
      std::optional<std::string> turn;
      if (auto it = turns.find(r.id); it != turns.end()) turn = it->second;
      insert_index_row(conn, session_id, seq++, turn, r, record_index_text(r));
    }
    // After the loop `seq` equals the number of records: three records take 0, 1 and 2, and the
    // next append takes 3.
    auto st = conn.cached("UPDATE sessions SET last_seq = ?1, updated_at = ?2 WHERE id = ?3");
    if (st->bind_all(seq, time::now_ms(), session_id).exec() == 0)
      throw Error("session not found while rebuilding message index");
  });
  log::warn(kLogTarget, "reconciled transcript message after an unindexed outbox replay",
            {{"session_id", session_id}, {"message_id", record.id}});
  return true;
}

void append_message(db::Database& db, std::string_view session_id, UiMessage message,
                    std::optional<std::string> turn_id) {
  auto& conn = db.conn();
  // An id that cannot name a transcript must not get a recreated row either.
  transcripts::path_for(db.dir(), session_id, transcripts::kTranscriptSuffix);
  // Runs ahead of the checks below, so it sees the turn id as it was sent.
  message = session_collaboration::provenance::prepare_append(conn, session_id, message, turn_id);
  const std::string created_at = ensure_session_for_append(db, session_id);
  auto [record, text] = ui_to_record(message);
  // Tells a turn id that was sent and refused from a message sent without one; only the first
  // tries the repair below.
  bool turn_dropped = false;
  if (turn_id) {
    turn_id = valid_turn_reference(conn, session_id, *turn_id);
    turn_dropped = !turn_id;
  }

  // A reply stored under its namespaced id is updated in place like any other.
  const std::string incoming = record.id;
  record.id = stored_message_id(conn, session_id, incoming);
  bool updated_in_place = false;
  // For an indexed id only an assistant message that is no longer streaming goes on, and only
  // while the stored copy is still streaming. A repeated final send therefore stops at the second
  // check. Both returns leave the checkpoint untouched too.
  if (message_indexed(conn, session_id, record.id)) {
    if (message.role != "assistant" || message.status == "streaming") return;
    if (!streaming_assistant_indexed(db, session_id, record.id)) return;
    update_streaming_in_place(db, session_id, record, text);
    updated_in_place = true;
  } else if (record.id != incoming && transcript_contains_id(db.dir(), session_id, incoming)) {
    // The index gave the id another form, yet this session's own transcript holds it as sent, so
    // an append would store the message twice.
    return;
  }

  if (!updated_in_place) {
    const bool repaired = turn_dropped && repair_unindexed_transcript_message(db, session_id, record);
    if (!repaired) append_record(db, session_id, created_at, record, text, turn_id);
  }
  // Comes last, so a checkpoint is removed only once the final reply is in the transcript.
  keep_checkpoint_in_step(db, session_id, message, record, turn_id);
}

// Fields of whitespace alone count as empty. Unlike append_message this never recreates a missing
// row, and it writes to the transcript only: `last_seq` and the index stay as they are.
void append_compaction(db::Database& db, std::string_view session_id, const transcripts::CompactionRecord& c) {
  auto blank = [](std::string_view s) { return unicode::trim_whitespace(s).empty(); };
  if (blank(c.id) || blank(c.summary) || blank(c.through_message_id) || c.tokens_before < 0)
    throw Error("invalid compaction record");
  const std::string created_at = session_created_at(db.conn(), session_id);
  transcripts::append_compaction(db.dir(), session_id, created_at, c);
}

}  // namespace kivo::sessions
