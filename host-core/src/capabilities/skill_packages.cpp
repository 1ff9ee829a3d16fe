// The resource files of skill packages, as config sync carries them between machines: collected
// without following links, written back without leaving the package folder and without
// overwriting a resource that was changed locally.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "capabilities/capability_files.hpp"
#include "capabilities/skills.hpp"
#include "platform/platform.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace kivo::capabilities {

namespace fs = std::filesystem;

namespace {

// The largest resource is 2 MiB and the whole package 16 MiB, so eight resources of full size fill
// a package exactly. The checks below refuse only what is above a limit, so a value equal to it
// passes.
constexpr size_t kMaxFiles = 256;
constexpr uint64_t kMaxFileBytes = 2097152;
constexpr uint64_t kMaxPackageBytes = 16777216;

Error fs_error(const std::error_code& ec) { return Error(ec.message()); }

// Walks `folder` depth first; `list` and `total` are shared by the whole recursion, so the limits
// hold for the package and not for each folder. Without `read_bytes` the sizes are still counted,
// but each entry keeps empty bytes. Entries arrive in directory order, which is unspecified, so
// the caller sorts them.
void collect(const fs::path& root, const fs::path& folder, std::vector<SkillPackageFile>& list, uint64_t& total,
             bool read_bytes) {
  if (list.size() > kMaxFiles) throw Error("SKILL_LIMIT_EXCEEDED: skill package contains too many files");
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw fs_error(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw fs_error(ec);
    const fs::path& entry = it->path();
    // The status of the entry itself, not of what it points at; a following status would report a
    // link as its target and the link test below could not fire.
    const fs::file_status st = fs::symlink_status(entry, ec);
    if (ec) throw fs_error(ec);
    if (fs::is_symlink(st)) throw Error("SKILL_INVALID: skill packages cannot contain symbolic links");
    if (fs::is_directory(st)) {
      collect(root, entry, list, total, read_bytes);
      continue;
    }
    if (!fs::is_regular_file(st)) throw Error("SKILL_INVALID: skill package contains a non-file entry");
    // Skipped at every depth and before any size is counted, so a skill document uses up none of
    // the limits. It matches check_package_entries, which refuses a path that ends in such a name.
    if (is_skill_document_name(entry.filename().native())) continue;

    // Paths are kept relative and rebuilt with `/`: under the root `/s/a`, the file
    // `/s/a/ref/x.txt` becomes `ref/x.txt`.
    const fs::path relative = entry.lexically_relative(root);
    if (relative.empty()) throw Error("SKILL_INVALID: package path escapes its root");
    std::string joined;
    for (const auto& part : relative) {
      const std::string& name = part.native();
      if (name.empty() || name == "." || name == "..") throw Error("SKILL_INVALID: package path contains traversal");
      if (!unicode::is_valid_utf8(name)) throw Error("SKILL_INVALID: package path is not UTF-8");
      // A backslash is an ordinary character in a POSIX file name, yet check_package_entries
      // refuses it on the writing side, so it is refused here too.
      if (name.find_first_of("/\\") != std::string::npos) {
        throw Error("SKILL_INVALID: package path contains an unsafe name");
      }
      if (!joined.empty()) joined += '/';
      joined += name;
    }
    if (joined.empty()) throw Error("SKILL_INVALID: package path is empty");

    const uintmax_t size = fs::file_size(entry, ec);
    if (ec) throw fs_error(ec);
    // Tested before the read, so an oversized file is never loaded. The size is tested again after
    // the read because the file can grow in between.
    if (size > kMaxFileBytes) throw Error("SKILL_LIMIT_EXCEEDED: skill package resource is too large");
    SkillPackageFile file{std::move(joined), {}};
    uint64_t length = size;
    if (read_bytes) {
      file.bytes = files::read_file(entry);
      if (file.bytes.size() > kMaxFileBytes) throw Error("SKILL_LIMIT_EXCEEDED: skill package resource is too large");
      length = file.bytes.size();
    }
    // A saturating sum: it stops at the largest value instead of wrapping round to a small one
    // that would pass the test below.
    total = length > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max()
                                                                    : total + length;
    if (total > kMaxPackageBytes) throw Error("SKILL_LIMIT_EXCEEDED: skill package is too large");
    // File 256 finds 255 in the list and passes; file 257 finds 256 and fails.
    const bool full = list.size() >= kMaxFiles;
    list.push_back(std::move(file));
    if (full) throw Error("SKILL_LIMIT_EXCEEDED: skill package contains too many files");
  }
}

// Every step from `root` to `path` that exists must be no link.
void ensure_no_symlink_path(const fs::path& root, const fs::path& path) {
  const fs::path relative = path.lexically_relative(root);
  // lexically_relative compares text only and never touches the disk; a result that starts with
  // `..` lies outside the root.
  if (relative.empty() || *relative.begin() == "..") throw Error("SKILL_INVALID: package path escapes its root");
  if (relative == ".") return;
  fs::path current = root;
  for (const auto& part : relative) {
    if (!files::is_plain_component(part.native())) throw Error("SKILL_INVALID: package path contains traversal");
    current /= part;
    std::error_code ec;
    if (!fs::exists(current, ec)) continue;
    const fs::file_status st = fs::symlink_status(current, ec);
    if (ec) throw fs_error(ec);
    if (fs::is_symlink(st)) throw Error("SKILL_INVALID: skill package path cannot traverse a symbolic link");
  }
}

}  // namespace

