// The text of an inbound message: its first text item (with the message it quotes) or the
// transcript of its first voice.
#include <fmt/format.h>

#include "mervo/platform/weixin/weixin.hpp"
#include "support/text.hpp"

namespace kivo::phone::weixin {

// The first item that yields text wins and later ones are not joined to it. It calls itself for a
// quoted message, so quotes inside quotes nest.
std::string bodyFromItemList(const std::vector<messageItem>& items) {
  for (const messageItem& item : items) {
    if (item.type == kItemText && item.text_item) {
      std::string t(text::trim_space(item.text_item->text));
      if (item.ref_msg) {
        const auto& quoted = item.ref_msg->message_item;
        // The range covers image, voice, file and video. For such a quote the reply's own text is
        // returned alone, even when empty, and the title is dropped.
        if (quoted && quoted->type >= kItemImage && quoted->type <= kItemVideo) return t;
        std::vector<std::string> parts;
        if (!item.ref_msg->title.empty()) parts.push_back(item.ref_msg->title);
        if (quoted) {
          std::string inner = bodyFromItemList({*quoted});
          if (!inner.empty()) parts.push_back(std::move(inner));
        }
        if (!parts.empty()) {
          std::string joined = parts[0];
          for (size_t i = 1; i < parts.size(); ++i) joined += " | " + parts[i];
          // Title "A", quoted text "hi" and reply "ok" give "[引用: A | hi]", a line break, then
          // "ok".
          return fmt::format("[引用: {}]\n{}", joined, t);
        }
      }
      if (!t.empty()) return t;
      continue;
    }
    if (item.type == kItemVoice && item.voice_item && !text::is_blank(item.voice_item->text)) {
      return std::string(text::trim_space(item.voice_item->text));
    }
  }
  return {};
}

// One medium is enough for true, even beside text items. A voice counts only without a transcript,
// and an empty list gives false.
bool mediaOnlyItems(const std::vector<messageItem>& items) {
  for (const messageItem& item : items) {
    if (item.type == kItemImage || item.type == kItemFile || item.type == kItemVideo) return true;
    if (item.type == kItemVoice && (!item.voice_item || text::is_blank(item.voice_item->text))) return true;
  }
  return false;
}

}  // namespace kivo::phone::weixin
