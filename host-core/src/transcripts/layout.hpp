#pragma once
// The line layout of a transcript: byte offsets of its "message" and "compaction" lines, so a
// window of messages is read by seeking to its lines instead of reading the whole file.
//
// A layout is built once and then extended by scanning only the bytes appended since. It is
// valid while the file grows by appends; after a rewrite the caller drops it (a rewrite that
// makes the file shorter is noticed, one that leaves it exactly as long is not).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "transcripts/reader.hpp"

namespace kivo::transcripts {

struct TranscriptLayout {
  std::vector<uint64_t> message_offsets;     // first byte of every "message" line, ascending
  std::vector<uint64_t> compaction_offsets;  // first byte of every "compaction" line, ascending
  uint64_t scanned_len = 0;                  // just after the last complete line scanned

  bool operator==(const TranscriptLayout&) const = default;
};

// Extends `layout` from its scanned length over the complete lines of the file at `path`; a
// last line without its line feed is left for a later scan. A missing file gives the empty
// layout. Failures carry the context "read <path>" or "seek <path>".
TranscriptLayout scan_layout(const std::filesystem::path& path, TranscriptLayout layout);

// The layout of the transcript now: `cached` when the file has its scanned length, extended
// over the new tail when it grew, scanned afresh when it shrank. A missing transcript gives
// the empty layout; a failure to read its metadata carries the context "stat <path>".
TranscriptLayout refresh_layout(const std::filesystem::path& data_dir, std::string_view session_id,
                                TranscriptLayout cached);

// The messages at positions [start, start + limit) (all from start without a limit) and every
// compaction of the layout, each in file order. Lines that do not read are skipped with the
// readers' warnings.
TranscriptRead read_transcript_window_with_layout(const std::filesystem::path& data_dir, std::string_view session_id,
                                                  const TranscriptLayout& layout, size_t start,
                                                  std::optional<size_t> limit);

// The position of the last message line whose "id" is `message_id`, reading only ids, newest
// first. The transcript must exist.
std::optional<size_t> find_message_position(const std::filesystem::path& data_dir, std::string_view session_id,
                                            const TranscriptLayout& layout, std::string_view message_id);

// The newest "tool" message one of whose blocks has `call_id` as its "callId", read in full;
// a matching line that then does not read in full is an error. The transcript must exist.
std::optional<MessageRecord> read_tool_call(const std::filesystem::path& data_dir, std::string_view session_id,
                                            const TranscriptLayout& layout, std::string_view call_id);

// How many lines the layout code has looked at (kind only) and read in full, since the start
// of the process; for tests and benchmarks that check a window costs only its own lines.
struct LineCounters {
  uint64_t lines_scanned = 0;
  uint64_t records_parsed = 0;
};
LineCounters line_counters();

}  // namespace kivo::transcripts
