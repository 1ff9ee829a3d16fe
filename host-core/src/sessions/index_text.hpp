#pragma once
// The plain text a message is filed under in the search index. A message from the interface
// is indexed with its `content` as sent; a record read back from a transcript with the joined
// text of its "text" blocks. Tool records derive none.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sessions/messages.hpp"

namespace kivo::sessions {

// The text blocks of the record joined with no separator; none for role "tool", for blocks
// that are not an array, and when the joined text is empty.
std::optional<std::string> record_index_text(const MessageRecord& record);

// Each message converted to its record and paired with its `content`, unchanged, whatever the
// role; both lists in input order.
std::pair<std::vector<MessageRecord>, std::vector<std::optional<std::string>>> records_and_texts(
    const std::vector<UiMessage>& messages);

}  // namespace kivo::sessions
