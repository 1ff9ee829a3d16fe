/*
 * Handles capability documents on disk: it splits text into front matter and body, derives ids and
 * display names, and lists, copies, moves, reads and writes files. An id comes from the name's
 * slug, else from the file or folder name, else from a hash; the suffix helpers then make it
 * differ from a set of taken names, which has to hold lower-cased entries. Several files that
 * belong together go through StagedWrites: each is staged as a temporary beside its destination,
 * one commit renames them all, and destruction without a commit removes the temporaries.
 */
#include "capabilities/capability_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "support/rfc3339.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/hash.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace kivo::capabilities {

namespace fs = std::filesystem;

namespace {

using unicode::trim_whitespace;

std::string_view trim_chars(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

bool is_block_indicator(std::string_view v) {
  return v == "|" || v == ">" || v == "|-" || v == "|+" || v == ">-" || v == ">+";
}

bool starts_indented(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

}  // namespace

const std::string* FrontMatter::find(std::string_view key) const {
  auto it = keys.find(std::string(key));
  return it == keys.end() ? nullptr : &it->second;
}

// Accepts a small line-based subset of YAML and never fails: lines it can't use are skipped, and a
// text without a complete block comes back whole, trimmed, as the body with no keys.
FrontMatter parse_front_matter(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto without = [&] {
    FrontMatter fm;
    fm.body = std::string(trim_whitespace(text));
    return fm;
  };
  const size_t first_end = text.find('\n');
  if (!text.starts_with("---") || first_end == std::string_view::npos ||
      !trim_whitespace(text.substr(3, first_end - 3)).empty()) {
    return without();
  }

  FrontMatter fm;
  std::optional<std::string> block_key;
  std::string block_value;
  // A block that gathered no text stores nothing, so an earlier value of the same key survives.
  auto end_block = [&] {
    if (block_key && !block_value.empty()) fm.keys[*block_key] = block_value;
    block_key.reset();
    block_value.clear();
  };

  size_t pos = first_end + 1;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    // The slice still holds its newline; trimming the end removes that together with a carriage
    // return, so both line-ending styles parse alike.
    const std::string_view line = unicode::trim_end_whitespace(text.substr(pos, next - pos));
    const std::string_view trimmed = trim_whitespace(line);
    pos = next;
    // This test comes before the block handling and uses the trimmed line, so even an indented
    // "---" inside a block value closes the front matter.
    if (trimmed == "---") {
      end_block();
      fm.body = std::string(trim_whitespace(text.substr(next)));
      return fm;
    }
    if (block_key) {
      // All indicators fold the same way: the indented lines "a" and "b" under "|" become "a b",
      // and blank lines between them leave no trace.
      if (trimmed.empty() || starts_indented(line)) {
        if (!trimmed.empty()) {
          if (!block_value.empty()) block_value += ' ';
          block_value += trimmed;
        }
        continue;
      }
      // The first unindented line ends the block and then goes on below to be read as a key of its
      // own.
      end_block();
    }
    // An indented line outside a block belongs to a nested value; skipping it keeps nested keys
    // from passing as top-level ones.
    if (trimmed.empty() || trimmed.front() == '#' || starts_indented(line)) continue;
    // Only the first colon splits, so "note: a:b" gives the value "a:b".
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = unicode::to_lower(trim_whitespace(line.substr(0, colon)));
    if (key.empty()) continue;
    const std::string_view raw = trim_whitespace(line.substr(colon + 1));
    if (is_block_indicator(raw)) {
      block_key = std::move(key);
      continue;
    }
    // Double quotes are peeled before single ones, whether paired or not: "'x'" ends as x, while
    // '"x"' keeps its double quotes.
    const std::string_view value = trim_whitespace(trim_chars(trim_chars(raw, '"'), '\''));
    if (!value.empty()) fm.keys[std::move(key)] = std::string(value);
  }
  // No closing line: the block was no front matter at all.
  return without();
}

// Trimming comes before counting, so leading blanks don't use up the limit, which is in characters
// and not bytes.
std::string clip(std::string_view text, size_t max) {
  const std::string_view trimmed = trim_whitespace(text);
  return std::string(unicode::prefix_chars(trimmed, max));
}

// Each run of other characters becomes one dash, and none is put at the start: "C++ Tools!" gives
// "c-tools". A name without ASCII letters or digits gives an empty string, which callers have to
// expect.
std::string slugify(std::string_view text, size_t max) {
  const std::string lower = unicode::to_lower(trim_whitespace(text));
  std::string out;
  for (size_t i = 0; i < lower.size();) {
    const char32_t c = unicode::next_char(lower, i);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else if ((c >= 'A' && c <= 'Z')) {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // The slug is pure ASCII by now, so a cut by bytes can't split a character. It can end on a
  // dash, though: "c-tools" cut to 2 is "c-", and the second strip leaves "c".
  if (out.size() > max) out.resize(max);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

bool valid_capability_id(std::string_view id, size_t max) {
  if (id.empty() || id.size() > max) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(id.front())) return false;
  return std::all_of(id.begin(), id.end(), [&](char c) { return alnum(c) || c == '-'; });
}



bool is_skill_document_name(std::string_view name) { return equals_ignore_ascii_case(name, "SKILL.md"); }

// Every skill document has the same file name, so its folder supplies the id instead. An empty
// result, or the placeholder "skill", tells capability_id that the path offers nothing useful.
std::string path_stem_for_id(const fs::path& path) {
  const std::string name = path.filename().native();
  if (is_skill_document_name(name)) {
    const std::string folder = path.parent_path().filename().native();
    if (folder.empty() || folder == "." || folder == ".." || !unicode::is_valid_utf8(folder)) return "";
    // These folders hold files of many kinds, so their names say nothing about the skill inside.
    static constexpr std::array<std::string_view, 11> kContainers{
        "tmp", "temp", "home", "files", "users", "skill", "skills", "desktop", "incoming", "downloads", "documents"};
    const std::string lower = ascii_lower(folder);
    if (std::find(kContainers.begin(), kContainers.end(), lower) != kContainers.end()) return "";
    return folder;
  }
  if (name.empty() || name == "." || name == "..") return "skill";
  const std::string stem = path.stem().native();
  if (!unicode::is_valid_utf8(stem)) return "skill";
  return stem;
}

std::string capability_id(std::string_view name, const fs::path& path, size_t max) {
  std::string slug = slugify(name, max);
  if (valid_capability_id(slug, max)) return slug;
  std::string stem = slugify(path_stem_for_id(path), max);
  if (valid_capability_id(stem, max) && stem != "skill") return stem;
  // The hash depends on the name alone, so the same name gives the same id again wherever the file
  // lies.
  return "skill-" + hash::sha256_hex(name).substr(0, 12);
}

// The number returned is 0 when the wanted id was free, else the suffix used;
// display_name_candidate accepts it and adds no suffix for 0 or 1.
std::optional<std::pair<std::string, uint32_t>> suffixed_capability_id(std::string_view wanted,
                                                                       const std::set<std::string>& taken,
                                                                       size_t max) {
  if (taken.empty() || !taken.contains(unicode::to_lower(wanted))) return std::pair{std::string(wanted), 0u};
  for (uint32_t n = 2; n <= 999; ++n) {
    const std::string suffix = fmt::format("-{}", n);
    // The prefix shrinks to make room: with "notes" taken and a limit of 6, "-2" leaves 4
    // characters and gives "note-2". Dashes at the cut are dropped, so "my-tool" at a limit of 5
    // gives "my-2" and not "my--2".
    const size_t keep = max > suffix.size() ? max - suffix.size() : 0;
    std::string_view prefix = unicode::prefix_chars(wanted, keep);
    while (!prefix.empty() && prefix.back() == '-') prefix.remove_suffix(1);
    // No room is left beside the suffix, and later suffixes are no shorter, so trying on is
    // pointless.
    if (prefix.empty()) return std::nullopt;
    std::string candidate = std::string(prefix) + suffix;
    if (!taken.contains(unicode::to_lower(candidate))) return std::pair{std::move(candidate), n};
  }
  return std::nullopt;
}

std::string display_name_candidate(std::string_view name, uint32_t n, size_t max) {
  if (n <= 1) return std::string(unicode::prefix_chars(name, max));
  const std::string suffix = fmt::format(" ({})", n);
  const size_t keep = max > suffix.size() ? max - suffix.size() : 0;
  std::string_view prefix = unicode::prefix_chars(name, keep);
  while (!prefix.empty() && prefix.back() == ' ') prefix.remove_suffix(1);
  return std::string(prefix) + suffix;
}

std::string suffixed_display_name(std::string_view name, const std::set<std::string>& taken, size_t max) {
  for (uint32_t n = 1; n <= 999; ++n) {
    std::string candidate = display_name_candidate(name, n, max);
    // An empty name yields nothing at n = 1; the search moves on to " (2)".
    if (candidate.empty()) continue;
    if (taken.empty() || !taken.contains(unicode::to_lower(candidate))) return candidate;
  }
  // With all 999 candidates taken the plain name is returned, so the result is not guaranteed to
  // be unique or within the limit.
  return std::string(name);
}

// A folder that can't be opened counts as empty, and an error part-way keeps the files found so
// far. Sorting is needed because directory order is unspecified.
std::vector<fs::path> sorted_files(const fs::path& folder, std::string_view extension) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    // The entry's own type where the listing gave it (no stat for each file); a link is followed.
    std::error_code st;
    if (!it->is_regular_file(st)) continue;
    std::string ext = p.extension().native();
    if (ext.empty()) continue;
    ext.erase(0, 1);
    if (!unicode::is_valid_utf8(ext) || !equals_ignore_ascii_case(ext, extension)) continue;
    out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string file_timestamp(const fs::path& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return "1970-01-01T00:00:00+00:00";
  return rfc3339_utc_from_ns(platform::modified_ns(st));
}

namespace {

// Device and inode together identify a folder whatever path or link led to it, which comparing
// path text could not do.
struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const fs::path& p) {
  struct ::stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// `ancestors` holds the folders from the source root down to the current one, not all those
// visited. Two links to one folder side by side are therefore both copied, and only a folder
// inside itself is an error.
void copy_tree(const fs::path& source, const fs::path& destination, bool skip_skill_document,
               std::vector<FileId>& ancestors, const std::optional<FileId>& destination_root) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) throw Error(fmt::format("create {}: {}", destination.native(), ec.message()));
  fs::directory_iterator it(source, ec);
  if (ec) throw Error(fmt::format("read {}", source.native()), {ec.message()});
  if (auto id = file_id(source)) ancestors.push_back(*id);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    const std::string name = entry.filename().native();
    if (skip_skill_document && is_skill_document_name(name)) continue;
    const fs::path target = destination / entry.filename();
    std::error_code st;
    if (fs::is_directory(entry, st)) {
      const auto id = file_id(entry);
      // The copy itself, when it lies inside the source, is not copied again.
      if (id && destination_root && *id == *destination_root) continue;
      if (id && std::find(ancestors.begin(), ancestors.end(), *id) != ancestors.end()) {
        throw Error(fmt::format("copy {}: the folder contains itself through a symbolic link", entry.native()));
      }
      // Passing false limits the skipping of the skill document to the top folder; nested ones are
      // copied.
      copy_tree(entry, target, false, ancestors, destination_root);
    } else {
      std::error_code cp;
      fs::copy_file(entry, target, fs::copy_options::overwrite_existing, cp);
      if (cp) throw Error(fmt::format("copy {}: {}", entry.native(), cp.message()));
    }
  }
  if (!ancestors.empty()) ancestors.pop_back();
}

}  // namespace

