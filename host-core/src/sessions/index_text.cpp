/*
 * Derives index text along two paths: from the blocks of a stored record, or straight from the
 * content of an incoming message.
 */
#include "sessions/index_text.hpp"

namespace kivo::sessions {

std::optional<std::string> record_index_text(const MessageRecord& record) {
  if (record.role == "tool" || !record.blocks.is_array()) return std::nullopt;
  std::string text;
  for (const Json& block : record.blocks) {
    if (!block.is_object()) continue;
    const Json* type = json::member(block, "type");
    const Json* piece = json::member(block, "text");
    // Blocks of other types and "text" blocks without a string are passed over, so "thinking" text
    // stays out of the index.
    if (type && type->is_string() && type->get_ref<const std::string&>() == "text" && piece && piece->is_string()) {
      text += piece->get_ref<const std::string&>();
    }
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::pair<std::vector<MessageRecord>, std::vector<std::optional<std::string>>> records_and_texts(
    const std::vector<UiMessage>& messages) {
  std::pair<std::vector<MessageRecord>, std::vector<std::optional<std::string>>> out;
  out.first.reserve(messages.size());
  out.second.reserve(messages.size());
  for (const auto& m : messages) {
    // The index text that ui_to_record returns is dropped, because it is none for tools, while
    // this list carries content for them too.
    out.first.push_back(ui_to_record(m).first);
    out.second.emplace_back(m.content);
  }
  return out;
}

}  // namespace kivo::sessions
