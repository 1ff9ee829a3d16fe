#pragma once
// File plumbing shared by the transcript, revisions and checkpoint code. Failures throw
// kivo::Error with the operating system's text; callers add the context they name.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::transcripts::io {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens read-only; nullopt when the file does not exist.
std::optional<UniqueFd> open_read(const std::filesystem::path& path);

// Creates `dir` and its missing parents (0777 before the umask). Each folder it creates is
// made durable in its parent, so a later sync of a file inside cannot lose the folder.
void create_dirs(const std::filesystem::path& dir);

void write_all(int fd, std::string_view bytes);
// Flushes the file's data to stable storage.
void sync(int fd);
// Makes creations and renames inside `dir` durable.
void sync_dir(const std::filesystem::path& dir);

// The whole file as bytes; nullopt when it does not exist.
std::optional<std::string> read_whole(const std::filesystem::path& path);

// Names in a folder, "." and ".." left out; nullopt when the folder does not exist.
std::optional<std::vector<std::string>> list_names(const std::filesystem::path& dir);

// A line with white space removed at both ends (at the end only): Unicode white space when
// the line is valid UTF-8, JSON white space otherwise, so a stray byte is never taken for a
// space.
std::string_view trim_line(std::string_view line);
std::string_view trim_line_end(std::string_view line);

// Reads a file line by line through an 8 KiB buffer.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, its line feed included (the last line of a file may lack one). False at
  // the end of the file with nothing read.
  bool read_line(std::string& line);
  // Moves to `offset`. When the offset lies inside the buffered bytes they are kept: the file
  // does not change under a reader, so nothing has to be read again.
  void seek(uint64_t offset);
  uint64_t position() const { return buf_start_ + pos_; }

 private:
  bool fill();

  static constexpr size_t kBufferSize = 8 * 1024;
  int fd_;
  char buf_[kBufferSize];
  size_t pos_ = 0, len_ = 0;
  uint64_t buf_start_ = 0;  // file offset of buf_[0]
};

// A line buffer that grew past 1 MiB is given back after its line, so one huge line does not
// keep a large buffer for the rest of a read.
void release_if_large(std::string& line);

}  // namespace kivo::transcripts::io