void copy_directory_tree(const fs::path& source, const fs::path& destination, bool skip_skill_document) {
  std::error_code ec;
  // The destination has to exist before its identity can be taken, and copy_tree needs that
  // identity to recognise the copy inside its own source.
  fs::create_directories(destination, ec);
  if (ec) throw Error(fmt::format("create {}: {}", destination.native(), ec.message()));
  std::vector<FileId> ancestors;
  copy_tree(source, destination, skip_skill_document, ancestors, file_id(destination));
}

void move_capability_file(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  // rename silently replaces an existing file, so the check has to come first.
  if (fs::exists(destination, ec)) {
    throw Error(fmt::format("CAPABILITY_INVALID: destination already exists: {}", destination.native()));
  }
  if (destination.has_parent_path()) {
    fs::create_directories(destination.parent_path(), ec);
    if (ec) throw Error(ec.message());
  }
  if (::rename(source.c_str(), destination.c_str()) == 0) return;
  // Another volume, most likely: copy, then delete the source.
  if (fs::is_directory(source, ec)) {
    // A failed copy throws, so the source is removed only after the whole tree has been copied.
    copy_directory_tree(source, destination, false);
    if (!fs::is_directory(destination, ec)) {
      throw Error(fmt::format("CAPABILITY_INVALID: could not copy directory {}", source.native()));
    }
    fs::remove_all(source, ec);
    if (ec) throw Error(fmt::format("remove {}: {}", source.native(), ec.message()));
    return;
  }
  fs::copy_file(source, destination, ec);
  if (ec) throw Error(fmt::format("copy {}: {}", source.native(), ec.message()));
  fs::remove(source, ec);
  if (ec) throw Error(fmt::format("remove {}: {}", source.native(), ec.message()));
}

