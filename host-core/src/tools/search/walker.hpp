#pragma once
// The ignore-aware directory walk of Glob and the in-process Grep.
//
// Depth first, one directory at a time, entries of a directory in name order. Hidden entries
// are walked; symbolic links are neither followed nor reported (a link to a file outside the
// workspace or to a denylisted file is never seen); there is no depth or size limit. Entries
// refused by the ignore sources (tools/search/ignore_rules.hpp) or the entry filter are
// skipped, and a skipped directory is not entered. Unreadable directories are skipped.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "support/cancel.hpp"
#include "tools/search/ignore_rules.hpp"

namespace kivo::tools::search {

struct WalkFile {
  const std::string& path;  // absolute: the root, "/" and the relative path
  std::string_view rel;     // relative to the root, "/"-separated
  std::string_view name;
  int dir_fd;  // the open directory holding the file, for *at calls
};

// Called for every regular file kept; answering false ends the walk.
using WalkVisit = std::function<bool(const WalkFile&)>;

// Walks the directory `root` (absolute, resolved). Ends early when `cancel` turns.
void walk_files(const std::filesystem::path& root, const WalkSettings& settings, const CancelToken& cancel,
                const WalkVisit& visit);

// The modification time of a walked file in nanoseconds since 1970 (the link's own time for
// a link); 0 when it cannot be read.
int64_t walked_mtime_ns(const WalkFile& file);

}  // namespace kivo::tools::search
