/*
 * Wraps the POSIX file calls the transcript code needs, turning a failed call into a thrown error
 * and a missing file or folder into an empty optional. LineReader works over a descriptor it does
 * not own: buf_start_, pos_ and len_ describe a window on the file, fill() moves that window
 * forward, read_line() consumes it and seek() reuses it where it can. The descriptor must stand at
 * offset 0 when the reader is made, because buf_start_ starts there.
 */
#include "transcripts/io.hpp"

#include "support/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.hpp"
#include "support/error.hpp"
#include "support/unicode.hpp"

namespace kivo::transcripts::io {

namespace fs = std::filesystem;

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this check a self-move would close the descriptor and then store its dead number back.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

std::optional<UniqueFd> open_read(const fs::path& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == EINTR) continue;
    if (errno == ENOENT) return std::nullopt;
    throw os_error(errno);
  }
}

void create_dirs(const fs::path& dir) {
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw os_error(EEXIST);
  }
  if (errno != ENOENT) throw os_error(errno);
  const fs::path parent = dir.parent_path();
  // Parents come first; the second test stops the recursion at the root, whose parent path is
  // itself.
  if (!parent.empty() && parent != dir) create_dirs(parent);
  if (::mkdir(dir.c_str(), files::kPrivateDirMode) != 0) {
    // Someone else may create the folder between the stat and the mkdir, so an existing directory
    // counts as success.
    if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw os_error(errno);
  }
  sync_dir(parent.empty() ? fs::path(".") : parent);
}

void write_all(int fd, std::string_view bytes) {
  if (!files::write_all(fd, bytes)) throw os_error(errno);
}

void sync(int fd) {
  if (const int err = platform::full_sync(fd); err != 0) throw os_error(err);
}

void sync_dir(const fs::path& dir) { files::fsync_dir(dir); }

std::optional<std::string> read_whole(const fs::path& path) {
  auto fd = open_read(path);
  if (!fd) return std::nullopt;
  return files::read_fd(fd->get());
}

std::optional<std::vector<std::string>> list_names(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return std::nullopt;
    throw os_error(errno);
  }
  std::vector<std::string> names;
  for (;;) {
    // A null from readdir means either the end or an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* ent = ::readdir(d);
    if (!ent) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) throw os_error(err);
      break;
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string_view trim_line(std::string_view line) {
  if (unicode::is_valid_utf8(line)) return unicode::trim_whitespace(line);
  while (!line.empty() && is_json_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_json_space(line.back())) line.remove_suffix(1);
  return line;
}

std::string_view trim_line_end(std::string_view line) {
  if (unicode::is_valid_utf8(line)) return unicode::trim_end_whitespace(line);
  while (!line.empty() && is_json_space(line.back())) line.remove_suffix(1);
  return line;
}

bool LineReader::fill() {
  // Steps over the old window so that position() stays right: after a first full buffer,
  // buf_start_ goes from 0 to 8192.
  buf_start_ += len_;
  pos_ = len_ = 0;
  for (;;) {
    const ssize_t n = ::read(fd_, buf_, kBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    len_ = static_cast<size_t>(n);
    return n > 0;
  }
}

bool LineReader::read_line(std::string& line) {
  line.clear();
  for (;;) {
    // A last line without a line feed is returned once; the next call then finds nothing and
    // returns false.
    if (pos_ == len_ && !fill()) return !line.empty();
    const char* start = buf_ + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    if (nl) {
      const size_t n = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
      line.append(start, n);
      pos_ += n;
      return true;
    }
    line.append(start, len_ - pos_);
    pos_ = len_;
  }
}

void LineReader::seek(uint64_t offset) {
  // The offset just past the window is accepted too: the descriptor already stands there, so the
  // next fill() reads on from it.
  if (offset >= buf_start_ && offset <= buf_start_ + len_) {
    pos_ = static_cast<size_t>(offset - buf_start_);
    return;
  }
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) throw os_error(errno);
  buf_start_ = offset;
  pos_ = len_ = 0;
}

void release_if_large(std::string& line) {
  if (line.capacity() > 1024 * 1024) std::string().swap(line);
}

}  // namespace kivo::transcripts::io
