/*
 * Does small file work relative to one open directory descriptor. The calls that take a name first
 * check it with plain_name, then pass a NUL-terminated copy to an *at system call on fd_, so they
 * keep working on the directory that was opened even if its path is later renamed. System errors
 * become texts such as "create a.txt: File exists", except in read_checked, which reports just the
 * failed step. A moved-from or closed object holds -1.
 */
#include "support/confined_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kivo::phone {
namespace {

Err os_err(std::string_view op, std::string_view name, int e) {
  return Err(fmt::format("{} {}: {}", op, name, std::strerror(e)));
}

}  // namespace

Result<ConfinedDir> ConfinedDir::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_err("open", path, errno));
  return ConfinedDir(fd);
}

ConfinedDir::ConfinedDir(ConfinedDir&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

ConfinedDir& ConfinedDir::operator=(ConfinedDir&& other) noexcept {
  // Without this test a self-assignment would close the descriptor it is about to keep.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ConfinedDir::~ConfinedDir() { close(); }

// Can be repeated: -1 marks that nothing is open, so the destructor may follow an explicit close
// or a move.
void ConfinedDir::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// A NUL is refused because c_str() would end the name there: "a\0b" would act on "a".
bool ConfinedDir::plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Status ConfinedDir::create_exclusive(std::string_view name, std::string_view data, bool& created) const {
  created = false;
  if (!plain_name(name)) return fail(fmt::format("create {}: not a plain name", name));
  std::string n(name);
  int fd = ::openat(fd_, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_err("create", name, errno));
  // Set as soon as the file exists, so a caller can tell its own partial file from a name that was
  // already taken.
  created = true;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(os_err("write", name, e));
    }
    done += static_cast<size_t>(w);
  }
  if (::close(fd) != 0) return fail(os_err("close", name, errno));
  return {};
}

Result<std::optional<ConfinedDir::Entry>> ConfinedDir::lookup(std::string_view name) const {
  if (!plain_name(name)) return fail(fmt::format("lstat {}: not a plain name", name));
  std::string n(name);
  struct stat st {};
  if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<Entry>{};
    return fail(os_err("lstat", name, errno));
  }
  return std::optional<Entry>(Entry{S_ISREG(st.st_mode), static_cast<int64_t>(st.st_size)});
}

std::expected<std::string, ConfinedDir::ReadFailure> ConfinedDir::read_checked(std::string_view name, int64_t expected_size,
                                                                               size_t max) const {
  if (!plain_name(name)) return std::unexpected(ReadFailure::Open);
  std::string n(name);
  // O_NONBLOCK keeps a FIFO swapped in under the name from blocking the open.
  int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ReadFailure::Open);
  struct stat st {};
  // Checks the opened descriptor rather than the name, so the check and the read concern the same
  // file.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<int64_t>(st.st_size) != expected_size) {
    ::close(fd);
    return std::unexpected(ReadFailure::NotRegularOrSize);
  }
  std::string out;
  // max limits the read independently of expected_size: a 10-byte file read with max 4 returns 4
  // bytes as a success.
  out.resize(max);
  size_t got = 0;
  while (got < max) {
    ssize_t r = ::read(fd, out.data() + got, max - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::unexpected(ReadFailure::Read);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

Status ConfinedDir::remove(std::string_view name) const {
  if (!plain_name(name)) return fail(fmt::format("remove {}: not a plain name", name));
  std::string n(name);
  if (::unlinkat(fd_, n.c_str(), 0) != 0 && errno != ENOENT) return fail(os_err("remove", name, errno));
  return {};
}

}  // namespace kivo::phone
