/*
 * File helpers over POSIX calls: atomic replacement, whole-file reads, directory creation and
 * syncing. Descriptors sit in an Fd, so a thrown error does not leak them. Most failures are
 * thrown as an Error naming the path, with the system's text as its cause; directory creation
 * returns an error code instead, and write_all leaves its reason in errno. Calls that can change
 * errno come only after it has been saved.
 */
#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "support/error.hpp"

namespace kivo::files {
namespace {

namespace fs = std::filesystem;

// A bare file name has an empty parent, which cannot be opened as a directory.
fs::path parent_or_dot(const fs::path& p) {
  fs::path parent = p.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

// Close errors matter only where a caller closes explicitly.
void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// A write may take only part of the bytes, so the loop goes on from where the last one stopped.
bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // No progress without an error would loop forever; EIO gives the caller an errno to report.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// The tmp file lies beside the target, because rename cannot cross file systems. Its name is
// fixed, so writers of one target must take turns. Up to the rename, a failure leaves the old
// target as it was.
void write_atomic(const fs::path& target, std::string_view bytes, mode_t mode, bool sync_dir) {
  fs::path tmp = target;
  tmp += ".tmp";

  // O_NOFOLLOW: a stray symlink at the tmp name must not redirect the write elsewhere, nor be
  // renamed over the target.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) {
    const int err = errno;
    throw os_error(err, fmt::format("failed to create {}", tmp.native()));
  }

  // From here on the tmp file is ours and must not outlive a failure. errno is taken first:
  // formatting and unlink may change it.
  auto fail = [&](int err, std::string_view op) {
    ::unlink(tmp.c_str());
    return os_error(err, fmt::format("failed to {} {}", op, tmp.native()));
  };

  // The open mode passes through the umask; the caller asked for exactly `mode`.
  if (::fchmod(fd.get(), mode) != 0) throw fail(errno, "set permissions of");
  if (!write_all(fd.get(), bytes)) throw fail(errno, "write");
  // Synced before the rename, or a crash could leave the target's name on incomplete data. The
  // error number is the return value here, not errno.
  if (int err = platform::full_sync(fd.get()); err != 0) throw fail(err, "sync");
  // Released first, so the descriptor is closed only here, where the result can be checked.
  if (::close(fd.release()) != 0) throw fail(errno, "close");
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw os_error(err, fmt::format("failed to rename {} to {}", tmp.native(), target.native()));
  }
  // A failure here is thrown although the target already has its new content.
  if (sync_dir) fsync_dir(parent_or_dot(target));
}

std::string read_fd(int fd) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // The size is only a hint: the loop reads to the end, even if the file grows or reports size
    // 0.
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {

// Reads the whole file; a missing file gives nullopt only when `missing_ok`.
std::optional<std::string> read_whole(const fs::path& path, bool missing_ok) {
  auto fail = [&](int err) { return os_error(err, fmt::format("failed to read {}", path.native())); };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT && missing_ok) return std::nullopt;
    throw fail(err);
  }
  try {
    return read_fd(fd.get());
  } catch (const Error& e) {
    // read_fd knows no path, so its message becomes the cause under one that names the file.
    throw Error(fmt::format("failed to read {}", path.native()), {e.message()});
  }
}

}  // namespace

// Without missing_ok a missing file throws, so the optional always holds a value.
std::string read_file(const fs::path& path) { return *read_whole(path, false); }

std::optional<std::string> read_file_if_exists(const fs::path& path) {
  return read_whole(path, true);
}

bool is_plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length is given because the NUL would otherwise end the set early.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

void fsync_dir(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    throw os_error(err, fmt::format("failed to open directory {}", dir.native()));
  }
  for (;;) {
    if (::fsync(fd.get()) == 0) return;
    const int err = errno;
    if (err != EINTR) throw os_error(err, fmt::format("failed to sync directory {}", dir.native()));
  }
}

fs::path make_private_temp_dir(const fs::path& parent, std::string_view prefix) {
  if (prefix.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    throw Error("invalid temporary directory prefix: it must not contain '/' or NUL");
  }
  // mkdtemp writes the chosen name over the six X's, so the string must be writable and is the
  // result. The directory is open to its owner only.
  std::string templ = (parent / (std::string(prefix) + "XXXXXX")).native();
  if (::mkdtemp(templ.data()) == nullptr) {
    const int err = errno;
    throw os_error(err, fmt::format("failed to create temporary directory in {}", parent.native()));
  }
  return fs::path(templ);
}

// Climbs to the nearest existing ancestor, then creates downwards: for a/b/c with only a present,
// b is made before c. Existing directories keep their mode, and the umask applies to new ones.
std::error_code create_dirs(const fs::path& dir, mode_t mode) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) {
    if (!dir.empty() && !S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    return {};
  }
  // The root is its own parent; the comparison ends the recursion there.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto ec = create_dirs(dir.parent_path(), mode)) return ec;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Created meanwhile by someone else is fine; a file in the way is not.
    if (err != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return {err == EEXIST ? ENOTDIR : err, std::generic_category()};
    }
  }
  return {};
}

std::error_code create_private_dirs(const fs::path& dir) { return create_dirs(dir, kPrivateDirMode); }

void precreate_private_file(const fs::path& path) {
  // With O_EXCL an existing file keeps its content and permissions. The result is not checked, so
  // a caller learns of a failure only when it opens the file itself.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
}

}  // namespace kivo::files
