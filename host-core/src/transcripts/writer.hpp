#pragma once
// Changes to a session's files that survive a crash at any moment.
//
// New lines are appended with one write and a flush to stable storage, after a torn last line
// left by an earlier crash has been closed with a line feed (the fragment stays as a line of
// its own, which readers skip). Every other change writes the complete new file beside the
// old one and renames it over the old one. A file that an append creates, and every rename,
// is also made durable in the "sessions" folder.
//
// No locking inside: callers serialise the writes of one session. After update_message
// returned true, write_transcript_with_compactions or remove_session_files, a caller must
// drop any line layout it keeps for the session; appends keep earlier offsets valid.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "transcripts/records.hpp"

namespace kivo::transcripts {

// Appends `line` and a line feed to the file at `path`, creating the file and its folders
// when missing; a new file first gets `header` (when given) and a line feed. Throws
// kivo::Error with the operating system's text.
void append_line(const std::filesystem::path& path, std::optional<std::string_view> header, std::string_view line);

// Appends one "message" line; a new transcript first gets the header with `created_at`.
// Failures of the file carry the context "append transcript <path>".
void append_message(const std::filesystem::path& data_dir, std::string_view session_id,
                    std::string_view created_at, const MessageRecord& record);
// The same for a "compaction" line, with the context "append compaction <path>".
void append_compaction(const std::filesystem::path& data_dir, std::string_view session_id,
                       std::string_view created_at, const CompactionRecord& record);

// Replaces every "message" line whose "id" is the record's id with the record's line and
// rewrites the file; every other line stays byte for byte (a carriage return before a line
// feed is dropped, and a last line gets its line feed). False, and nothing written, when the
// transcript does not exist or no line matched.
bool update_message(const std::filesystem::path& data_dir, std::string_view session_id,
                    const MessageRecord& record);

// Replaces the whole transcript: the header, every message line, then every compaction line.
// On failure the previous transcript stays as it was.
void write_transcript_with_compactions(const std::filesystem::path& data_dir, std::string_view session_id,
                                       std::string_view created_at, const std::vector<MessageRecord>& messages,
                                       const std::vector<CompactionRecord>& compactions);

// For a transcript whose rows are committed after it is written: the whole file goes to the
// ".tmp" sibling, durably (the file and its folder entry), and the transcript itself stays
// absent until publish_staged_transcript renames the sibling into place. A sibling left by a
// stop in between is no transcript, so orphan recovery never adopts it.
void stage_transcript(const std::filesystem::path& data_dir, std::string_view session_id,
                      std::string_view created_at, const std::vector<MessageRecord>& messages);
void publish_staged_transcript(const std::filesystem::path& data_dir, std::string_view session_id);

// Renames `tmp` over `target` and makes the rename durable; a failure carries the context
// "replace <target>".
void swap_into_place(const std::filesystem::path& tmp, const std::filesystem::path& target);

// Removes the transcript, the revisions file, the checkpoint and the two rewrite siblings.
// Missing files are skipped; other failures are logged ("transcript cleanup failed"), never
// thrown. An invalid id removes nothing.
void remove_session_files(const std::filesystem::path& data_dir, std::string_view session_id) noexcept;

}  // namespace kivo::transcripts
