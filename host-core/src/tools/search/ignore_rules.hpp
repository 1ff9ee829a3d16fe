#pragma once
// Which files the search tools may see: the ignore files in gitignore syntax, the default
// exclusions and the sensitive-file denylist (tools/sensitive_paths.hpp), applied alike to the
// in-process walk (tools/search/walker.hpp) and, as arguments, to the system rg.
//
// Ignore sources, highest precedence first (the first that has a matching rule decides; in
// one file the last matching rule wins, "!" re-includes), as rg ranks them:
//   ".rgignore" files, nearest directory first (anywhere, repository or not)
//   ".ignore" files, the same way (so a ".rgignore" rule of a folder above outranks an
//   ".ignore" rule of the entry's own folder)
//   ".gitignore" files, nearest directory first, up to the repository root
//   the repository's "info/exclude" (in its common git folder, for a linked work tree)
//   git's global excludes file (core.excludesFile, else $XDG_CONFIG_HOME/git/ignore)
//   the extra ignore files: ".kivo-desktopignore" of the search base and the data
//   directory's "ignore" (unless the agent named a path); the rules of both are anchored at
//   the search base (the workspace root), so "/build" or "src/gen/" in the data directory's
//   file means that folder of every workspace, as in the workspace's own file
// The git sources apply only inside a repository (a directory holding ".git", a folder or the
// file of a linked work tree). Ignore files above the search root are read unless the agent
// named a path; a named path below a repository root is still in that repository, so its
// exclude file and the global excludes apply, and the ".gitignore" files inside the searched
// tree. An ignore file that is not a regular file (links followed), or is larger than
// kMaxIgnoreFileBytes, is passed over.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/search/glob.hpp"

namespace kivo::tools::search {

inline constexpr std::array<std::string_view, 15> DEFAULT_EXCLUDED_DIRS{
    "node_modules", "dist", "build", ".target", "target", ".venv", "venv", "__pycache__",
    ".pytest_cache", ".mypy_cache", "coverage", ".turbo", ".next", ".cache", ".git"};

inline constexpr std::string_view kWorkspaceIgnoreFile = ".kivo-desktopignore";
// As git: an ignore file above this is no ignore file.
inline constexpr uint64_t kMaxIgnoreFileBytes = 100ull * 1024 * 1024;

enum class IgnoreMatch { none, ignore, keep };

// The rules of one ignore file, matched against paths relative to the file's directory.
class IgnoreFile {
 public:
  // Lines that do not compile are skipped.
  static IgnoreFile parse(std::filesystem::path dir, std::string_view text);
  // Nothing when the file cannot be read as a regular file. The rules are matched relative
  // to `anchor`, by default the file's own directory.
  static std::optional<IgnoreFile> load(const std::filesystem::path& file,
                                        const std::optional<std::filesystem::path>& anchor = std::nullopt);

  // `path` is absolute; one outside the directory is matched as it stands.
  IgnoreMatch match(std::string_view path, bool is_dir) const;
  // `rel` is relative to whatever directory the rules are meant for (the repository root for
  // git's exclude files).
  IgnoreMatch match_relative(std::string_view rel, bool is_dir) const;
  bool empty() const { return rules_.empty(); }
  const std::string& dir() const { return dir_; }

 private:
  struct Rule {
    Glob glob;
    bool negated = false;
    bool dir_only = false;
  };
  std::string dir_;
  std::vector<Rule> rules_;
};

// A regular file, following symbolic links.
bool regular_file_at(const std::filesystem::path& path);

// Whether `dir` is a repository root: it holds a ".git" of any kind.
bool holds_git(const std::filesystem::path& dir);
// The nearest directory above `dir` (an absolute path) that holds a ".git".
std::optional<std::filesystem::path> repository_above(const std::filesystem::path& dir);

// Where git keeps the files of the repository rooted at a directory: its ".git" folder, or the
// folder a ".git" file names ("gitdir: <path>", relative to the directory), and the common
// folder a linked work tree's "commondir" names there (else the git folder itself). Nothing
// without a ".git", or for a ".git" file that names no folder.
struct GitDirs {
  std::filesystem::path git_dir;
  std::filesystem::path common_dir;
};
std::optional<GitDirs> git_dirs(const std::filesystem::path& repo_root);
// The repository's exclude file, "info/exclude" of the common folder, whether or not it exists.
std::optional<std::filesystem::path> git_exclude_path(const std::filesystem::path& repo_root);

// The data directory's "ignore" file: $KIVO_DESKTOP_DATA_DIR/ignore (any value, even empty),
// else ~/.kivo-desktop/ignore; only when it is a regular file.
std::optional<std::filesystem::path> user_global_ignore_file();

// git's global excludes file as git itself finds it, when it is a regular file.
std::optional<std::filesystem::path> git_global_excludes_file();

// What the walker is told.
struct WalkSettings {
  bool explicit_path = false;
  bool read_parents = true;  // ignore files in the directories above the search root
  std::vector<IgnoreFile> extra;  // lowest precedence; a later one outranks an earlier one
  std::optional<IgnoreFile> git_global;
};

WalkSettings configure_walker(const std::filesystem::path& base, bool explicit_path);

// The entry filter of the walk: true keeps the entry. `parent_name` is the name of the
// directory holding it. Without a named path, the excluded folder names leave out folders
// only (rg gets them as "!<name>/"), except ".git", which leaves out a linked work tree's
// ".git" file too; ".DS_Store" and "*.log" (".log" included) leave out whatever bears the
// name, as rg's globs of them do.
bool walk_entry_filter(std::string_view name, bool is_dir, std::string_view parent_name, bool explicit_path);

// The same settings as rg arguments: the denylist globs, then (no named path) the default
// exclusions and the extra ignore files.
std::vector<std::string> rg_args(const std::filesystem::path& base, bool explicit_path);

}  // namespace kivo::tools::search
