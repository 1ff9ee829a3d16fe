/*
 * Writes a session as compact JSON and bounds how large a read may be. The size is measured by
 * running the same writer into a sink that only counts bytes, so the check keeps no copy of the
 * text. A limited read that is too large is repeated with fewer messages until it fits or a final,
 * separate budget decides.
 */
#include "session_reads.hpp"

#include <algorithm>

#include "transcripts/records.hpp"

namespace kivo::session_reads {
namespace {

// Thrown by the sink to stop the writer at the first refused write.
struct BudgetRefused {};

// The first key also opens the object, so `first` must start out true and the caller writes only
// the closing brace.
void key(json::TextSink& sink, bool& first, std::string_view name) {
  sink.write(first ? "{" : ",");
  first = false;
  json::write_string(sink, name);
  sink.write(":");
}

void opt_text(json::TextSink& sink, const std::optional<std::string>& v) {
  if (v)
    json::write_string(sink, *v);
  else
    sink.write("null");
}

}  // namespace

void SizeBudget::write(std::string_view bytes) {
  if (bytes.empty()) return;
  // Compared before subtracting, so the remainder cannot drop below zero. A write that uses up the
  // budget exactly still passes.
  if (bytes.size() > remaining_) {
    exceeded_ = true;
    throw BudgetRefused{};
  }
  remaining_ -= bytes.size();
}

void write_compact(json::TextSink& sink, const std::optional<sessions::SessionDetail>& detail) {
  // An absent session is valid output too and costs four bytes of the budget.
  if (!detail) {
    sink.write("null");
    return;
  }
  const auto& s = detail->summary;
  bool first = true;
  key(sink, first, "id");
  json::write_string(sink, s.id);
  key(sink, first, "title");
  json::write_string(sink, s.title);
  key(sink, first, "messageCount");
  sink.write(std::to_string(s.message_count));
  key(sink, first, "projectPath");
  opt_text(sink, s.project_path);
  key(sink, first, "modelId");
  opt_text(sink, s.model_id);
  key(sink, first, "providerId");
  opt_text(sink, s.provider_id);
  key(sink, first, "mode");
  json::write_string(sink, s.mode);
  key(sink, first, "thinkingLevel");
  json::write_string(sink, s.thinking_level);
  key(sink, first, "permissionMode");
  json::write_string(sink, s.permission_mode);
  key(sink, first, "updatedAt");
  json::write_string(sink, s.updated_at);
  key(sink, first, "createdAt");
  json::write_string(sink, s.created_at);
  key(sink, first, "messages");
  sink.write("[");
  for (size_t i = 0; i < detail->messages.size(); ++i) {
    if (i) sink.write(",");
    sessions::write_compact(sink, detail->messages[i]);
  }
  sink.write("]");
  if (detail->navigation_parent) {
    key(sink, first, "navigationParent");
    sessions::write_compact(sink, *detail->navigation_parent);
  }
  if (detail->message_start) {
    key(sink, first, "messageStart");
    sink.write(std::to_string(*detail->message_start));
  }
  if (detail->message_end) {
    key(sink, first, "messageEnd");
    sink.write(std::to_string(*detail->message_end));
  }
  if (detail->has_more_after) {
    key(sink, first, "hasMoreAfter");
    sink.write(*detail->has_more_after ? "true" : "false");
  }
  if (detail->has_more_before) {
    key(sink, first, "hasMoreBefore");
    sink.write(*detail->has_more_before ? "true" : "false");
  }
  // The last compaction is written twice, once alone and again in the list, and both copies count
  // towards the size.
  if (!detail->compactions.empty()) {
    key(sink, first, "compaction");
    transcripts::write_compact(sink, detail->compactions.back());
    key(sink, first, "compactions");
    sink.write("[");
    for (size_t i = 0; i < detail->compactions.size(); ++i) {
      if (i) sink.write(",");
      transcripts::write_compact(sink, detail->compactions[i]);
    }
    sink.write("]");
  }
  sink.write("}");
}

bool fits(const std::optional<sessions::SessionDetail>& detail, uint64_t budget) {
  SizeBudget sink(budget);
  try {
    // The sink's throw ends the walk at the first write that goes over, so a huge session is not
    // serialised to its end just to be rejected.
    write_compact(sink, detail);
  } catch (const BudgetRefused&) {
    return false;
  }
  return true;
}

std::optional<sessions::SessionDetail> read_with_budget(db::Database& db, std::string_view session_id,
                                                        sessions::SessionReadOptions options, uint64_t budget) {
  auto detail = sessions::get_session_with_options(db, session_id, options);
  if (fits(detail, budget)) return detail;
  // Without a message limit there is nothing to halve, so the first read is the only attempt.
  if (!options.message_limit) throw SessionReadTooLarge();
  // Each retry reads the session again with half the limit: 50 gives 25, 12, 6, 3 and 1. The cap
  // makes the first retry for 5000 use 500 instead of 2500. A limit of 1 skips the loop.
  int64_t m = std::min<int64_t>(*options.message_limit, 1000);
  while (m >= 2) {
    m /= 2;
    options.message_limit = m;
    detail = sessions::get_session_with_options(db, session_id, options);
    if (fits(detail, budget)) return detail;
  }
  // The last and smallest read is still in `detail` and is now judged by the full-read budget
  // instead of the caller's.
  if (fits(detail, kFullReadBudget)) return detail;
  throw SessionReadTooLarge();
}

}  // namespace kivo::session_reads
