#include "sessions/review_state.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sessions/index.hpp"
#include "sessions/index_text.hpp"
#include "sessions/read.hpp"
#include "sessions/records.hpp"
#include "support/error.hpp"
#include "support/time.hpp"
#include "transcripts/reader.hpp"
#include "transcripts/writer.hpp"

namespace kivo::sessions {
namespace {

// The compactions that still fit `records`: the one it summarises up to is there, and the
// first one it keeps (when it names one) comes no later.
std::vector<transcripts::CompactionRecord> fitting_compactions(std::vector<transcripts::CompactionRecord> all,
                                                               const std::vector<MessageRecord>& records) {
  std::map<std::string_view, size_t> first_position;
  for (size_t i = 0; i < records.size(); ++i) first_position.emplace(records[i].id, i);
  std::vector<transcripts::CompactionRecord> kept;
  for (auto& c : all) {
    auto through = first_position.find(c.through_message_id);
    if (through == first_position.end()) continue;
    if (c.first_kept_message_id) {
      auto first = first_position.find(*c.first_kept_message_id);
      if (first == first_position.end() || first->second > through->second) continue;
    }
    kept.push_back(std::move(c));
  }
  return kept;
}

// Writes `messages` as the session's whole history: the transcript first, then the index
// rows in one transaction, messages keeping the turn their old row had. The messages here
// keep their ids and roles, so no revision group and no collaboration message changes.
// Kept private and minimal: the general replacement (revision archiving, provenance checks)
// belongs to the history editing operations.
void replace_history(db::Database& db, std::string_view session_id, const std::vector<UiMessage>& messages) {
  auto& conn = db.conn();
  const std::string created_at = session_created_at(conn, session_id);
  auto [records, texts] = records_and_texts(messages);
  auto compactions = fitting_compactions(transcripts::read_compactions(db.dir(), session_id), records);
  invalidate_transcript_layout(session_id);
  transcripts::write_transcript_with_compactions(db.dir(), session_id, created_at, records, compactions);

  std::map<std::string, std::string> turns;
  {
    auto st = conn.cached("SELECT id, turn_id FROM messages WHERE session_id = ?1 AND turn_id IS NOT NULL");
    st->bind(1, session_id);
    while (st->step()) turns.emplace(st->get_text(0), st->get_text(1));
  }
  db::in_transaction(conn, [&] {
    conn.cached("DELETE FROM messages WHERE session_id = ?1")->bind(1, session_id).exec();
    for (size_t j = 0; j < records.size(); ++j) {
      std::optional<std::string> turn;
      if (auto it = turns.find(records[j].id); it != turns.end()) turn = it->second;
      insert_index_row(conn, session_id, static_cast<int64_t>(j), turn, records[j], texts[j]);
    }
    conn.cached("UPDATE sessions SET last_seq = ?1, updated_at = ?2 WHERE id = ?3")
        ->bind_all(static_cast<int64_t>(records.size()), time::now_ms(), session_id)
        .exec();
  });
}

Json* object_member(Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

// The review block of a tool message that names the snapshot, or nullptr.
Json* review_block(UiMessage& m, std::string_view message_id, std::string_view snapshot_id) {
  if (m.id != message_id || m.role != "tool" || !m.tool_result || !m.tool_result->is_object()) return nullptr;
  Json* details = object_member(*m.tool_result, "details");
  Json* review = details ? object_member(*details, "review") : nullptr;
  if (!review) return nullptr;
  auto snapshot = review->find("snapshotId");
  if (snapshot == review->end() || !snapshot->is_string() || snapshot->get_ref<const std::string&>() != snapshot_id)
    return nullptr;
  return review;
}

}  // namespace

bool update_tool_review_state(db::Database& db, std::string_view session_id, std::string_view message_id,
                              std::string_view snapshot_id, std::string_view state) {
  auto detail = get_session_with_options(db, session_id, SessionReadOptions{});
  if (!detail) return false;
  for (auto& m : detail->messages) {
    if (Json* review = review_block(m, message_id, snapshot_id)) {
      (*review)["state"] = std::string(state);
      replace_history(db, session_id, detail->messages);
      return true;
    }
  }
  return false;
}

}  // namespace kivo::sessions