// Gives no folder when the skill has no package: the document has another name, or it lies
// directly in the level folder. With the level folder F, `F/a/SKILL.md` gives `F/a`, while
// `F/SKILL.md` gives nothing.
std::optional<fs::path> package_root(const fs::path& document, CapabilityLevel level,
                                     const std::optional<std::string>& project) {
  const fs::path folder = capability_dir(level, project, "skills");
  if (!is_skill_document_name(document.filename().native()) || !document.has_parent_path()) return std::nullopt;
  const fs::path parent = document.parent_path();
  if (parent == folder) return std::nullopt;
  std::error_code ec;
  // The link itself is looked at, so a package folder that is a link is an error here, and its
  // resources are neither collected nor written through the link.
  const fs::file_status st = fs::symlink_status(parent, ec);
  if (ec) throw Error(fmt::format("inspect skill package {}", parent.native()), {ec.message()});
  if (!fs::is_directory(st)) throw Error("SKILL_INVALID: skill package root must be a real directory");
  return parent;
}

std::vector<SkillPackageFile> collect_package_files(const fs::path& root, bool read_bytes) {
  std::vector<SkillPackageFile> list;
  uint64_t total = 0;
  collect(root, root, list, total, read_bytes);
  // Sorted by path, so the same package gives the same list whatever order the directory returns.
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return list;
}

// An unknown skill and a skill without a package both give an empty list; a package that breaks a
// rule or a limit throws.
std::vector<SkillPackageFile> UserSkillRegistry::package_files(std::string_view id, CapabilityLevel level,
                                                               const std::optional<std::string>& project) {
  auto record = find(id, level, project);
  if (!record) return {};
  auto root = package_root(record->file, level, project);
  if (!root) return {};
  return collect_package_files(*root);
}

std::vector<SkillPackageFile> UserSkillRegistry::package_files(const UserSkillRecord& record) {
  auto root = package_root(record.file, record.level, record.project_path);
  if (!root) return {};
  return collect_package_files(*root);
}

