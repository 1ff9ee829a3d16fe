#pragma once
// File helpers: crash-safe replacement of a file, whole-file reads, path component checks.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kivo::files {

// What the host creates in its data directory is the user's alone: folders 0700 and files 0600,
// whatever the umask. Folders and files that exist already keep their modes.
inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// An owned file descriptor, closed when it goes away unless released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_;
};

// Replaces `target` with `bytes` so that a reader or a crash sees either the old or the new
// content: writes target + ".tmp" with exactly `mode`, flushes it to stable storage, renames
// it over the target and, when `sync_dir`, syncs the folder so the rename itself is durable.
// Throws kivo::Error naming the operation and path; the old target is left as it was and the
// tmp file is removed.
void write_atomic(const std::filesystem::path& target, std::string_view bytes,
                  mode_t mode = kPrivateFileMode, bool sync_dir = true);

// Writes every byte, retrying short writes and EINTR. False with errno set on failure.
bool write_all(int fd, std::string_view bytes);

// The whole file. Throws kivo::Error ("failed to read <path>") with the OS text as cause.
std::string read_file(const std::filesystem::path& path);

// Everything left to read on an open descriptor; throws the bare operating-system error.
std::string read_fd(int fd);

// As read_file, but nullopt when the file does not exist.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

// True for a single non-empty path component: not "." or "..", no '/', '\\' or NUL byte.
bool is_plain_component(std::string_view name);

// Makes renames and creations inside `dir` durable. Throws kivo::Error.
void fsync_dir(const std::filesystem::path& dir);

// A new folder `parent`/`prefix`XXXXXX with mode 0700. Throws kivo::Error.
std::filesystem::path make_private_temp_dir(const std::filesystem::path& parent,
                                            std::string_view prefix);

// Creates `dir` and every missing parent with `mode` (before the umask); folders that exist
// already are left as they are. Returns the OS error of the first failed creation.
std::error_code create_dirs(const std::filesystem::path& dir, mode_t mode);
// As create_dirs with kPrivateDirMode.
std::error_code create_private_dirs(const std::filesystem::path& dir);

// Creates an empty `path` with kPrivateFileMode unless something is there already, for files
// another library then opens and fills (the database: SQLite gives its WAL and shared-memory
// files the database file's mode). A failure is left to that library to report.
void precreate_private_file(const std::filesystem::path& path);

}  // namespace kivo::files
