/*
 * Walks a directory tree depth first and hands each regular file that passes the filters to a
 * callback. One path string is extended and cut back in place, and a stack of ignore-file levels
 * runs from the outermost directory to the one being read. Levels above the root are pushed first,
 * then the root's own, then one around each descent, so the check of an entry scans from the back
 * and meets the nearest rules first. A refusal from the callback or a cancel sets one flag that
 * unwinds the whole recursion.
 */
#include "tools/search/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "platform/platform.hpp"

namespace kivo::tools::search {
namespace fs = std::filesystem;

namespace {

// The ignore files of one directory on the way down.
struct Level {
  std::optional<IgnoreFile> rgignore;
  std::optional<IgnoreFile> dot_ignore;
  std::optional<IgnoreFile> gitignore;
  bool repo_root = false;
  std::optional<IgnoreFile> info_exclude;  // repository roots only
  size_t dir_len = 0;                      // length of the directory's path text
};

// A repository root's own part of a level: its exclude file.
void read_repository(Level& l, const fs::path& dir) {
  l.repo_root = true;
  if (auto exclude = git_exclude_path(dir)) l.info_exclude = IgnoreFile::load(*exclude);
}

Level read_level(const std::string& dir) {
  Level l;
  // "/" counts as length 0 so that dir_len + 1 is where a relative path starts in both cases: 1 in
  // "/a", and 3 in "/w/a" for the directory "/w".
  l.dir_len = dir == "/" ? 0 : dir.size();
  const fs::path d(dir);
  l.rgignore = IgnoreFile::load(d / ".rgignore");
  l.dot_ignore = IgnoreFile::load(d / ".ignore");
  l.gitignore = IgnoreFile::load(d / ".gitignore");
  if (holds_git(d)) read_repository(l, d);
  if (l.rgignore && l.rgignore->empty()) l.rgignore.reset();
  if (l.dot_ignore && l.dot_ignore->empty()) l.dot_ignore.reset();
  if (l.gitignore && l.gitignore->empty()) l.gitignore.reset();
  return l;
}

class Walk {
 public:
  Walk(const WalkSettings& s, const CancelToken& c, const WalkVisit& v) : settings_(s), cancel_(c), visit_(v) {}