void write_document(const fs::path& path, std::string_view text, mode_t new_mode) {
  fs::path target = path;
  mode_t mode = new_mode;
  std::error_code ec;
  // An atomic write replaces the path it is given, so a link is resolved first to keep the link
  // and change its target. A link that can't be resolved is itself the path written.
  if (fs::is_symlink(path, ec)) {
    fs::path resolved = fs::canonical(path, ec);
    if (!ec) target = std::move(resolved);
  }
  struct ::stat st {};
  // An existing file keeps its own permission bits; `new_mode` counts only where there is no
  // regular file yet.
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  files::write_atomic(target, text, mode);
}

StagedWrites::~StagedWrites() {
  if (committed_) return;
  for (const auto& item : items_) ::unlink(item.tmp.c_str());
  // Reverse order takes the deepest folder first. rmdir refuses a folder that isn't empty, so one
  // that has gained other files stays.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
}

void StagedWrites::make_folder(const fs::path& dir, bool follow) {
  struct ::stat st {};
  // With lstat a link to a folder is not a folder, so `follow` decides whether links are accepted.
  if ((follow ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st)) == 0) {
    if (!S_ISDIR(st.st_mode)) throw Error(fmt::format("SKILL_INVALID: {} is not a real directory", dir.native()));
    return;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) throw os_error(errno, fmt::format("failed to create {}", dir.native()));
  // Only folders made here are recorded, so rollback leaves existing ones alone.
  made_.push_back(dir);
}

