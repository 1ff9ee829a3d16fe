#pragma once
// The display form of a stored message: the interface's message with long texts cut to a
// limit behind a visible marker and large JSON values trimmed in size and breadth. The full
// content stays in the transcript; the marker says so. Limits and budgets count characters
// (Unicode scalar values), never bytes.
#include <cstdint>
#include <string>

#include "sessions/messages.hpp"

namespace kivo::sessions {

inline constexpr std::string_view kDisplayTextMarker =
    "\n\n[truncated for display; the full content remains in the transcript]";
inline constexpr std::string_view kDisplayValueMarker = "[truncated for display]";

// The text unchanged when it has at most `limit` characters; otherwise exactly `limit`
// characters: the text's start and the marker, or only the start of the marker when the limit
// leaves no room for text.
std::string truncate_display_text(std::string text, uint64_t limit);

namespace preview_value {
// Trims a value against a budget shared by everything one walk shortens: strings are cut and
// cost their length; arrays and objects keep at most 256 members and end with a marker once
// the budget is spent. Null, booleans, numbers and keys cost nothing.
Json walk(Json value, uint64_t& budget);
}  // namespace preview_value

// record_to_ui of the record with its blocks shortened first, then its texts and tool values
// cut to `limit`.
UiMessage record_to_ui_for_display(MessageRecord record, uint64_t limit);

}  // namespace kivo::sessions
