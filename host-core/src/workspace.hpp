#pragma once
// The host's current workspace, and the path sandbox every tool goes through.
//
// The resolvers decide whether a path named by a tool call may be used and turn it into a real
// absolute path: they follow symbolic links (dangling ones by hand, at most 31 of them), accept
// paths that do not exist yet, and refuse a path that leaves its root, lexically or through a
// link, with "PATH_OUTSIDE_WORKSPACE". A resolved path is the real path of its deepest
// existing ancestor plus names that did not exist, so a caller that creates or writes it lands
// inside the root. They read only file metadata and open nothing.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace kivo {

// The workspace as returned to the interface: {"name", "path"}.
struct ProjectWorkspace {
  std::string path;  // canonical when the folder existed when it was set
  std::string name;
  Json to_json() const;
};

// Empty at start; set only when both values are present.
class WorkspaceState {
 public:
  // Canonicalises the folder (kept as given when that fails) and names it after its last
  // component ("workspace" when there is none or it is not UTF-8). Never fails.
  ProjectWorkspace set(const std::filesystem::path& folder);
  std::optional<ProjectWorkspace> get() const;
  void clear();

 private:
  std::optional<std::string> path_;
  std::optional<std::string> name_;
};

namespace workspace {

inline constexpr std::string_view kOutsideWorkspace = "PATH_OUTSIDE_WORKSPACE";

// The resolved path, or the failure text: "PATH_OUTSIDE_WORKSPACE",
// "workspace canonicalize failed: <os text>", "path canonicalize failed: <os text>" or
// "path canonicalize failed: too many symlink hops".
using PathResult = std::expected<std::filesystem::path, std::string>;

enum class PathPlace { Workspace, Scratch, External };

struct ResolvedToolPath {
  std::filesystem::path path;
  PathPlace place = PathPlace::Workspace;
};
using ToolPathResult = std::expected<ResolvedToolPath, std::string>;

// The path as text, ill-formed UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Drops "." and applies ".." to the components collected so far (nothing at the root or at
// the start of a relative path), without looking at the file system.
std::filesystem::path normalize_lexical(const std::filesystem::path& path);

// True when the path's components begin with all of the root's (repeated and trailing
// separators and inner "." do not count; an empty root contains everything).
bool path_is_within(const std::filesystem::path& root, const std::filesystem::path& path);

// The components of `path` after those of `root`, joined with "/" ("" when they are equal),
// when the path lies within the root as path_is_within sees it; nullopt otherwise.
std::optional<std::string> relative_within(const std::filesystem::path& root, const std::filesystem::path& path);

// True when the path is absolute and, both normalised lexically, lies within the root.
bool lexically_inside(const std::filesystem::path& root, const std::filesystem::path& path);

// Resolves an absolute, normalised path whose last components may not exist yet.
PathResult resolve_with_existing_ancestor(const std::filesystem::path& path);

// The real path of `path` (relative to the root, or absolute) inside the canonical root.
PathResult resolve_in_workspace(const std::filesystem::path& root, const std::filesystem::path& path);

// As resolve_in_workspace, wherever the path leads.
PathResult resolve_external_path(const std::filesystem::path& root, const std::filesystem::path& path);

// Inside the workspace, else (for an absolute path) inside the second root, also when the
// path spells that root another way (through a link to it). The error is the workspace's.
ToolPathResult resolve_tool_path(const std::filesystem::path& workspace_root,
                                 const std::optional<std::filesystem::path>& second_root,
                                 const std::filesystem::path& path);

// As resolve_tool_path; when the path lies outside and `allow_external`, resolves it wherever
// it leads (place External).
ToolPathResult resolve_tool_path_with_external(const std::filesystem::path& workspace_root,
                                               const std::optional<std::filesystem::path>& second_root,
                                               const std::filesystem::path& path, bool allow_external);

// The index of the first root (in the group's stored order, primary first) that lexically
// contains the target; nullopt for none and for a relative target.
std::optional<size_t> find_group_root(std::span<const std::string> root_paths, const std::filesystem::path& target);

}  // namespace workspace
}  // namespace kivo