void StagedWrites::stage(const fs::path& root, const fs::path& destination, std::string_view bytes, mode_t mode) {
  // For root /s/a, a file /s/b/f gives "../b" and is refused, while /s/a/f gives "." and needs no
  // folder below the root.
  const fs::path relative = destination.parent_path().lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") throw Error("SKILL_INVALID: package path escapes its root");
  // Every folder missing from the first existing parent of the root down is made here, one
  // step at a time; below the root none may be a link.
  std::vector<fs::path> above;
  for (fs::path p = root.parent_path(); !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    struct ::stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    above.push_back(p);
  }
  for (auto it = above.rbegin(); it != above.rend(); ++it) make_folder(*it, true);
  make_folder(root, true);
  fs::path dir = root;
  if (relative != ".") {
    for (const auto& part : relative) {
      dir /= part;
      make_folder(dir, false);
    }
  }
  std::string name = destination.filename().native();
  if (!unicode::is_valid_utf8(name)) name = "file";
  // The temporary lies in the destination's own folder so that the later rename stays on one
  // volume.
  const fs::path tmp = dir / fmt::format(".{}.{}.tmp", name, uuid::new_v4());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) throw os_error(errno, fmt::format("failed to create {}", tmp.native()));
  // Recorded before the write, so that a failure below still leaves the destructor a file to
  // unlink.
  items_.push_back({tmp, destination});
  const bool written = files::write_all(fd, bytes);
  // The umask may have cut the mode given to open, so fchmod sets it in full. The error is kept
  // before close can overwrite errno.
  const int err = !written ? errno : ::fchmod(fd, mode) != 0 ? errno : platform::full_sync(fd);
  ::close(fd);
  if (!written || err != 0) throw os_error(err, fmt::format("failed to write {}", tmp.native()));
}

void StagedWrites::commit() {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (::rename(items_[i].tmp.c_str(), items_[i].destination.c_str()) != 0) {
      const int err = errno;
      // What was renamed stays; the rest is removed with its folders when empty.
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(i));
      made_.clear();
      throw os_error(err, fmt::format("failed to rename {} to {}", items_.front().tmp.native(),
                                      items_.front().destination.native()));
    }
  }
  // Set before the folder syncs, since every file is in place and nothing remains to roll back; a
  // failed sync is ignored for the same reason.
  committed_ = true;
  // The renames themselves reach the disk, as a single document's write does.
  std::set<fs::path> folders;
  for (const auto& item : items_) folders.insert(item.destination.parent_path());
  for (const auto& folder : folders) {
    try {
      files::fsync_dir(folder);
    } catch (const Error&) {
    }
  }
}

void create_folders(const fs::path& dir, mode_t mode) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct ::stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) throw os_error(ENOTDIR, p.native());
      break;
    }
    missing.push_back(p);
    // The parent of the file system root is the root itself, so the walk needs this second way
    // out.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      // Another process made the folder after the check; it keeps the mode it has. For one made
      // here, chmod restores the bits the umask removed from mkdir's mode.
      if (errno == EEXIST) continue;
      throw os_error(errno);
    }
    ::chmod(it->c_str(), mode);
  }
}

std::optional<std::string> read_document(const fs::path& path, size_t limit, bool* too_long) {
  if (too_long) *too_long = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16 * 1024];
  bool failed = false;
  // Reading stops once the text is past the limit, so at most about one buffer too much is held. A
  // file of exactly `limit` bytes goes round once more, meets the end and is accepted.
  while (out.size() <= limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (failed) return std::nullopt;
  if (out.size() > limit) {
    // The flag sets this case apart from the other empty results: a file that can't be opened or
    // read, or one that isn't UTF-8.
    if (too_long) *too_long = true;
    return std::nullopt;
  }
  if (!unicode::is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace kivo::capabilities
