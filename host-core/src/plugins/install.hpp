#pragma once
// Installing a plugin from a folder or a `.kivoplug` package (a ZIP archive of stored entries,
// read from its local headers; the central directory is never read), and the pieces it uses.
// PluginManager::install_from_path is defined here.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::plugins {

inline constexpr size_t kMaxPackageEntries = 2000;

// Unpacks stored entries into `destination`; every name goes through safe_join. Throws the
// PLUGIN_INVALID archive texts; files may have been written before a failure.
void extract_zip_bytes(std::string_view bytes, const std::filesystem::path& destination);

// The folder itself when it holds manifest.json, else its first sub-folder that does.
std::filesystem::path find_plugin_root(const std::filesystem::path& folder);

// Copies a folder without `node_modules` and `.git`, refusing links, at most 2000 files and
// 50 MiB of content.
void copy_dir_filtered(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace kivo::plugins
