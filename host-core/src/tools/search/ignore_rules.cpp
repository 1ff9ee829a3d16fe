/*
 * Reads ignore files in gitignore syntax into ordered glob rules, finds those that git and the
 * user keep outside the searched tree, and states the default exclusions in two forms: a name
 * filter for the in-process walk and arguments for rg. Text comes in through one size-limited
 * reader, parse turns it into rules, and match makes a path relative before asking them.
 * configure_walker loads the extra files for the walk while rg_args only names them to rg, so a
 * change to one form usually needs its twin in the other.
 */
#include "tools/search/ignore_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/platform.hpp"
#include "support/files.hpp"
#include "support/unicode.hpp"
#include "tools/sensitive_paths.hpp"

namespace kivo::tools::search {
namespace fs = std::filesystem;

bool regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// Links are followed, but a FIFO or device put in place cannot hold or flood the walk: the
// open does not wait, and only a regular file of a sane size is read.
std::optional<std::string> read_small_file(const fs::path& p) {
  files::Fd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  // Type and size come from the open descriptor, not the path, so the file judged is the file read
  // even if the name is replaced in between.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) > kMaxIgnoreFileBytes) return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    if (text.size() + static_cast<size_t>(n) > kMaxIgnoreFileBytes) return std::nullopt;  // grew meanwhile
    text.append(buf, static_cast<size_t>(n));
  }
}

// Trailing blanks go unless escaped with a backslash.
std::string_view trim_trailing_blanks(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
    size_t backslashes = 0;
    for (size_t k = line.size() - 1; k > 0 && line[k - 1] == '\\'; --k) ++backslashes;
    if (backslashes % 2 == 1) break;
    line.remove_suffix(1);
  }
  return line;
}

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

fs::path expand_home(const std::string& value) {
  if (value.starts_with("~/")) {
    // The slash goes with the tilde, since joining "/x" to the home directory would give "/x"
    // itself. Without a known home the value stays as written.
    if (auto home = platform::home_dir()) return *home / value.substr(2);
  }
  return fs::path(value);
}

// core.excludesFile of one git config file (the last one wins), or nothing.
std::optional<std::string> excludes_file_setting(const fs::path& config) {
  auto text = read_small_file(config);
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  bool in_core = false;
  size_t pos = 0;
  while (pos <= text->size()) {
    size_t nl = text->find('\n', pos);
    if (nl == std::string::npos) nl = text->size();
    std::string line = trim_ascii(std::string_view(*text).substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      // For "[core]" the bracket is at 5, so four characters are taken. A subsection such as [core
      // "x"] compares unequal and ends the core section.
      std::string section = trim_ascii(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      in_core = lower_ascii(section) == "core";
      continue;
    }
    if (!in_core) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (lower_ascii(trim_ascii(line.substr(0, eq))) != "excludesfile") continue;
    std::string value = trim_ascii(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    found = value;
  }
  return found;
}

}  // namespace

IgnoreFile IgnoreFile::parse(fs::path dir, std::string_view text) {
  IgnoreFile f;
  // Kept without trailing slashes, because match expects the slash right after this prefix. A lone
  // "/" stays and has its own branch there.
  f.dir_ = dir.native();
  while (f.dir_.size() > 1 && f.dir_.back() == '/') f.dir_.pop_back();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    line = trim_trailing_blanks(line);
    if (line.empty()) continue;
    Rule r;
    if (line[0] == '!') {
      r.negated = true;
      line.remove_prefix(1);
    } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
      // Only the backslash goes, so "\!x" is the name "!x" and not a re-include.
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      r.dir_only = true;
      line.remove_suffix(1);
    }
    // A bare "!" or "/" ends here, with no pattern left to compile.
    if (line.empty()) continue;
    std::string pattern(line);
    // A slash at the start or in the middle anchors the rule to the file's directory.
    if (pattern.find('/') != std::string::npos) {
      if (pattern[0] == '/') pattern.erase(0, 1);
    } else {
      pattern = "**/" + pattern;
    }
    auto g = Glob::compile(pattern, false);
    if (!g) continue;
    r.glob = std::move(*g);
    f.rules_.push_back(std::move(r));
  }
  return f;
}