  void run(const fs::path& root) {
    std::string root_text = root.native();
    while (root_text.size() > 1 && root_text.back() == '/') root_text.pop_back();
    if (settings_.read_parents) {
      std::vector<fs::path> parents;
      for (fs::path p = fs::path(root_text).parent_path(); !p.empty(); p = p.parent_path()) {
        parents.push_back(p);
        // The parent of "/" is "/" again, so without this break the loop would not end.
        if (p == p.root_path()) break;
      }
      // Collected nearest first, pushed in reverse: ignored() relies on the outermost level
      // standing at index 0.
      for (auto it = parents.rbegin(); it != parents.rend(); ++it) levels_.push_back(read_level(it->native()));
    } else if (auto repo = repository_above(root_text)) {
      // A named path reads no ignore file above it, yet lies in that repository: the git rules
      // apply below it, anchored at the repository root, with its exclude file.
      Level l;
      l.dir_len = repo->native() == "/" ? 0 : repo->native().size();
      read_repository(l, *repo);
      levels_.push_back(std::move(l));
    }
    root_len_ = root_text == "/" ? 0 : root_text.size();
    // Empty for "/" because walk_dir puts a slash before each name; "/etc" would otherwise become
    // "//etc".
    path_ = root_text == "/" ? std::string() : root_text;
    const int fd = ::open(root_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    levels_.push_back(read_level(root_text));
    walk_dir(fd, fs::path(root_text).filename().native());
    levels_.pop_back();
  }

 private:
  // The decision of the ignore sources for the entry at path_.
  bool ignored(bool is_dir) const {
    // Each kind over every level before the next kind, as rg ranks them.
    for (auto kind : {&Level::rgignore, &Level::dot_ignore}) {
      for (size_t k = levels_.size(); k-- > 0;) {
        if (const auto& f = levels_[k].*kind) {
          if (auto m = f->match(path_, is_dir); m != IgnoreMatch::none) return m == IgnoreMatch::ignore;
        }
      }
    }
    // Git rules count only inside a repository, and the nearest root bounds them: a .gitignore
    // above it is not asked. Within that range the order is the .gitignore files from the deepest
    // up to and including the root's, then the exclude file, then the global excludes.
    std::optional<size_t> repo;
    for (size_t k = levels_.size(); k-- > 0;) {
      if (levels_[k].repo_root) {
        repo = k;
        break;
      }
    }
    if (repo) {
      for (size_t k = levels_.size(); k-- > *repo;) {
        if (const auto& f = levels_[k].gitignore) {
          if (auto m = f->match(path_, is_dir); m != IgnoreMatch::none) return m == IgnoreMatch::ignore;
        }
      }
      // With the repository at "/w/r" (dir_len 4), "/w/r/src/a.c" is cut at 5 to "src/a.c". The
      // min keeps substr from throwing if the path is shorter than that.
      const std::string_view rel = std::string_view(path_).substr(std::min(path_.size(), levels_[*repo].dir_len + 1));
      if (const auto& f = levels_[*repo].info_exclude) {
        if (auto m = f->match_relative(rel, is_dir); m != IgnoreMatch::none) return m == IgnoreMatch::ignore;
      }
      if (const auto& f = settings_.git_global) {
        if (auto m = f->match_relative(rel, is_dir); m != IgnoreMatch::none) return m == IgnoreMatch::ignore;
      }
    }
    // Asked last, and from the back, so a later extra file overrides an earlier one.
    for (auto it = settings_.extra.rbegin(); it != settings_.extra.rend(); ++it) {
      if (auto m = it->match(path_, is_dir); m != IgnoreMatch::none) return m == IgnoreMatch::ignore;
    }
    return false;
  }

  // Takes ownership of fd.
  void walk_dir(int fd, const std::string& dir_name) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
    struct Entry {
      std::string name;
      unsigned char type;
    };
    std::vector<Entry> entries;
    while (dirent* e = ::readdir(dir)) {
      const std::string_view n(e->d_name);
      if (n == "." || n == "..") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
      if (type != DT_DIR && type != DT_REG) continue;  // links, devices, sockets
      entries.push_back({std::string(n), type});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    const size_t base_len = path_.size();
    for (const Entry& e : entries) {
      if (stopped_ || cancel_.cancelled()) {
        stopped_ = true;
        return;
      }
      const bool is_dir = e.type == DT_DIR;
      if (!walk_entry_filter(e.name, is_dir, dir_name, settings_.explicit_path)) continue;
      // Restores the directory's path, since the continues below leave the previous entry's name
      // appended.
      path_.resize(base_len);
      path_.push_back('/');
      path_.append(e.name);
      if (ignored(is_dir)) continue;
      if (is_dir) {
        // O_NOFOLLOW makes the open fail if the directory was replaced by a link after it was
        // listed; the entry is then skipped.
        const int child = ::openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) continue;
        levels_.push_back(read_level(path_));
        walk_dir(child, e.name);
        levels_.pop_back();
      } else {
        const std::string_view rel = std::string_view(path_).substr(root_len_ + 1);
        // The WalkFile only borrows path_, the entry's name and fd, which the guard closes when
        // walk_dir returns, so the callback must copy what it keeps beyond the call.
        if (!visit_(WalkFile{path_, rel, e.name, fd})) stopped_ = true;
      }
      path_.resize(base_len);
      if (stopped_) return;
    }
  }

  const WalkSettings& settings_;
  const CancelToken& cancel_;
  const WalkVisit& visit_;
  std::vector<Level> levels_;
  std::string path_;
  size_t root_len_ = 0;
  bool stopped_ = false;
};

}  // namespace

void walk_files(const fs::path& root, const WalkSettings& settings, const CancelToken& cancel, const WalkVisit& visit) {
  Walk(settings, cancel, visit).run(root);
}

int64_t walked_mtime_ns(const WalkFile& file) {
  struct stat st {};
  // The name is copied because a string_view need not end in the NUL that fstatat expects.
  if (::fstatat(file.dir_fd, std::string(file.name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return platform::modified_ns(st);
}

}  // namespace kivo::tools::search
