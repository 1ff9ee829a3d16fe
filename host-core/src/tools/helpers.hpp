#pragma once
// Small helpers every built-in tool shares: the workspace guard, how a path is shown to the
// model, character-safe clipping, and the cut of an oversized output that keeps the whole
// text in a spill file of the session's scratch folder ("tool-output").
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tools/records.hpp"
#include "workspace.hpp"

namespace kivo::tools {

// The root, or WORKSPACE_REQUIRED "No workspace is open". Every built-in tool begins here.
std::expected<std::filesystem::path, ToolError> require_workspace(
    const std::optional<std::filesystem::path>& workspace_root);

// A workspace path relative to the root (its canonical form first, then as given; "" for
// the root itself); a scratch or external path, or one outside the root, in full. Invalid
// UTF-8 is replaced.
std::string display_tool_path(workspace::PathPlace place, const std::filesystem::path& workspace_root,
                              const std::filesystem::path& path);

// The first `limit` characters (whole UTF-8 sequences) and whether anything was cut; the text
// itself, uncopied, when it fits.
std::pair<std::string, bool> clip_chars(std::string text, size_t limit);

bool path_has_nul(const std::filesystem::path& path);

struct TruncateLimits {
  size_t max_bytes = 0;  // passed uncut up to this; also the budget of the kept lines
  size_t max_lines = 0;  // passed uncut up to this many lines; also the most lines kept
  bool keep_tail = false;  // keep the last lines instead of the first
};

struct TruncatedText {
  std::string text;
  bool truncated = false;
};

// Text within both limits comes back as it is. Otherwise the whole text goes to
// scratch_dir/tool-output/<prefix>-<unix ms>-<seq>.log (when there is a scratch folder and
// the file can be written), and the result keeps the longest run of whole lines at the
// chosen end that fits, with a notice on the side where lines were dropped saying what was
// kept and where the rest is. Never fails.
TruncatedText truncate_with_spill(std::string_view text, const TruncateLimits& limits,
                                  const std::optional<std::filesystem::path>& scratch_dir,
                                  std::string_view prefix);

}  // namespace kivo::tools
