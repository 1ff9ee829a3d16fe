#pragma once
// Where a session's files live: "sessions" in the data directory, each file named by the
// session id and a suffix. An id must be safe as a file name before any path is built from it.
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::transcripts {

inline constexpr std::string_view kTranscriptSuffix = ".jsonl";
inline constexpr std::string_view kRevisionsSuffix = ".revisions.jsonl";
inline constexpr std::string_view kInflightSuffix = ".inflight.json";
// Appended to a file's name for the sibling that a whole-file replacement writes first.
inline constexpr std::string_view kTmpSuffix = ".tmp";

// Non-empty, and only ASCII letters, digits, '-' and '_'.
bool is_valid_session_id(std::string_view id);

std::filesystem::path sessions_dir(const std::filesystem::path& data_dir);

// data_dir/sessions/<id><suffix>. Throws kivo::Error "invalid session id: \"<id>\"" (the id
// quoted with quotes, backslashes and control characters escaped) before touching anything.
std::filesystem::path path_for(const std::filesystem::path& data_dir, std::string_view session_id,
                               std::string_view suffix);

// `path` with ".tmp" appended to its file name.
std::filesystem::path tmp_sibling(const std::filesystem::path& path);

}  // namespace kivo::transcripts
