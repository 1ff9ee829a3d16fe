#pragma once
// Grep through the user's rg: one run with "--json", the matches collected per file, ordered
// and limited by the same rules as the in-process search. Whenever rg is absent, disabled
// (KIVO_DESKTOP_DISABLE_RG, any value), fails, exits other than 0 or 1, or is killed, the
// answer is nothing and Grep searches in-process instead. KIVO_DESKTOP_RG names the program
// (a path that is not a regular file disables rg); otherwise "rg" is looked up on PATH.
// The denylist is applied again to every path rg reports.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/search/grep.hpp"

namespace kivo::tools::search {

inline constexpr size_t kRgOutputCap = 8 * 1024 * 1024;

std::optional<GrepHits> try_system_rg(const GrepRequest& req);
std::optional<GrepHits> grep_with_rg(const std::filesystem::path& rg, const GrepRequest& req);

// One line of rg's JSON output as a match: the path (a relative one joined to the root), the
// line number (0 when missing), the text without its line break, cut to the row cut. Nothing
// for any other event and for lines that are not such JSON.
struct RgMatch {
  std::filesystem::path path;
  uint64_t line = 0;
  std::string text;
  bool cut = false;
};
std::optional<RgMatch> parse_rg_event(std::string_view line, const std::filesystem::path& root);

// The command line after the program name.
std::vector<std::string> rg_command_args(const GrepRequest& req);

}  // namespace kivo::tools::search
