#pragma once
// Paths inside the plugin tree: joining manifest and archive paths without leaving a folder,
// names made from ids and versions, and deletes that stay where they mean to.
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::plugins {

// Joins a relative path from a manifest or a package to `root`: "\" counts as "/", empty and
// "." parts are skipped. Throws "PLUGIN_INVALID: absolute paths are not allowed" for a text
// starting with "/" or holding ":", and "PLUGIN_INVALID: path traversal is not allowed" for a
// ".." part. Nothing is looked up on disk.
std::filesystem::path safe_join(const std::filesystem::path& root, std::string_view relative);

// An id or a version text that may name one folder: [A-Za-z0-9][A-Za-z0-9._-]{0,127}, never
// "." or "..".
bool is_safe_name(std::string_view text);

// True when something is at the path (links followed; a dangling link is nothing).
bool path_exists(const std::filesystem::path& path);

// Whether `inner` lies in `outer` (both canonical), compared by whole components.
bool is_within(const std::filesystem::path& outer, const std::filesystem::path& inner);

// Deletes `path` recursively when its parent is exactly `parent` (both as given, lexically
// normalised); otherwise deletes nothing. Returns whether anything went; throws nothing.
// With `report`, a failure is thrown as a kivo::Error instead.
bool remove_tree_in(const std::filesystem::path& parent, const std::filesystem::path& path, bool report = false);

}  // namespace kivo::plugins
