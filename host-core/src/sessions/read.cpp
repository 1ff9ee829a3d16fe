/*
 * Joins a session's live database row with its transcript into one SessionDetail, which then
 * writes itself as JSON. A positive message_limit selects a window of message lines, located
 * through the layout from session_layout; otherwise the whole transcript is read. Layouts sit in
 * one process-wide map: a windowed read takes the stored copy, has it refreshed and stores the
 * result for the next read.
 */
#include "sessions/read.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "sessions/display.hpp"
#include "sessions/index_text.hpp"
#include "transcripts/reader.hpp"

namespace kivo::sessions {
namespace {

struct LayoutCache {
  std::mutex mu;
  bool broken = false;  // a thread failed while holding the lock: bypass the cache for good
  std::map<std::string, transcripts::TranscriptLayout, std::less<>> entries;
};

LayoutCache& cache() {
  static LayoutCache c;
  return c;
}

constexpr int64_t kMaxWindow = 1000;

}  // namespace

// The window fields are set by a windowed read only, so the JSON of a whole read has none of them.
Json SessionDetail::to_json() const {
  Json out = summary.to_json();
  out["messages"] = sessions::to_value(messages);
  if (navigation_parent) out["navigationParent"] = sessions::to_value(*navigation_parent);
  if (message_start) out["messageStart"] = *message_start;
  if (message_end) out["messageEnd"] = *message_end;
  if (has_more_after) out["hasMoreAfter"] = *has_more_after;
  if (has_more_before) out["hasMoreBefore"] = *has_more_before;
  if (!compactions.empty()) {
    Json list = Json::array();
    for (const auto& c : compactions) list.push_back(transcripts::to_value(c));
    // The last record is copied out before the list is moved, because the moved-from list can no
    // longer supply it.
    out["compaction"] = list.back();
    out["compactions"] = std::move(list);
  }
  return out;
}

transcripts::TranscriptLayout session_layout(db::Database& db, std::string_view session_id) {
  auto& c = cache();
  transcripts::TranscriptLayout layout;
  bool use_cache = false;
  {
    // The entry is copied so that the refresh below runs without the mutex. A session with no
    // entry starts from an empty layout.
    std::lock_guard lock(c.mu);
    if (!c.broken) {
      use_cache = true;
      if (auto it = c.entries.find(session_id); it != c.entries.end()) layout = it->second;
    }
  }
  // A failure here leaves the cache as it was.
  layout = transcripts::refresh_layout(db.dir(), session_id, std::move(layout));
  if (use_cache) {
    std::lock_guard lock(c.mu);
    if (!c.broken) {
      try {
        c.entries.insert_or_assign(std::string(session_id), layout);
      } catch (...) {
        c.broken = true;
        c.entries.clear();
      }
    }
  }
  return layout;
}

void invalidate_transcript_layout(std::string_view session_id) {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  if (c.broken) return;
  if (auto it = c.entries.find(session_id); it != c.entries.end()) c.entries.erase(it);
}

std::optional<SessionDetail> get_session_with_options(db::Database& db, std::string_view session_id,
                                                      const SessionReadOptions& o) {
  auto& conn = db.conn();
  SessionDetail d;
  auto summary = live_session_summary(conn, session_id);
  if (!summary) return std::nullopt;
  d.summary = std::move(*summary);
  transcripts::TranscriptRead read;
  if (o.message_limit && *o.message_limit > 0) {
    const int64_t lim = std::min(*o.message_limit, kMaxWindow);
    auto layout = session_layout(db, session_id);
    const auto total = static_cast<int64_t>(layout.message_offsets.size());
    int64_t end = total;
    if (o.message_around) {
      std::optional<size_t> pos;
      if (total > 0) pos = transcripts::find_message_position(db.dir(), session_id, layout, *o.message_around);
      if (!pos) return std::nullopt;
      // The target sits near the middle. With 100 lines, a limit of 20 and the target at 50, end
      // is 61 and start 41. At 99, end is capped to 100 and start is 80.
      end = std::min(static_cast<int64_t>(*pos) + lim / 2 + 1, total);
    } else if (o.message_before) {
      end = std::min(std::max<int64_t>(*o.message_before, 0), total);
    }
    const int64_t start = end < lim ? 0 : end - lim;
    read = transcripts::read_transcript_window_with_layout(db.dir(), session_id, layout, static_cast<size_t>(start),
                                                           static_cast<size_t>(end - start));
    // These positions count lines of the layout, not the messages left after dedupe_records.
    d.message_start = start;
    d.message_end = end;
    d.has_more_after = end < total;
    d.has_more_before = start > 0;
  } else {
    read = transcripts::read_transcript_window(db.dir(), session_id);
  }
  auto records = dedupe_records(std::move(read.messages));
  d.messages.reserve(records.size());
  auto convert = [&](const MessageRecord& r) {
    return o.content_limit ? record_to_ui_for_display(r, *o.content_limit) : record_to_ui(r);
  };
  for (const auto& r : records) {
    UiMessage m = convert(r);
    // Under a content limit, the message the caller navigates to takes its content from
    // record_index_text when that gives a text; the others keep the limited form.
    if (o.content_limit && o.message_around && r.id == *o.message_around && (r.role == "user" || r.role == "assistant")) {
      if (auto text = record_index_text(r)) m.content = *text;
    }
    d.messages.push_back(std::move(m));
  }
  if (o.message_around) {
    auto it = std::find_if(d.messages.begin(), d.messages.end(),
                           [&](const UiMessage& m) { return m.id == *o.message_around; });
    // The parent call is looked up through the layout of the whole transcript, so it is found even
    // when it lies outside the window.
    if (it != d.messages.end() && it->parent_tool_call_id) {
      auto layout = session_layout(db, session_id);
      if (!layout.message_offsets.empty()) {
        if (auto parent = transcripts::read_tool_call(db.dir(), session_id, layout, *it->parent_tool_call_id))
          d.navigation_parent = convert(*parent);
      }
    }
  }
  d.compactions = std::move(read.compactions);
  return d;
}

}  // namespace kivo::sessions