std::optional<IgnoreFile> IgnoreFile::load(const fs::path& file, const std::optional<fs::path>& anchor) {
  auto text = read_small_file(file);
  if (!text) return std::nullopt;
  return parse(anchor ? *anchor : file.parent_path(), *text);
}

// With the rules of "/w", "/w/src/a.c" is matched as "src/a.c". "/work/a" shares the prefix but
// has no slash after it, so it stays whole, as does "/w" itself.
IgnoreMatch IgnoreFile::match(std::string_view path, bool is_dir) const {
  if (rules_.empty()) return IgnoreMatch::none;
  std::string_view rel = path;
  if (dir_ == "/" && rel.starts_with("/")) {
    rel.remove_prefix(1);
  } else if (rel.size() > dir_.size() && rel.starts_with(dir_) && rel[dir_.size()] == '/') {
    rel.remove_prefix(dir_.size() + 1);
  }
  return match_relative(rel, is_dir);
}

IgnoreMatch IgnoreFile::match_relative(std::string_view rel, bool is_dir) const {
  // Going backwards makes the first hit the last matching rule of the file: after "*.log" and
  // "!keep.log", "keep.log" gives keep. A folder-only rule is skipped for files, so it hides a
  // folder's contents only if the caller does not enter that folder.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (it->glob.matches(rel)) return it->negated ? IgnoreMatch::keep : IgnoreMatch::ignore;
  }
  return IgnoreMatch::none;
}

bool holds_git(const fs::path& dir) {
  struct stat st {};
  // lstat does not follow links, so even a dangling ".git" link marks a root here, though
  // git_dirs, which follows it, then finds nothing.
  return ::lstat((dir / ".git").c_str(), &st) == 0;
}

std::optional<fs::path> repository_above(const fs::path& dir) {
  // The search starts at the parent, so a ".git" in `dir` itself is not seen. The parent of "/" is
  // "/" again, which is why the root needs its own way out.
  for (fs::path p = dir.parent_path(); !p.empty(); p = p.parent_path()) {
    if (holds_git(p)) return p;
    if (p == p.root_path()) break;
  }
  return std::nullopt;
}

