/*
 * Shortens a stored message for display, first in its blocks and then in the fields of the
 * converted message. Running budgets are passed by reference, so what an early block or value uses
 * up is missing for the later ones.
 */
#include "sessions/display.hpp"

#include <algorithm>

#include "support/unicode.hpp"

namespace kivo::sessions {
namespace {

constexpr size_t kBreadth = 256;

using unicode::char_count;
using unicode::prefix_chars;

// Stops at 0, because the unsigned budget would otherwise wrap round to a huge value.
void spend(uint64_t& budget, uint64_t n) { budget = n >= budget ? 0 : budget - n; }

// Cuts a block's "text" against a running budget; a spent budget leaves it empty.
void cut_block_text(Json& block, uint64_t& budget) {
  auto it = block.find("text");
  if (it == block.end() || !it->is_string()) return;
  if (budget == 0) {
    *it = "";
    return;
  }
  // With a budget of 100, a block of 80 characters leaves 20; a next one of 50 is then cut to 20,
  // which holds only the start of the marker.
  std::string cut = truncate_display_text(it->get<std::string>(), budget);
  spend(budget, char_count(cut));
  *it = std::move(cut);
}

void walk_member(Json& block, std::string_view key, uint64_t limit) {
  auto it = block.find(key);
  if (it == block.end()) return;
  // Starts at 1 at least, since walk with a budget of 0 replaces even a number by the marker.
  uint64_t budget = std::max<uint64_t>(limit, 1);
  *it = preview_value::walk(std::move(*it), budget);
}

void walk_field(std::optional<Json>& field, uint64_t limit) {
  if (!field) return;
  uint64_t budget = std::max<uint64_t>(limit, 1);
  field = preview_value::walk(std::move(*field), budget);
}

}  // namespace

// The marker has 69 characters, so a limit of 100 keeps 31 of the text, and a limit of 69 or less
// keeps none.
std::string truncate_display_text(std::string text, uint64_t limit) {
  if (char_count(text) <= limit) return text;
  const uint64_t marker_len = char_count(kDisplayTextMarker);
  if (limit > marker_len) {
    std::string out(prefix_chars(text, limit - marker_len));
    out += kDisplayTextMarker;
    return out;
  }
  return std::string(prefix_chars(kDisplayTextMarker, limit));
}

namespace preview_value {

Json walk(Json value, uint64_t& budget) {
  if (budget == 0) return Json(std::string(kDisplayValueMarker));
  if (value.is_string()) {
    std::string cut = truncate_display_text(std::move(value.get_ref<std::string&>()), budget);
    spend(budget, char_count(cut));
    return Json(std::move(cut));
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (auto& item : value) {
      // The marker comes on top of the kept items: an array of 300 numbers ends up with 257
      // entries.
      if (budget == 0 || out.size() == kBreadth) {
        out.push_back(std::string(kDisplayValueMarker));
        break;
      }
      out.push_back(walk(std::move(item), budget));
    }
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    size_t kept = 0;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (budget == 0 || kept == kBreadth) {
        out["_truncated"] = true;
        break;
      }
      out[it.key()] = walk(std::move(it.value()), budget);
      ++kept;
    }
    return out;
  }
  return value;
}

}  // namespace preview_value

UiMessage record_to_ui_for_display(MessageRecord record, uint64_t limit) {
  if (record.blocks.is_array()) {
    uint64_t text_budget = std::max<uint64_t>(limit, 1);
    // Thinking has its own budget, so that long thinking cannot use up the room for the answer.
    uint64_t thinking_budget = text_budget;
    for (Json& block : record.blocks) {
      if (!block.is_object()) continue;
      const Json* type = json::member(block, "type");
      if (!type || !type->is_string()) continue;
      const std::string& t = type->get_ref<const std::string&>();
      if (t == "text") {
        cut_block_text(block, text_budget);
      } else if (t == "thinking") {
        cut_block_text(block, thinking_budget);
      } else if (t == "tool_call") {
        walk_member(block, "args", limit);
        walk_member(block, "result", limit);
        // A tool call's text draws on the same budget as the text blocks, while its "args" and
        // "result" each get a fresh one.
        cut_block_text(block, text_budget);
      }
    }
  }
  UiMessage m = record_to_ui(record);
  // Each converted field is cut against the full limit, whatever the blocks have used.
  m.content = truncate_display_text(std::move(m.content), limit);
  if (m.thinking) m.thinking = truncate_display_text(std::move(*m.thinking), limit);
  walk_field(m.tool_args, limit);
  walk_field(m.tool_result, limit);
  walk_field(m.error, limit);
  return m;
}

}  // namespace kivo::sessions
