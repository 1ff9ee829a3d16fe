/*
 * Guards which transcript messages may carry the origin of a collaboration message. On append, the
 * origin is taken from the message the turn delivers, not from the caller. On a rewrite, the
 * stored transcript is the reference that the new list is compared with.
 */
#include "session_collaboration/provenance.hpp"

#include <unordered_map>

#include "session_collaboration/repository.hpp"
#include "support/error.hpp"
#include "transcripts/reader.hpp"

namespace kivo::session_collaboration::provenance {
namespace {

// Equal as JSON values with the kind of every number kept apart: 1 and 1.0 differ, while a
// signed and an unsigned integer of the same value are the same integer.
bool same_value(const Json& a, const Json& b) {
  // Unsigned numbers also count as integers here, so a float is the only number that fails this
  // test.
  const bool a_int = a.is_number_integer(), b_int = b.is_number_integer();
  if (a_int || b_int) {
    if (!a_int || !b_int) return false;
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<uint64_t>() == b.get<uint64_t>();
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const Json& u = a.is_number_unsigned() ? a : b;
      const Json& s = a.is_number_unsigned() ? b : a;
      const int64_t sv = s.get<int64_t>();
      // The sign is tested before the cast; otherwise -1 would become 18446744073709551615 and
      // equal that unsigned value.
      return sv >= 0 && static_cast<uint64_t>(sv) == u.get<uint64_t>();
    }
    return a.get<int64_t>() == b.get<int64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // Equal sizes plus every key of a found in b mean the same set of keys, so one direction is
    // enough and key order does not matter.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_value(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

// Two absent values are equal; an absent one never equals a present one.
bool same_provenance(const std::optional<Json>& a, const std::optional<Json>& b) {
  if (!a || !b) return !a && !b;
  return same_value(*a, *b);
}

}  // namespace

void validate_replacement(const std::filesystem::path& data_dir, std::string_view session_id,
                          const std::vector<sessions::UiMessage>& messages) {
  std::unordered_map<std::string, sessions::UiMessage> protected_messages;
  for (const auto& record : transcripts::read_transcript(data_dir, session_id)) {
    if (!record.meta || !record.meta->is_object() || !record.meta->contains("sessionMessage")) continue;
    // If an id occurs more than once in the transcript, its last such record is the one compared.
    protected_messages.insert_or_assign(record.id, sessions::record_to_ui(record));
  }
  for (const auto& m : messages) {
    auto it = protected_messages.find(m.id);
    if (it != protected_messages.end()) {
      const auto& kept = it->second;
      if (m.role != kept.role || m.content != kept.content || !same_provenance(m.session_message, kept.session_message))
        throw Error("PERMISSION_DENIED: session message provenance is immutable");
    } else if (m.session_message) {
      throw Error("PERMISSION_DENIED: cannot forge a session message during transcript rewrite");
    }
  }
}

sessions::UiMessage prepare_append(db::Connection& conn, std::string_view session_id, const sessions::UiMessage& message,
                                   const std::optional<std::string>& turn_id) {
  std::optional<Message> delivery;
  if (turn_id) delivery = repository::by_turn(conn, *turn_id);
  sessions::UiMessage copy = message;
  // Only a top-level user message in a turn with a delivery can be the delivered input.
  if (copy.role == "user" && !copy.parent_tool_call_id && delivery) {
    // Steering text is typed into a running delivery, so its content is not compared; an origin
    // sent along is dropped, not refused.
    if (copy.steering == true) {
      if (delivery->target_session_id != session_id)
        throw Error("PERMISSION_DENIED: steering input does not target its delivery session");
      copy.session_message.reset();
      return copy;
    }
    if (delivery->target_session_id != session_id || delivery->content != copy.content ||
        (copy.attachments && !copy.attachments->empty()))
      throw Error("PERMISSION_DENIED: transcript input does not match its session delivery");
    // This overwrites whatever origin the caller supplied.
    copy.session_message = repository::origin(*delivery);
    return copy;
  }
  // Reached without a turn or delivery, and for other roles and tool call children.
  if (copy.session_message) throw Error("PERMISSION_DENIED: session message provenance requires its owning turn");
  return copy;
}

}  // namespace kivo::session_collaboration::provenance
