#pragma once
// rg reads the files it reports by path, as they are when it gets to them: a file swapped for a
// link a moment before is read through the link. So before a reported line is shown, the file
// is opened again without following a final link, checked on the descriptor to be the regular
// file at that very path (file_access.hpp), and every reported line is compared with the
// line of that number in what was read. A file that fails any of it is left out. The bytes
// read for the check also give the file's tag, so the result's files are not read again.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/hashline/recording.hpp"

namespace kivo::tools::search {

// One line as rg reported it.
struct ReportedLine {
  uint64_t line = 0;  // 1-based; 0 (not given) never matches
  std::string text;   // without line break and trailing carriage returns, cut to the row cut
  bool cut = false;
  // The line's bytes (line break and trailing carriage returns removed) when rg gave them
  // instead of text, for a line that is not valid UTF-8.
  std::optional<std::string> bytes;
};

struct CheckedFile {
  bool ok = false;  // the file is the regular file at its path and holds every reported line
  // Its snapshot for the tag, when it has one (not binary, no lone carriage return, at most
  // hashline::kMaxFileBytes) and `keep` allowed keeping it.
  std::optional<hashline::GrepSnapshot> snapshot;
  // It has one, but `keep` said no: the snapshot holds the tag without the text; check the
  // file again to record it.
  bool snapshot_dropped = false;
  // Not read: larger than the caller's `defer_above`. Check it again without that limit.
  bool deferred = false;
};

// Checks the file at `path` (absolute, its real path) against its reported lines (ascending
// line order). `keep(bytes)` is asked before a snapshot of that many text bytes is kept. A
// file above `defer_above` bytes is left unread (so that checks on several threads at once
// do not each hold a large file).
CheckedFile check_reported_file(const std::filesystem::path& path, const std::vector<ReportedLine>& lines,
                                const std::function<bool(size_t)>& keep, uint64_t defer_above = UINT64_MAX);

}  // namespace kivo::tools::search
