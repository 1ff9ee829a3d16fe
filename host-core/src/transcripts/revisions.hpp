#pragma once
// The revisions file: archived reply branches of user messages ("revision" lines) and marks
// of revisions whose messages are the live branch of the transcript ("revision_live" lines).
// Lines are only ever appended; several may exist for one root and index, and the newest line
// that reads wins.
#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>

#include "transcripts/records.hpp"

namespace kivo::transcripts {

using StoredRevision = std::variant<RevisionRecord, LiveRevisionRecord>;

// Failures of the file carry the context "append revisions <path>".
void append_revision(const std::filesystem::path& data_dir, std::string_view session_id, const RevisionRecord& record);
void append_live_revision(const std::filesystem::path& data_dir, std::string_view session_id,
                          const LiveRevisionRecord& record);

// The newest line for this root and index that reads back, or nothing (also when the file is
// missing). Candidates are found by looking only at each line's top-level keys; only they are
// parsed, newest first. Lines that do not read are passed over without a warning.
std::optional<StoredRevision> read_revision(const std::filesystem::path& data_dir, std::string_view session_id,
                                            std::string_view root_user_id, int64_t revision_index);

}  // namespace kivo::transcripts
