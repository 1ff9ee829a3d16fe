#include "session_collaboration/provenance.hpp"

#include "support/error.hpp"

namespace kivo::session_collaboration::provenance {
namespace {

struct Delivery {
  std::string target_session_id;
  std::string content;
  Json origin;
};

std::optional<Delivery> delivering_message(db::Connection& conn, std::string_view turn_id) {
  auto st = conn.prepare(
      "SELECT id, source_session_id, source_title, target_session_id, kind, content, reply_to_message_id "
      "FROM session_collaboration_messages WHERE turn_id = ?1");
  st.bind(1, turn_id);
  if (!st.step()) return std::nullopt;
  Delivery d;
  d.target_session_id = st.get_text(3);
  d.content = st.get_text(5);
  d.origin = Json{{"messageId", st.get_text(0)},
                  {"sourceSessionId", st.get_text(1)},
                  {"sourceTitle", st.get_text(2)},
                  {"targetSessionId", d.target_session_id},
                  {"kind", st.get_text(4)}};
  if (auto reply = st.get_opt_text(6)) d.origin["replyToMessageId"] = *reply;
  return d;
}

}  // namespace

sessions::UiMessage prepare_append(db::Connection& conn, std::string_view session_id, const sessions::UiMessage& message,
                                   const std::optional<std::string>& turn_id) {
  std::optional<Delivery> delivery;
  if (turn_id) delivery = delivering_message(conn, *turn_id);
  sessions::UiMessage copy = message;
  if (copy.role == "user" && !copy.parent_tool_call_id && delivery) {
    if (copy.steering == true) {
      if (delivery->target_session_id != session_id)
        throw Error("PERMISSION_DENIED: steering input does not target its delivery session");
      copy.session_message.reset();
      return copy;
    }
    if (delivery->target_session_id != session_id || delivery->content != copy.content ||
        (copy.attachments && !copy.attachments->empty()))
      throw Error("PERMISSION_DENIED: transcript input does not match its session delivery");
    copy.session_message = std::move(delivery->origin);
    return copy;
  }
  if (copy.session_message) throw Error("PERMISSION_DENIED: session message provenance requires its owning turn");
  return copy;
}

}  // namespace kivo::session_collaboration::provenance
