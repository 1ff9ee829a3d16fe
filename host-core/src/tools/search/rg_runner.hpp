#pragma once
// Grep through the user's rg: one run with "--json", the matches collected per file, ordered
// and limited by the same rules as the in-process search. Whenever rg is absent, disabled
// (KIVO_DESKTOP_DISABLE_RG, any value), fails, exits other than 0 or 1, or is killed, the
// answer is nothing and Grep searches in-process instead. KIVO_DESKTOP_RG names the program
// (a path that is not a regular file disables rg); otherwise "rg" is looked up on PATH.
//
// rg runs in the search base on the search root given relative to it, so that the anchored
// rules of the extra ignore files ("src/a.py", "/build") meet the paths it walks as they meet
// the walker's; for a named folder below a repository root it runs in that root instead, with
// the repository's exclude file and the global excludes given as ignore files. It runs bounded: an address-space limit (an ignore file linked to /dev/zero
// makes it die of it) and the call's time limit, 60 s when the call gave none (a FIFO ignore
// file cannot hold it longer); a run that ends by the bound counts as failed. An ignore file
// at the root or above it that is a FIFO or a device is not handed to rg at all: Grep then
// searches in-process at once.
//
// rg is not given Grep's include: its globs override the ignore rules, so an include would
// reach ignored files and the git folder. Every reported path passes the denylist again, must
// lie in the search root and must pass the include (the walk's own test, glob_admits), and
// every reported file is checked against what rg said of it before its lines are shown
// (tools/search/reported_files.hpp); the checked bytes give the file's tag.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/search/grep.hpp"
#include "tools/search/reported_files.hpp"

namespace kivo::tools::search {

inline constexpr size_t kRgOutputCap = 8 * 1024 * 1024;
inline constexpr uint64_t kRgAddressSpaceLimit = 1ull << 30;
inline constexpr uint64_t kRgDefaultTimeoutMs = 60'000;

std::optional<GrepHits> try_system_rg(const GrepRequest& req);
std::optional<GrepHits> grep_with_rg(const std::filesystem::path& rg, const GrepRequest& req);

// One line of rg's JSON output as a match: the path (a relative one joined to `base`, the
// folder rg ran in, "./" dropped), the line number (0 when missing), the text without its
// line break, cut to the row cut, or the line's bytes when rg gave no text. Nothing for any
// other event and for lines that are not such JSON.
struct RgMatch {
  std::filesystem::path path;
  ReportedLine line;
};
std::optional<RgMatch> parse_rg_event(std::string_view line, const std::filesystem::path& base);

// Where rg runs (the search base, or the repository root for a named folder below it) and
// its command line after the program name.
struct RgCommand {
  std::filesystem::path cwd;
  std::vector<std::string> args;
};
RgCommand rg_command(const GrepRequest& req);
std::vector<std::string> rg_command_args(const GrepRequest& req);

}  // namespace kivo::tools::search