namespace {

// The first line of a small regular file, without trailing white space, as git reads its
// ".git" and "commondir" files.
std::optional<std::string> first_line(const fs::path& file) {
  auto text = read_small_file(file);
  if (!text) return std::nullopt;
  std::string_view line(*text);
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

std::optional<GitDirs> git_dirs(const fs::path& repo_root) {
  const fs::path dot_git = repo_root / ".git";
  struct stat st {};
  if (::stat(dot_git.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return GitDirs{dot_git, dot_git};
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  auto line = first_line(dot_git);
  static constexpr std::string_view kPrefix = "gitdir: ";
  if (!line || !line->starts_with(kPrefix) || line->size() == kPrefix.size()) return std::nullopt;
  GitDirs dirs;
  dirs.git_dir = repo_root / line->substr(kPrefix.size());  // an absolute one replaces the root
  dirs.common_dir = dirs.git_dir;
  // A linked work tree whose git folder is "/r/.git/worktrees/wt" usually has "../.." in this
  // file. The result is the joined path with its dots left in, which the system resolves to
  // "/r/.git". An absolute value replaces the git folder.
  if (auto common = first_line(dirs.git_dir / "commondir"); common && !common->empty()) {
    dirs.common_dir = dirs.git_dir / *common;
  }
  return dirs;
}

std::optional<fs::path> git_exclude_path(const fs::path& repo_root) {
  auto dirs = git_dirs(repo_root);
  if (!dirs) return std::nullopt;
  return dirs->common_dir / "info" / "exclude";
}

std::optional<fs::path> user_global_ignore_file() {
  fs::path candidate;
  if (auto dir = platform::env("KIVO_DESKTOP_DATA_DIR")) {
    candidate = fs::path(*dir) / "ignore";
  } else if (auto home = platform::home_dir()) {
    candidate = *home / ".kivo-desktop" / "ignore";
  } else {
    return std::nullopt;
  }
  if (!regular_file_at(candidate)) return std::nullopt;
  return candidate;
}

std::optional<fs::path> git_global_excludes_file() {
  const auto home = platform::home_dir();
  auto xdg = platform::env("XDG_CONFIG_HOME");
  std::optional<fs::path> config_home;
  if (xdg && !xdg->empty()) {
    config_home = fs::path(*xdg);
  } else if (home) {
    config_home = *home / ".config";
  }
  std::optional<std::string> setting;
  if (config_home) setting = excludes_file_setting(*config_home / "git" / "config");
  // Read second so that a setting in ~/.gitconfig overrides the one in the config folder. If it
  // has none, the earlier value stands.
  if (home) {
    if (auto s = excludes_file_setting(*home / ".gitconfig")) setting = s;
  }
  fs::path file;
  // A setting displaces the default location even when it is empty or names no regular file; the
  // result is then nothing.
  if (setting) {
    file = expand_home(*setting);
  } else if (config_home) {
    file = *config_home / "git" / "ignore";
  } else {
    return std::nullopt;
  }
  if (!regular_file_at(file)) return std::nullopt;
  return file;
}

WalkSettings configure_walker(const fs::path& base, bool explicit_path) {
  WalkSettings s;
  s.explicit_path = explicit_path;
  s.read_parents = !explicit_path;
  // Loaded for named paths too. Without an anchor dir() is the file's own folder, so these rules
  // are meant for match_relative with a path from the repository root.
  if (auto global = git_global_excludes_file()) s.git_global = IgnoreFile::load(*global);
  if (!explicit_path) {
    // The order of the two pushes sets their rank: a "!*.gen" in the data directory's file
    // overrules "*.gen" in the workspace's. rg_args passes them in the same order, as rg also lets
    // a later file win.
    if (auto ws = IgnoreFile::load(base / kWorkspaceIgnoreFile)) s.extra.push_back(std::move(*ws));
    if (auto path = user_global_ignore_file()) {
      // Anchored where the workspace file is, as rg (run in the base) reads both.
      if (auto global = IgnoreFile::load(*path, base)) s.extra.push_back(std::move(*global));
    }
  }
  return s;
}

namespace {

// rg's "!.DS_Store" and "!*.log": anything of such a name, folder or file.
bool default_excluded_name(std::string_view name) { return name == ".DS_Store" || name.ends_with(".log"); }

}  // namespace

bool walk_entry_filter(std::string_view name, bool is_dir, std::string_view parent_name, bool explicit_path) {
  if (!unicode::is_valid_utf8(name)) return true;
  if (is_dir) {
    // A named path lifts the folder exclusions except for git's object store. The parent's name
    // tells that one from an ordinary folder such as "src/objects".
    if (explicit_path) return !(name == "objects" && parent_name == ".git");
    for (std::string_view d : DEFAULT_EXCLUDED_DIRS) {
      if (name == d) return false;
    }
    return !default_excluded_name(name);
  }
  // Tested before the named-path exit, so naming a path does not lift the denylist.
  if (is_sensitive_file_name(name)) return false;
  if (explicit_path) return true;
  // A linked work tree's ".git" file stays out with the folder of that name.
  return name != ".git" && !default_excluded_name(name);
}

std::vector<std::string> rg_args(const fs::path& base, bool explicit_path) {
  std::vector<std::string> args;
  // Every glob added here starts with "!". One without it would make rg treat the globs as an
  // allow list and pass over files that match none.
  auto glob = [&](std::string g) {
    args.emplace_back("--glob");
    args.push_back(std::move(g));
  };
  for (std::string_view n : SENSITIVE_FILE_NAMES) glob("!" + std::string(n));
  for (std::string_view e : SENSITIVE_EXTENSIONS) glob("!*" + std::string(e));
  glob("!.git/objects");
  if (explicit_path) return args;
  // Folders only: a shell script "build" or a file "dist" is searched. ".git" also covers a
  // linked work tree's ".git" file.
  for (std::string_view d : DEFAULT_EXCLUDED_DIRS) glob("!" + std::string(d) + (d == ".git" ? "" : "/"));
  glob("!.DS_Store");
  glob("!*.log");
  const fs::path ws = base / kWorkspaceIgnoreFile;
  // Tested first because rg reports an error for an ignore file it cannot open.
  if (regular_file_at(ws)) {
    args.emplace_back("--ignore-file");
    args.push_back(unicode::to_valid_utf8(ws.native()));
  }
  if (auto global = user_global_ignore_file()) {
    args.emplace_back("--ignore-file");
    args.push_back(unicode::to_valid_utf8(global->native()));
  }
  return args;
}

}  // namespace kivo::tools::search
