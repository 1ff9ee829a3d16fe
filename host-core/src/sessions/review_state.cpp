/*
 * Marks the review block of one tool message with a new state and has the full history written
 * back. The read gives UI messages, review_block finds the block inside one of them, and the edit
 * happens in place, so the same list then goes to rewrite_transcript.
 */
#include "sessions/review_state.hpp"

#include <optional>
#include <string>
#include <vector>

#include "sessions/history.hpp"
#include "sessions/read.hpp"

namespace kivo::sessions {
namespace {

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
  // The type test comes first because get_ref throws on a value that is not a string.
  if (snapshot == review->end() || !snapshot->is_string() || snapshot->get_ref<const std::string&>() != snapshot_id)
    return nullptr;
  return review;
}

}  // namespace

bool update_tool_review_state(db::Database& db, std::string_view session_id, std::string_view message_id,
                              std::string_view snapshot_id, std::string_view state) {
  // Default options read every message without a content limit. A window or shortened content here
  // would be written back as the whole history.
  auto detail = get_session_with_options(db, session_id, SessionReadOptions{});
  if (!detail) return false;
  for (auto& m : detail->messages) {
    if (Json* review = review_block(m, message_id, snapshot_id)) {
      (*review)["state"] = std::string(state);
      rewrite_transcript(db, session_id, detail->messages, {});
      return true;
    }
  }
  return false;
}

}  // namespace kivo::sessions
