#pragma once
// Instruction files as config sync reads and writes them: the global "AGENTS.md" in
// "~/.kivo/agent" and the "AGENTS.md" of each project folder. UTF-8 of at most 32768 bytes; a
// file of only white space counts as absent. A symbolic link is never read through, written
// through or removed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::sync {

inline constexpr size_t kInstructionFileLimit = 32768;
inline constexpr std::string_view kInstructionFileName = "AGENTS.md";

std::optional<std::filesystem::path> global_instruction_path();
// Throws "CONFIG_SYNC_INVALID: home directory is unavailable".
std::filesystem::path global_instruction_path_for_sync();
// None for a missing file, a link, a folder or blank text; throws for a read error, a file
// over the limit or text that is not UTF-8.
std::optional<std::string> read_instruction_file(const std::filesystem::path& path);
// Replaces the file through a temporary sibling and a rename; creates missing folders.
void write_instruction_file(const std::filesystem::path& path, std::string_view content);
// Deletes a regular file; nothing to do for no file or a folder; refuses a link.
void remove_instruction_file(const std::filesystem::path& path);

}  // namespace kivo::sync
