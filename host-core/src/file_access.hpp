#pragma once
// How the file tools and change review open, replace and remove files that workspace resolution
// has vetted.
//
// A resolved path is the real path of the file (links followed) at the moment it was checked.
// Everything here opens the last component with O_NOFOLLOW and checks that the descriptor it
// got really lives at the resolved path, so a link or folder swapped in after the check cannot
// redirect a read or a write elsewhere.
//
// A file is never rewritten in place: the new bytes go to a fresh, exclusively created
// sibling, which gets the old file's mode, is flushed to disk and renamed over the target. A
// failure at any point (a full disk included) leaves the old file whole.
//
// Folders for a new file are made only for a path the system can take, and go again when the
// file then cannot be written: a refused write leaves nothing behind.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.hpp"

namespace kivo::file_access {

struct Fault {
  enum class Kind {
    Os,          // the system refused: `err` and its text
    Directory,   // the path names a folder
    NotRegular,  // a device, socket, pipe or something else that is no regular file
    TooLarge,    // above the caller's limit; `size` holds the size
    Moved,       // the path no longer leads where it was resolved to
  };
  Kind kind = Kind::Os;
  int err = 0;
  uint64_t size = 0;
  // The system's text ("No such file or directory (os error 2)") or a sentence for the other
  // kinds; what the tools put after "read failed: " and the like.
  std::string text;
};

// The text of a Moved fault.
inline constexpr std::string_view kMovedText =
    "the path changed while it was being opened (a link or folder was swapped in)";

struct OpenFile {
  files::Fd fd;
  struct stat st {};  // of the opened file
};

// Opens `path` for reading without following a final link (O_NOFOLLOW, and O_NONBLOCK so that
// a FIFO put in its place cannot hold the caller) and checks on the descriptor, before a byte
// is read, that it is a regular file. A link there fails with the OS error ELOOP.
std::expected<OpenFile, Fault> open_regular(const std::filesystem::path& path);
// As open_regular, for a resolved path: the descriptor must also really live at `resolved`
// (Moved otherwise), so a folder on the way swapped for a link redirects nothing.
std::expected<OpenFile, Fault> open_resolved(const std::filesystem::path& resolved);

struct FileBytes {
  std::string bytes;
  struct stat st {};  // of the opened file
};

// Reads the regular file at `resolved` (opened as open_resolved does) whole, refusing one above
// `max_bytes`.
std::expected<FileBytes, Fault> read_regular_file(const std::filesystem::path& resolved, uint64_t max_bytes);

// Which part of `resolved`, if any, the system refuses for its length: the folder that is to
// hold the file (its path PATH_MAX bytes or longer, or a missing folder's name longer than the
// file system takes) or the file itself (its name, or the whole path). Checked before any
// folder is made for the file, so a refused path leaves nothing behind.
enum class TooLong { No, Folder, File };
TooLong too_long(const std::filesystem::path& resolved);

// The folders make_parent_dirs created, removed again (deepest first, each only while it is
// still the empty folder made there) when the value goes away without keep().
class MadeDirs {
 public:
  MadeDirs() = default;
  MadeDirs(MadeDirs&& other) noexcept : made_(std::move(other.made_)) { other.made_.clear(); }
  MadeDirs& operator=(MadeDirs&&) = delete;
  MadeDirs(const MadeDirs&) = delete;
  MadeDirs& operator=(const MadeDirs&) = delete;
  ~MadeDirs() { undo(); }
  // The file was written: the folders stay.
  void keep() noexcept { made_.clear(); }
  void undo() noexcept;
  size_t count() const noexcept { return made_.size(); }

 private:
  friend std::expected<MadeDirs, Fault> make_parent_dirs(const std::filesystem::path& resolved);
  struct Made {
    std::filesystem::path path;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  std::vector<Made> made_;
};

// Creates the missing folders above `resolved` with the default mode (0777 less the umask), one
// at a time below the deepest existing one and each through the descriptor of the one above,
// so none lands through a link swapped in meanwhile. A failure removes what it created and is
// the OS text ("Not a directory" for a file on the way).
std::expected<MadeDirs, Fault> make_parent_dirs(const std::filesystem::path& resolved);

// Replaces (or creates) the regular file at `resolved` with `bytes` through a flushed
// sibling; an existing file keeps its mode (and, as far as allowed, its owner). A folder or
// anything else that is not a regular file is not replaced. Returns the new file's metadata.
std::expected<struct stat, Fault> replace_file(const std::filesystem::path& resolved, std::string_view bytes);

// Removes the file (not a folder) at `resolved`.
std::expected<void, Fault> remove_file(const std::filesystem::path& resolved);

// The metadata of what is at `resolved` now, links not followed; nullopt when nothing is.
std::optional<struct stat> entry_stat(const std::filesystem::path& resolved);

}  // namespace kivo::file_access
