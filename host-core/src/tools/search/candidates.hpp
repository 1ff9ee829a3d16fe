#pragma once
// What Glob and Grep share: the directory (or file) to search, the glob of a pattern or an
// include, and the ignore-aware list of candidate files, newest first.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/cancel.hpp"
#include "support/json.hpp"
#include "tools/records.hpp"
#include "tools/search/glob.hpp"
#include "workspace.hpp"

namespace kivo::tools::search {

inline constexpr size_t kGlobCandidateCap = 8000;
inline constexpr size_t kGrepCandidateCap = 20000;

struct SearchRoot {
  std::filesystem::path path;  // its real path (links resolved), as every listed file's is
  workspace::PathPlace place = workspace::PathPlace::Workspace;
  bool explicit_path = false;  // the agent gave a non-blank "path"
  // Where the workspace ignore file is looked for: the workspace root for a workspace
  // search, the search root itself otherwise.
  std::filesystem::path base;
};

// "path" (trimmed; blank or absent: the workspace root) resolved inside the workspace, the
// scratch folder or, with the permission, anywhere. A file is accepted only when `allow_file`;
// otherwise INVALID_ARGUMENT "path is not a directory: <path>" (or "... a file or directory: ").
std::expected<SearchRoot, ToolError> search_root(const std::filesystem::path& workspace_root,
                                                 const std::optional<std::filesystem::path>& scratch_dir,
                                                 const Json& args, bool external_allowed, bool allow_file);

// INVALID_ARGUMENT "error parsing glob '<pattern>': <reason>".
std::expected<Glob, ToolError> build_glob_set(std::string_view pattern);

struct Candidates {
  std::vector<std::filesystem::path> files;
  bool truncated = false;  // the cap cut the walk short
  bool cancelled = false;
};

// display_tool_path for the many paths of one search, the workspace root resolved once.
class DisplayPaths {
 public:
  DisplayPaths(workspace::PathPlace place, const std::filesystem::path& workspace_root);
  std::string operator()(const std::filesystem::path& path) const;

 private:
  workspace::PathPlace place_;
  std::filesystem::path root_;
  std::optional<std::filesystem::path> canonical_root_;
  // The roots as text when they are plain (absolute, no empty or "." component, no trailing
  // slash): a plain path below one is shown as its text after the root's.
  std::optional<std::string> plain_canonical_root_;
  std::optional<std::string> plain_root_;
};

// Whether a glob admits a file: on its path relative to the search root ("/"-separated; the
// name for a root that is the file itself), or else on its name. Glob's pattern and Grep's
// include, with and without rg.
inline bool glob_admits(const Glob& glob, std::string_view rel, std::string_view name) {
  return glob.matches(rel) || glob.matches(name);
}

// The files under the root that pass the ignore rules, the denylist and the glob (on the path
// relative to the root, or else on the file name), at most `cap` of them in walk order, then
// sorted newest first (equal times: path order). Nothing at all for a denylisted root (inside
// git's object store, say), whatever path named it.
Candidates candidate_files(const SearchRoot& root, const std::optional<Glob>& glob, size_t cap,
                           const CancelToken& cancel);

// A non-negative JSON integer n as min(n, max), 0 and anything else as `fallback`.
size_t limit_arg(const Json& args, std::string_view key, size_t fallback, size_t max);

// Newer first (seconds, then nanoseconds), equal times in path order.
inline bool newer_first(int64_t a_time, const std::filesystem::path& a, int64_t b_time, const std::filesystem::path& b) {
  return a_time != b_time ? a_time > b_time : a.compare(b) < 0;
}
void sort_newest_first(std::vector<std::pair<int64_t, std::filesystem::path>>& files);

}  // namespace kivo::tools::search