// Looks only at the entries in memory, so it can run before anything on disk is read or changed.
void check_package_entries(const std::vector<SkillPackageFile>& entries) {
  if (entries.size() > kMaxFiles) throw Error("SKILL_LIMIT_EXCEEDED: skill package contains too many files");
  uint64_t total = 0;
  for (const auto& e : entries) {
    // Compares with the room that is left instead of adding first, so the sum cannot overflow.
    // With 15 MiB counted, an entry of 1048576 bytes still fits and one byte more is refused.
    if (e.bytes.size() > kMaxPackageBytes - std::min<uint64_t>(total, kMaxPackageBytes)) {
      throw Error("SKILL_LIMIT_EXCEEDED: skill package is too large");
    }
    total += e.bytes.size();
  }
  std::set<std::string> seen;
  for (const auto& e : entries) {
    if (e.path.empty() || e.path.front() == '/' || e.path.find('\\') != std::string::npos) {
      throw Error("SKILL_INVALID: package path is unsafe");
    }
    size_t start = 0;
    std::string last;
    // Takes the path apart at each slash. For `ref/x.txt` the first slash is at 3, the next part
    // starts at 4, and `last` ends as `x.txt`. Both `a//b` and `a/` give an empty part and are
    // refused.
    for (;;) {
      const size_t slash = e.path.find('/', start);
      last = e.path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (last.empty() || last == "." || last == ".." || !files::is_plain_component(last)) {
        throw Error("SKILL_INVALID: package path contains traversal");
      }
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (is_skill_document_name(last)) throw Error("SKILL_INVALID: package path targets the skill document");
    if (!seen.insert(e.path).second) throw Error("SKILL_INVALID: skill package contains duplicate paths");
    if (e.bytes.size() > kMaxFileBytes) throw Error("SKILL_LIMIT_EXCEEDED: skill package resource is too large");
  }
}

// Only stages; the caller commits, so a conflict in one resource throws before any commit. A
// resource that is missing on disk is staged, one with equal bytes is skipped, and one that
// differs needs the consent of `replaceable`.
void stage_package_files(StagedWrites& staged, const fs::path& root, const std::vector<SkillPackageFile>& entries,
                         const std::function<bool(const SkillPackageFile&)>& replaceable) {
  check_package_entries(entries);
  if (entries.empty()) return;
  std::error_code ec;
  const fs::file_status root_status = fs::symlink_status(root, ec);
  // A missing root passes, because a new package has no folder yet. A link is not a directory
  // under this status and is refused.
  if (fs::exists(root_status) && !fs::is_directory(root_status)) {
    throw Error("SKILL_INVALID: skill package root is unsafe");
  }
  for (const auto& e : entries) {
    const fs::path destination = root / e.path;
    ensure_no_symlink_path(root, destination);
    const fs::file_status st = fs::symlink_status(destination, ec);
    if (fs::exists(st)) {
      if (!fs::is_regular_file(st)) throw Error("SKILL_INVALID: skill package destination is unsafe");
      std::string local = files::read_file(destination);
      if (local == e.bytes) continue;
      // The callback gets the bytes now on disk, not the incoming ones, to judge whether they may
      // be lost. An empty callback refuses every difference.
      if (!replaceable || !replaceable(SkillPackageFile{e.path, std::move(local)})) {
        throw Error("CONFIG_SYNC_CONFLICT: skill package resource was edited locally");
      }
    }
    staged.stage(root, destination, e.bytes, 0644);
  }
}

void UserSkillRegistry::write_package_files(std::string_view id, CapabilityLevel level,
                                            const std::optional<std::string>& project,
                                            const std::vector<SkillPackageFile>& entries) {
  // stage_package_files checks again; doing it here as well makes bad entries fail before the
  // skill is looked up.
  check_package_entries(entries);
  if (entries.empty()) return;
  auto record = find(id, level, project);
  if (!record) throw Error("SKILL_INVALID: skill package target was not found");
  auto root = package_root(record->file, level, project);
  if (!root) throw Error("SKILL_INVALID: package resources require a directory-shaped skill");
  StagedWrites staged;
  // No callback is given, so a resource that differs on disk always ends in a conflict.
  stage_package_files(staged, *root, entries, {});
  staged.commit();
}

}  // namespace kivo::capabilities
