#pragma once
// How the file tools open, replace and remove files that workspace resolution has vetted.
//
// A resolved path is the real path of the file (links followed) at the moment it was checked.
// Everything here opens the last component with O_NOFOLLOW and checks that the descriptor it
// got really lives at the resolved path, so a link or folder swapped in after the check cannot
// redirect a read or a write elsewhere.
//
// A file is never rewritten in place: the new bytes go to a fresh, exclusively created
// sibling, which gets the old file's mode, is flushed to disk and renamed over the target. A
// failure at any point (a full disk included) leaves the old file whole.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/files.hpp"

namespace kivo::tools::file_access {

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

struct FileBytes {
  std::string bytes;
  struct stat st {};  // of the opened file
};

// Reads the regular file at `resolved` whole, refusing one above `max_bytes`.
std::expected<FileBytes, Fault> read_regular_file(const std::filesystem::path& resolved, uint64_t max_bytes);

// Opens the regular file at `resolved` for reading and checks it as read_regular_file does:
// the last component is not followed, a pipe put in its place cannot hold the open, and the
// descriptor must be a regular file living at `resolved`. `st` gets the opened file's metadata.
std::expected<files::Fd, Fault> open_regular_file(const std::filesystem::path& resolved, struct stat& st);

// Creates the folder and its missing parents with the default mode (a failure is the OS text).
std::expected<void, Fault> make_parent_dirs(const std::filesystem::path& resolved);

// Replaces (or creates) the regular file at `resolved` with `bytes` through a flushed
// sibling; an existing file keeps its mode (and, as far as allowed, its owner). A folder or
// anything else that is not a regular file is not replaced. Returns the new file's metadata.
std::expected<struct stat, Fault> replace_file(const std::filesystem::path& resolved, std::string_view bytes);

// Removes the file (not a folder) at `resolved`.
std::expected<void, Fault> remove_file(const std::filesystem::path& resolved);

// The metadata of what is at `resolved` now, links not followed; nullopt when nothing is.
std::optional<struct stat> entry_stat(const std::filesystem::path& resolved);

}  // namespace kivo::tools::file_access
