#pragma once
// Where capabilities live: the two levels, their roots on disk, and the one rule for storing
// and comparing project paths.
//
// A capability (skill, sub-agent, MCP server) lives at the global level, shared by every
// project, or at the project level inside one project's `.agents` folder. Everything here is
// a plain function; callers run under the state lock.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::capabilities {

enum class CapabilityLevel { global, project };

// "global" or "project".
std::string_view level_text(CapabilityLevel level);

// No text: global. Exactly "global" or "project" (no trimming, no case folding); anything else
// throws "CAPABILITY_INVALID: unknown level \"<text>\"".
CapabilityLevel parse_level(std::optional<std::string_view> text);

// The global root: KIVO_DESKTOP_AGENTS_DIR trimmed when it is set, valid UTF-8 and not blank;
// else `.agents` in the home directory; else the relative `./.agents`. Read at every call.
std::filesystem::path global_root();

// The kind folder ("skills", "subagents", "servers") of a level. The project level needs a
// non-blank project path ("CAPABILITY_INVALID: projectPath is required"); the global level
// ignores it. Nothing is created.
std::filesystem::path capability_dir(CapabilityLevel level, const std::optional<std::string>& project,
                                     std::string_view kind);

// Trimmed, backslashes turned into slashes, trailing slashes dropped while more than one
// character remains and the slash does not follow a colon: C:\dev\app\ gives C:/dev/app, C:/
// and / stay.
std::string normalize_project_path(std::string_view path);

// The normalised path of an optional project, kept even when it becomes empty.
std::optional<std::string> normalized_project(const std::optional<std::string>& project);
// The normalised path of an optional project, none when it is absent or normalises to nothing.
std::optional<std::string> project_or_none(const std::optional<std::string>& project);

// Equal after normalising and Unicode lower-casing: case, trailing slashes, surrounding white
// space and slash direction do not matter.
bool same_path(std::string_view a, std::string_view b);

// The record form of a path: its text with invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace kivo::capabilities

namespace kivo::capabilities {

// One end of a transfer: a level and, for the project level, the project's normalised path.
struct CapabilityTarget {
  CapabilityLevel level = CapabilityLevel::global;
  std::optional<std::string> project;
};

// Whether a transfer from `from` to `to` stays where it is: the same project, or the global
// level on both sides (which has no project to move between).
bool same_place(const CapabilityTarget& from, const CapabilityTarget& to);

}  // namespace kivo::capabilities
