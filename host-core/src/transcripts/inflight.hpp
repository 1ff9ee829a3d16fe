#pragma once
// The in-flight checkpoint: the partial reply of a running turn, replaced whole as the reply
// streams, so a reply cut off by a crash can still become a stored message.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcripts/records.hpp"

namespace kivo::transcripts {

// Writes the checkpoint beside its target, flushes it and renames it into place. The rename
// failure carries the context "replace <path>".
void write_inflight(const std::filesystem::path& data_dir, std::string_view session_id, const InflightRecord& record);

// The checkpoint, or nothing when there is none. One that does not read is logged ("skipping
// invalid inflight checkpoint") and counts as none; so does one whose schema is not 1.
std::optional<InflightRecord> read_inflight(const std::filesystem::path& data_dir, std::string_view session_id);

// A missing checkpoint is success; other failures carry the context "remove <path>".
void remove_inflight(const std::filesystem::path& data_dir, std::string_view session_id);

// Ids of the sessions that have a checkpoint, sorted; a missing folder gives none.
std::vector<std::string> list_inflight_sessions(const std::filesystem::path& data_dir);

}  // namespace kivo::transcripts
