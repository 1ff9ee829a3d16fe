/*
 * Opens, reads, replaces and removes files by resolved path, and makes the folders a new file
 * needs. Access goes through a descriptor: the last component is opened without following links,
 * and `lives_at` then compares where the descriptor really is with the path asked for. Writing and
 * removing open the parent folder this way and name the file relative to that descriptor, so a
 * later swap of the path does not matter. For a new file, `too_long` comes before
 * `make_parent_dirs`, and the `MadeDirs` it returns must be kept once `replace_file` has
 * succeeded, or the folders are removed again.
 */
#include "file_access.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/uuid.hpp"
#include "workspace.hpp"

namespace kivo::file_access {
namespace {

namespace fs = std::filesystem;

// Takes the error number by value, so `errno` is read at the call, before clean-up on the way out
// can change it.
Fault os_fault(int err) { return Fault{Fault::Kind::Os, err, 0, os_error(err).message()}; }

Fault moved_fault() { return Fault{Fault::Kind::Moved, 0, 0, std::string(kMovedText)}; }

// O_NOFOLLOW guards only the last component, so this catches a swapped folder: if `a` in /w/a/f
// became a link to /x, the descriptor reports /x/f and the comparison fails. A descriptor without
// a known path counts as moved.
bool lives_at(int fd, const fs::path& expected) {
  const auto actual = platform::fd_path(fd);
  return actual && workspace::normalize_lexical(*actual) == workspace::normalize_lexical(expected);
}

// The folder that holds `resolved`, opened and checked to be the one resolution saw.
std::expected<files::Fd, Fault> open_parent(const fs::path& resolved) {
  fs::path parent = resolved.parent_path();
  if (parent.empty()) parent = ".";
  files::Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(os_fault(errno));
  if (!lives_at(dir.get(), parent)) return std::unexpected(moved_fault());
  return dir;
}

std::string leaf_name(const fs::path& resolved) { return resolved.filename().native(); }

}  // namespace

std::expected<OpenFile, Fault> open_regular(const fs::path& path) {
  OpenFile out;
  // O_NOCTTY keeps a terminal at this path from becoming the controlling terminal. The type is
  // checked after the open because only the descriptor speaks for the file that will be read.
  out.fd = files::Fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!out.fd) return std::unexpected(os_fault(errno));
  if (::fstat(out.fd.get(), &out.st) != 0) return std::unexpected(os_fault(errno));
  if (S_ISDIR(out.st.st_mode)) return std::unexpected(Fault{Fault::Kind::Directory, EISDIR, 0, os_error(EISDIR).message()});
  if (!S_ISREG(out.st.st_mode)) return std::unexpected(Fault{Fault::Kind::NotRegular, 0, 0, "not a regular file"});
  return out;
}

std::expected<OpenFile, Fault> open_resolved(const fs::path& resolved) {
  auto file = open_regular(resolved);
  // A fault from the open passes through unchanged; only an opened file has a location to compare.
  if (file && !lives_at(file->fd.get(), resolved)) return std::unexpected(moved_fault());
  return file;
}

