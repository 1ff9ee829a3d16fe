#pragma once
// Reading a whole transcript. Bad lines never stop a read: a line whose kind cannot be told,
// or whose record does not read (a torn last line, a line cut inside a character), is skipped
// with a warning and the rest of the file is still read.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transcripts/records.hpp"

namespace kivo::transcripts {

enum class LineKind { session, message, revision, compaction, revision_live };

struct TranscriptRead {
  std::vector<MessageRecord> messages;        // in file order
  std::vector<CompactionRecord> compactions;  // in file order
};

// The value of a line's top-level "type" member, found without parsing the line: the first
// "type" key at depth 1 counts, and its raw string value must be one of the five kinds.
std::optional<LineKind> sniff_line_kind(std::string_view line);

// From the opening quote at `open_quote`: the raw text up to the next unescaped quote (no
// unescaping) and the index just after that quote; nullopt when the line ends first.
std::optional<std::pair<std::string_view, size_t>> scan_json_string(std::string_view line, size_t open_quote);

// Every message and compaction of the transcript. A missing transcript reads as empty; an
// open failure carries the context "read <path>". Warnings: "skipping unparseable transcript
// line", "skipping invalid message line", "skipping invalid compaction line".
TranscriptRead read_transcript_window(const std::filesystem::path& data_dir, std::string_view session_id);
std::vector<MessageRecord> read_transcript(const std::filesystem::path& data_dir, std::string_view session_id);
std::vector<CompactionRecord> read_compactions(const std::filesystem::path& data_dir, std::string_view session_id);

// Ids of the sessions that have a transcript, sorted; a missing folder gives none.
std::vector<std::string> list_transcript_sessions(const std::filesystem::path& data_dir);

namespace detail {
// The warnings of a failed line, shared with the windowed read.
void parse_line_into(TranscriptRead& out, LineKind kind, std::string_view trimmed, const std::filesystem::path& path);
}  // namespace detail

}  // namespace kivo::transcripts
