#pragma once
// The two Grep searchers and what they share: the request, the result rows and the one
// builder of the result object.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/cancel.hpp"
#include "support/json.hpp"
#include "tools/search/glob.hpp"
#include "tools/tool.hpp"
#include "workspace.hpp"

namespace kivo::tools::search {

inline constexpr size_t kGrepMaxHeadLimit = 4000;
inline constexpr size_t kGrepRowOverhead = 48;  // budget bytes of a content row beyond path and text

enum class GrepMode { content, files_with_matches, count };

struct GrepRequest {
  // Narrows the search, whichever searcher runs it (glob_admits): rg is never given it, since
  // its globs would override the ignore rules.
  std::optional<Glob> include;
  std::string pattern;
  std::filesystem::path search_root;
  std::filesystem::path workspace_root;
  std::filesystem::path search_base;
  GrepMode mode = GrepMode::content;
  size_t head_limit = 200;
  workspace::PathPlace place = workspace::PathPlace::Workspace;
  bool explicit_path = false;
  bool case_insensitive = false;
  CancelToken cancel;
  std::optional<uint64_t> timeout_ms;  // the call's own time limit, if it gave one
  std::optional<HashlineContext> hashline;
};

struct ContentRow {
  uint64_t line = 0;
  std::string path;
  std::string text;
};

struct CountRow {
  uint64_t count = 0;
  std::string path;
};

struct GrepHits {
  std::vector<ContentRow> rows;
  std::vector<CountRow> counts;
  std::vector<std::string> files;
  uint64_t total = 0;
  uint64_t cut = 0;
  bool truncated = false;
  // Display path -> tag, when the searcher tagged the files itself (rg: from the very bytes
  // its hits were checked against). Otherwise Grep tags the result's files afterwards.
  std::optional<std::map<std::string, std::string>> tags;
};

// The result object of a mode (without tags), with its notices.
Json grep_output(GrepMode mode, const GrepHits& hits);

}  // namespace kivo::tools::search