std::expected<FileBytes, Fault> read_regular_file(const fs::path& resolved, uint64_t max_bytes) {
  auto file = open_resolved(resolved);
  if (!file) return std::unexpected(std::move(file.error()));
  files::Fd fd = std::move(file->fd);
  FileBytes out;
  out.st = file->st;
  const auto size = static_cast<uint64_t>(out.st.st_size);
  if (size > max_bytes) {
    return std::unexpected(Fault{Fault::Kind::TooLarge, 0, size, fmt::format("file too large ({} bytes)", size)});
  }
  // `got` counts the bytes read and never exceeds the buffer's size, which in turn stays within
  // `max_bytes`. A file reporting size 0 goes straight to the probe below, so content it still
  // delivers is read.
  out.bytes.resize(static_cast<size_t>(size));
  size_t got = 0;
  for (;;) {
    if (got == out.bytes.size()) {
      // The size taken is read. Probe for more before growing the buffer: growing it first
      // would copy the whole file once more for a read that, as a rule, finds the end.
      if (out.bytes.size() >= max_bytes) break;
      char probe[4096];
      const ssize_t n = ::read(fd.get(), probe, sizeof probe);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_fault(errno));
      }
      if (n == 0) break;
      // Grown since the size was taken: read on, still within the limit.
      const size_t keep = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(n), max_bytes - got));
      // The buffer is exactly full here, so appending puts the bytes at offset `got`. With 10
      // bytes read, a full probe of 4096 and a limit of 100000, `got` becomes 4106 and the buffer
      // grows to 69642.
      out.bytes.append(probe, keep);
      got += keep;
      if (got >= max_bytes) break;
      out.bytes.resize(std::min<uint64_t>(max_bytes, got + 65536));
      continue;
    }
    const ssize_t n = ::read(fd.get(), out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_fault(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts off the unread tail, which would otherwise be zero bytes when the file shrank or the last
  // growth was not filled.
  out.bytes.resize(got);
  return out;
}

namespace {

// The deepest ancestor of `path` that exists, and the names below it that do not. A lookup
// that fails other than for a missing name is the error.
struct Ancestor {
  fs::path base;
  std::vector<std::string> missing;  // deepest first
  struct stat st {};
};

// Climbs from `path` until something exists: for /w/a/b with only /w there, `base` is /w and
// `missing` is b, a. Because of lstat a link counts as existing, even a dangling one.
std::expected<Ancestor, Fault> existing_ancestor(const fs::path& path) {
  Ancestor a;
  a.base = path;
  while (::lstat(a.base.c_str(), &a.st) != 0) {
    // ENOTDIR: a file on the way; ENAMETOOLONG: still too long to name, so not there either.
    if (errno != ENOENT && errno != ENAMETOOLONG) return std::unexpected(os_fault(errno));
    // A root or an empty path has nothing above it, so the climb has to end here.
    if (!a.base.has_relative_path()) return std::unexpected(os_fault(ENOENT));
    a.missing.push_back(a.base.filename().native());
    a.base = a.base.parent_path();
  }
  return a;
}

}  // namespace

TooLong too_long(const fs::path& resolved) {
  const fs::path parent = resolved.parent_path();
  // PATH_MAX includes the terminating null: where it is 4096, a path of 4095 bytes is the longest
  // that fits.
  if (parent.native().size() >= PATH_MAX) return TooLong::Folder;
  auto ancestor = existing_ancestor(parent);
  // NAME_MAX serves when the ancestor cannot be looked up or pathconf gives no positive limit. A
  // failed lookup is not reported here. Only missing names are measured, since existing ones
  // evidently fit.
  long name_max = NAME_MAX;
  if (ancestor) {
    const long n = ::pathconf(ancestor->base.c_str(), _PC_NAME_MAX);
    if (n > 0) name_max = n;
    for (const auto& name : ancestor->missing) {
      if (static_cast<long>(name.size()) > name_max) return TooLong::Folder;
    }
  }
  if (resolved.native().size() >= PATH_MAX) return TooLong::File;
  if (static_cast<long>(resolved.filename().native().size()) > name_max) return TooLong::File;
  return TooLong::No;
}

// Goes backwards because a folder can be removed only after those inside it. Device and inode must
// match what was recorded, so a different folder now at the same path stays. Clearing the list
// makes a second call, such as the destructor's, do nothing.
void MadeDirs::undo() noexcept {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    struct stat st {};
    if (::lstat(it->path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == it->dev && st.st_ino == it->ino) {
      ::rmdir(it->path.c_str());  // fails, as it should, once something was put inside
    }
  }
  made_.clear();
}

// Each early return destroys `made`, which removes the folders recorded so far.
std::expected<MadeDirs, Fault> make_parent_dirs(const fs::path& resolved) {
  MadeDirs made;
  const fs::path parent = resolved.parent_path();
  if (parent.empty()) return made;
  auto ancestor = existing_ancestor(parent);
  if (!ancestor) return std::unexpected(std::move(ancestor.error()));
  // A resolved path has its links followed already, so a link found here means the path has
  // changed since.
  if (S_ISLNK(ancestor->st.st_mode)) return std::unexpected(moved_fault());
  if (!S_ISDIR(ancestor->st.st_mode)) return std::unexpected(os_fault(ENOTDIR));
  if (ancestor->missing.empty()) return made;
  files::Fd dir(::open(ancestor->base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(os_fault(errno));
  if (!lives_at(dir.get(), ancestor->base)) return std::unexpected(moved_fault());
  fs::path at = ancestor->base;
  // `missing` is deepest first, so walking it in reverse creates the outermost folder first. `at`
  // follows along to give `undo` the full path.
  for (auto name = ancestor->missing.rbegin(); name != ancestor->missing.rend(); ++name) {
    at /= *name;
    bool created = ::mkdirat(dir.get(), name->c_str(), 0777) == 0;
    // Made meanwhile by someone else is fine (it is not ours to remove); a file there is not.
    if (!created && errno != EEXIST) return std::unexpected(os_fault(errno));
    files::Fd next(::openat(dir.get(), name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(errno == ELOOP ? moved_fault() : os_fault(errno));
    if (created) {
      struct stat st {};
      if (::fstat(next.get(), &st) != 0) return std::unexpected(os_fault(errno));
      made.made_.push_back({at, st.st_dev, st.st_ino});
    }
    dir = std::move(next);
  }
  return made;
}

std::expected<struct stat, Fault> replace_file(const fs::path& resolved, std::string_view bytes) {
  auto dir = open_parent(resolved);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string name = leaf_name(resolved);
  if (name.empty() || name == "." || name == "..") return std::unexpected(os_fault(EISDIR));

  struct stat old {};
  bool exists = false;
  if (::fstatat(dir->get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    exists = true;
    if (S_ISLNK(old.st_mode)) return std::unexpected(moved_fault());
    if (S_ISDIR(old.st_mode)) return std::unexpected(Fault{Fault::Kind::Directory, EISDIR, 0, os_error(EISDIR).message()});
    if (!S_ISREG(old.st_mode)) return std::unexpected(Fault{Fault::Kind::NotRegular, 0, 0, "not a regular file"});
  } else if (errno != ENOENT) {
    return std::unexpected(os_fault(errno));
  }

  // A fresh name nobody can predict, created exclusively: nothing planted can be written
  // through or renamed over the target.
  std::string tmp;
  files::Fd fd;
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    // Takes 13 characters of the UUID, which makes a name of 23 bytes; only a name already taken
    // leads to another attempt.
    tmp = ".kivo-" + uuid::new_v4().substr(0, 13) + ".tmp";
    // A replacement starts as 0600 so that others cannot read the new bytes before the old mode is
    // applied; a new file gets 0666 less the umask.
    fd = files::Fd(::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            exists ? 0600 : 0666));
    if (!fd && errno != EEXIST) return std::unexpected(os_fault(errno));
  }
  if (!fd) return std::unexpected(os_fault(EEXIST));

  // `err` is passed in because closing and unlinking may overwrite `errno`.
  auto fail = [&](int err) {
    fd.reset();
    ::unlinkat(dir->get(), tmp.c_str(), 0);
    return std::unexpected(os_fault(err));
  };
  if (exists) {
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail(errno);
    (void)::fchown(fd.get(), old.st_uid, old.st_gid);  // allowed only to the owner's peers; best effort
  }
  if (!files::write_all(fd.get(), bytes)) return fail(errno);
  // The data must reach the disk before the rename, or a crash could leave the target name on
  // incomplete content.
  if (int err = platform::full_sync(fd.get()); err != 0) return fail(err);
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) return fail(errno);
  // `release` gives up ownership first, so neither `fail` nor the destructor closes the number
  // again. A close can still report a delayed write error, hence the check before the rename.
  if (::close(fd.release()) != 0) return fail(errno);
  // Both names are relative to the same folder, so the rename stays in one file system and swaps
  // the target atomically.
  if (::renameat(dir->get(), tmp.c_str(), dir->get(), name.c_str()) != 0) return fail(errno);
  (void)platform::full_sync(dir->get());  // the rename is done; its durability is best effort
  return now;
}

// Only folders are refused; a link at the path is itself removed, not its target.
std::expected<void, Fault> remove_file(const fs::path& resolved) {
  auto dir = open_parent(resolved);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string name = leaf_name(resolved);
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(os_fault(errno));
  // Checked up front because systems differ in the error unlink gives for a folder (EISDIR or
  // EPERM).
  if (S_ISDIR(st.st_mode)) return std::unexpected(Fault{Fault::Kind::Directory, EISDIR, 0, os_error(EISDIR).message()});
  if (::unlinkat(dir->get(), name.c_str(), 0) != 0) return std::unexpected(os_fault(errno));
  return {};
}

// Any lstat failure gives nullopt, not just a missing entry.
std::optional<struct stat> entry_stat(const fs::path& resolved) {
  struct stat st {};
  if (::lstat(resolved.c_str(), &st) != 0) return std::nullopt;
  return st;
}

}  // namespace kivo::file_access
