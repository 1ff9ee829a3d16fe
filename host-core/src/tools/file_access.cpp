/*
 * Opens, reads, replaces and removes single files, and reports failures as a Fault instead of
 * throwing one. Readers open the file itself and then check the descriptor: its kind first, then
 * where it lives. replace_file and remove_file open the parent folder through open_parent and name
 * the file relative to that descriptor, so later changes to the folder's path do not matter. No
 * state is shared between calls, but make_parent_dirs has to run before replace_file when the
 * folder may be missing, because open_parent does not create it.
 */
#include "tools/file_access.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/uuid.hpp"
#include "workspace.hpp"

namespace kivo::tools::file_access {
namespace {

namespace fs = std::filesystem;

// Takes the error number by value, so callers hand over errno at once, before another call can
// change it.
Fault os_fault(int err) { return Fault{Fault::Kind::Os, err, 0, os_error(err).message()}; }

// No system call failed here, so `err` stays 0; callers have to look at `kind` to recognise this
// case.
Fault moved_fault() {
  return Fault{Fault::Kind::Moved, 0, 0, "the path changed while it was being opened (a link or folder was swapped in)"};
}

// O_NOFOLLOW guards just the last component, so this catches a swap higher up. If /w/a becomes a
// link to /x after /w/a/f was resolved, the open succeeds but the descriptor lives at /x/f, and
// the comparison fails. A descriptor whose path cannot be found out counts as moved.
bool lives_at(int fd, const fs::path& expected) {
  const auto actual = platform::fd_path(fd);
  return actual && workspace::normalize_lexical(*actual) == workspace::normalize_lexical(expected);
}

// The folder that holds `resolved`, opened and checked to be the one resolution saw.
std::expected<files::Fd, Fault> open_parent(const fs::path& resolved) {
  fs::path parent = resolved.parent_path();
  if (parent.empty()) parent = ".";
  // O_DIRECTORY refuses anything but a folder, and O_NOFOLLOW refuses a link put in the folder's
  // place.
  files::Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(os_fault(errno));
  if (!lives_at(dir.get(), parent)) return std::unexpected(moved_fault());
  return dir;
}

// Returns an owned string, because filename() is a temporary and a pointer into it would dangle. A
// path ending in a slash gives an empty name.
std::string leaf_name(const fs::path& resolved) { return resolved.filename().native(); }

}  // namespace

// The size from fstat serves as a first guess, and the loop copes with a file that grows or
// shrinks meanwhile. A file already above `max_bytes` is refused; one that grows past it during
// the read yields its first `max_bytes` bytes.
std::expected<FileBytes, Fault> read_regular_file(const fs::path& resolved, uint64_t max_bytes) {
  // O_NONBLOCK: opening a pipe must not wait for a writer; it is refused below anyway.
  files::Fd fd(::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(os_fault(errno));
  FileBytes out;
  if (::fstat(fd.get(), &out.st) != 0) return std::unexpected(os_fault(errno));
  // Opening a folder read-only succeeds, so the refusal has to be made here and EISDIR supplied by
  // hand.
  if (S_ISDIR(out.st.st_mode)) return std::unexpected(Fault{Fault::Kind::Directory, EISDIR, 0, os_error(EISDIR).message()});
  if (!S_ISREG(out.st.st_mode)) return std::unexpected(Fault{Fault::Kind::NotRegular, 0, 0, "not a regular file"});
  if (!lives_at(fd.get(), resolved)) return std::unexpected(moved_fault());
  const auto size = static_cast<uint64_t>(out.st.st_size);
  if (size > max_bytes) {
    return std::unexpected(Fault{Fault::Kind::TooLarge, 0, size, fmt::format("file too large ({} bytes)", size)});
  }
  out.bytes.resize(static_cast<size_t>(size));
  size_t got = 0;
  // A turn either fills the sized buffer or, once that is full, probes for more. Suppose the size
  // was 100 and the file has grown to 5000, with a large limit: after 100 bytes the probe brings
  // 4096, got is 4196 and the buffer grows to 69732; the next read brings 804 and the one after it
  // 0. An empty file goes straight to the probe.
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
      // Appending puts the bytes in the right place because the buffer is exactly full at this
      // point.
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
    // The end came before the buffer was full: the file shrank, or the spare room was not needed.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts off the zero-filled tail that no read has reached.
  out.bytes.resize(got);
  return out;
}

// The caller owns the descriptor and starts at the first byte. No size limit is applied, so a
// caller that needs one has to check `st`.
std::expected<files::Fd, Fault> open_regular_file(const fs::path& resolved, struct stat& st) {
  files::Fd fd(::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(os_fault(errno));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_fault(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(Fault{Fault::Kind::Directory, EISDIR, 0, os_error(EISDIR).message()});
  if (!S_ISREG(st.st_mode)) return std::unexpected(Fault{Fault::Kind::NotRegular, 0, 0, "not a regular file"});
  if (!lives_at(fd.get(), resolved)) return std::unexpected(moved_fault());
  return fd;
}

// Takes the path of the file, not of the folder. A bare file name has no parent to create and
// succeeds at once.
std::expected<void, Fault> make_parent_dirs(const fs::path& resolved) {
  const fs::path parent = resolved.parent_path();
  if (parent.empty()) return {};
  if (auto ec = files::create_dirs(parent, 0777)) return std::unexpected(os_fault(ec.value()));
  return {};
}

// The returned metadata is taken from the temporary file before the rename. A rename keeps the
// inode, so the device and inode numbers also identify the file at its final name; tool_edit
// relies on this to recognise a move onto itself.
std::expected<struct stat, Fault> replace_file(const fs::path& resolved, std::string_view bytes) {
  auto dir = open_parent(resolved);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string name = leaf_name(resolved);
  // Such a name stands for a folder, and is refused before anything is created.
  if (name.empty() || name == "." || name == "..") return std::unexpected(os_fault(EISDIR));

  struct stat old {};
  bool exists = false;
  if (::fstatat(dir->get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    exists = true;
    // A resolved path has its links followed already, so a link found here must have appeared
    // since.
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
  // A taken name is tried again with a new one, up to eight times; any other error ends the
  // attempt at once.
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    tmp = ".kivo-" + uuid::new_v4().substr(0, 13) + ".tmp";
    // A replacement starts out private and gets the old mode below, before any bytes are in it. A
    // new file gets the usual 0666 less the umask.
    fd = files::Fd(::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            exists ? 0600 : 0666));
    if (!fd && errno != EEXIST) return std::unexpected(os_fault(errno));
  }
  if (!fd) return std::unexpected(os_fault(EEXIST));

  // The error number is copied on the call, before closing and unlinking can overwrite errno. The
  // temporary file is removed, so a failure leaves no stray sibling.
  auto fail = [&](int err) {
    fd.reset();
    ::unlinkat(dir->get(), tmp.c_str(), 0);
    return std::unexpected(os_fault(err));
  };
  if (exists) {
    // The mask keeps the permission, set-id and sticky bits and drops the file type: 0100644
    // becomes 0644.
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail(errno);
    (void)::fchown(fd.get(), old.st_uid, old.st_gid);  // allowed only to the owner's peers; best effort
  }
  if (!files::write_all(fd.get(), bytes)) return fail(errno);
  // Flushed before the rename, as otherwise a crash could leave the target's name on a file whose
  // bytes had not reached the disk.
  if (int err = platform::full_sync(fd.get()); err != 0) return fail(err);
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) return fail(errno);
  // Closed by hand because some file systems report a failed write only at close. release() gives
  // up ownership first, so the descriptor is not closed twice.
  if (::close(fd.release()) != 0) return fail(errno);
  if (::renameat(dir->get(), tmp.c_str(), dir->get(), name.c_str()) != 0) return fail(errno);
  (void)platform::full_sync(dir->get());  // the rename is done; its durability is best effort
  return now;
}

// A missing file is an error here, not a success. Folders are refused, while a link at the name is
// itself removed and its target left alone.
std::expected<void, Fault> remove_file(const fs::path& resolved) {
  auto dir = open_parent(resolved);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string name = leaf_name(resolved);
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(os_fault(errno));
  // What unlink reports for a folder differs between systems; this check gives one answer.
  if (S_ISDIR(st.st_mode)) return std::unexpected(Fault{Fault::Kind::Directory, EISDIR, 0, os_error(EISDIR).message()});
  if (::unlinkat(dir->get(), name.c_str(), 0) != 0) return std::unexpected(os_fault(errno));
  return {};
}

// Any failure of lstat gives nullopt. tool_edit then has just the two paths to compare.
std::optional<struct stat> entry_stat(const fs::path& resolved) {
  struct stat st {};
  if (::lstat(resolved.c_str(), &st) != 0) return std::nullopt;
  return st;
}

}  // namespace kivo::tools::file_access
