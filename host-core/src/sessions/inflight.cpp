/*
 * Writes a streaming assistant reply to a checkpoint and later turns that checkpoint into a stored
 * message. Saving and recovering both settle the id with stored_message_id and both give way when
 * the index shows the reply is no longer streaming. Recovery then looks at the state of the turn
 * to choose between waiting, "complete" and "aborted". The checkpoint is removed only once the
 * reply is stored or there is nothing left to recover.
 */
#include "sessions/inflight.hpp"

#include "session_collaboration/provenance.hpp"
#include "sessions/append.hpp"
#include "sessions/index.hpp"
#include "sessions/index_text.hpp"
#include "sessions/records.hpp"
#include "sessions/turns.hpp"
#include "support/error.hpp"
#include "support/logging.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"
#include "transcripts/inflight.hpp"

namespace kivo::sessions {
namespace {

constexpr std::string_view kInflightLog = "kivo_desktop_host_core::sessions";

bool inflight_blank(std::string_view s) { return unicode::trim_whitespace(s).empty(); }

// substr stops at the end of the text, so a text shorter than the prefix compares unequal instead
// of failing.
bool inflight_starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Other meta keys are kept; meta that is absent or not an object is replaced by a new object
// first.
void set_status(MessageRecord& record, std::string_view status) {
  if (!record.meta || !record.meta->is_object()) record.meta = Json::object();
  (*record.meta)["status"] = status;
}

}  // namespace

bool save_inflight_message(db::Database& db, std::string_view session_id, const std::optional<std::string>& turn_id,
                           const UiMessage& message) {
  auto& conn = db.conn();
  // The returned time is not used; the call is made for its "session not found" error.
  session_created_at(conn, session_id);
  if (message.role != "assistant") throw Error("in-flight checkpoint must be an assistant message");
  // Thinking alone is enough to save. With both blank, an earlier checkpoint stays as it was.
  if (inflight_blank(message.content) && (!message.thinking || inflight_blank(*message.thinking))) return false;

  const std::string stored_id = stored_message_id(conn, session_id, message.id);
  // An indexed id that is not a streaming assistant message means the final form is stored, and a
  // late checkpoint must not compete with it.
  if (message_indexed(conn, session_id, stored_id) && !streaming_assistant_indexed(db, session_id, stored_id)) {
    transcripts::remove_inflight(db.dir(), session_id);
    return false;
  }

  const UiMessage prepared = session_collaboration::provenance::prepare_append(conn, session_id, message, turn_id);
  transcripts::InflightRecord checkpoint;
  checkpoint.session_id = std::string(session_id);
  // A turn of another session (or none at all) would later become a wrong index reference.
  if (turn_id && turn_status_in_session(conn, session_id, *turn_id)) checkpoint.turn_id = turn_id;
  checkpoint.saved_at = time::ms_to_ts(time::now_ms());
  checkpoint.message = ui_to_record(prepared).first;
  // Set after the conversion, which carries over the id of the prepared message, so that the
  // checkpoint and the index agree on the id.
  checkpoint.message.id = stored_id;
  transcripts::write_inflight(db.dir(), session_id, checkpoint);
  return true;
}

std::optional<UiMessage> recover_inflight_message(db::Database& db, std::string_view session_id, bool allow_completed) {
  auto& conn = db.conn();
  auto checkpoint = transcripts::read_inflight(db.dir(), session_id);
  if (!checkpoint) return std::nullopt;

  std::string created_at;
  try {
    created_at = session_created_at(conn, session_id);
  } catch (const Error& e) {
    // Only a session that is really gone gives up its checkpoint.
    if (!inflight_starts_with(e.message(), "session not found")) throw;
    transcripts::remove_inflight(db.dir(), session_id);
    return std::nullopt;
  }

  MessageRecord record = checkpoint->message;
  // Settled again, because another session may have indexed the id since the checkpoint was
  // written.
  record.id = stored_message_id(conn, session_id, record.id);
  const bool indexed = message_indexed(conn, session_id, record.id);
  if (indexed && !streaming_assistant_indexed(db, session_id, record.id)) {
    transcripts::remove_inflight(db.dir(), session_id);
    return std::nullopt;
  }

  std::optional<std::string> turn_id;
  // Stays "aborted" for a checkpoint without a turn, for a turn not found in this session, and for
  // turn states other than "running" and "completed".
  std::string status = "aborted";
  if (checkpoint->turn_id) {
    if (auto turn_status = turn_status_in_session(conn, session_id, *checkpoint->turn_id)) {
      turn_id = checkpoint->turn_id;
      // The turn still streams: its own final reply will follow.
      if (*turn_status == "running") return std::nullopt;
      if (*turn_status == "completed") {
        if (!allow_completed) return std::nullopt;
        status = "complete";
      }
    }
  }

  set_status(record, status);
  // A reply that is already indexed as streaming goes through append_message; one without a row is
  // appended as a new record, with its index text taken from its blocks.
  if (indexed) {
    append_message(db, session_id, record_to_ui(record), turn_id);
  } else {
    append_record(db, session_id, created_at, record, record_index_text(record), turn_id);
  }
  // Stored first, so a failed store leaves the checkpoint for the next try.
  transcripts::remove_inflight(db.dir(), session_id);
  return record_to_ui(record);
}

std::vector<std::pair<std::string, UiMessage>> recover_inflight_messages(db::Database& db, bool allow_completed) {
  std::vector<std::pair<std::string, UiMessage>> out;
  for (const auto& session_id : transcripts::list_inflight_sessions(db.dir())) {
    // The try sits inside the loop, so one failing session does not lose the replies already
    // recovered from others.
    try {
      if (auto message = recover_inflight_message(db, session_id, allow_completed))
        out.emplace_back(session_id, std::move(*message));
    } catch (const Error& e) {
      log::warn(kInflightLog, "in-flight reply recovery failed", {{"session_id", session_id}, {"error", e.chain_text()}});
    }
  }
  return out;
}

}  // namespace kivo::sessions
