#pragma once
// Per-session scratch folders: "scratch/<session id>" in the data directory, created lazily by
// their users, removed with their session, and swept at start-up.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace kivo::scratch {

inline constexpr int64_t kIdleSeconds = 7 * 24 * 60 * 60;

// Non-empty and only ASCII letters, digits, "-" and "_".
bool is_valid_session_id(std::string_view id);

// data_dir/scratch/<id>, or nullopt for an id that is not valid. Touches nothing.
std::optional<std::filesystem::path> session_dir(const std::filesystem::path& data_dir, std::string_view id);

// Removes the session's folder when there is one; a failure is logged, never returned.
void remove_session_dir(const std::filesystem::path& data_dir, std::string_view id);

// Removes every folder in "scratch" whose name is not a live session id, and the folder of a
// live session when nothing in it (the folder itself included) was modified for more than 7
// days. Plain files in "scratch" stay. Failures are logged, never returned.
void sweep(const std::filesystem::path& data_dir, const std::unordered_set<std::string>& live_ids);

}  // namespace kivo::scratch
