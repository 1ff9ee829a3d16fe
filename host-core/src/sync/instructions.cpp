/*
 * Locates, reads, replaces and removes the global instruction file under the home directory. The
 * three file operations inspect the path itself without following a final symbolic link: reading
 * treats a link as no file, while writing and removing refuse it. Reading and writing enforce the
 * same size limit, and a write goes through a temporary file, so a reader sees the old text or the
 * new, never a mix.
 */
#include "sync/instructions.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/platform.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "sync/local_state.hpp"

namespace kivo::sync {
namespace fs = std::filesystem;

std::optional<fs::path> global_instruction_path() {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".kivo" / "agent" / std::string(kInstructionFileName);
}

fs::path global_instruction_path_for_sync() {
  auto path = global_instruction_path();
  if (!path) throw Error("CONFIG_SYNC_INVALID: home directory is unavailable");
  return *path;
}

// Empty result for a path that is missing, not a regular file or blank; oversized or non-UTF-8
// text throws instead. Text of exactly the limit is accepted.
std::optional<std::string> read_instruction_file(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec || st.type() != fs::file_type::regular) return std::nullopt;
  std::string text = files::read_file(path);
  if (text.size() > kInstructionFileLimit) throw Error("CONFIG_SYNC_LIMIT_EXCEEDED: instruction file is too large");
  if (!unicode::is_valid_utf8(text)) throw Error("CONFIG_SYNC_INVALID: instruction file is not UTF-8");
  if (unicode::is_blank(text)) return std::nullopt;
  return text;
}

void write_instruction_file(const fs::path& path, std::string_view content) {
  if (content.size() > kInstructionFileLimit) throw Error("CONFIG_SYNC_LIMIT_EXCEEDED: instruction file is too large");
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  // A missing file is fine here, since the rename below creates it.
  if (!ec && st.type() == fs::file_type::symlink) throw Error("CONFIG_SYNC_INVALID: instruction file is a symbolic link");
  const fs::path parent = path.parent_path();
  if (parent.empty()) throw Error("CONFIG_SYNC_INVALID: instruction path has no parent");
  fs::create_directories(parent, ec);
  if (ec) throw Error(ec.message());
  const std::string name = path.filename().string();
  if (name.empty() || !unicode::is_valid_utf8(name)) throw Error("CONFIG_SYNC_INVALID: instruction path is invalid");
  // Placed in the same directory because a rename cannot cross file systems; the fresh id keeps
  // simultaneous writers apart.
  const fs::path tmp = parent / ("." + name + "." + uuid::new_v4() + ".tmp");
  write_synced_new_file(tmp, content, 0644);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    // Read before unlink, which may overwrite errno.
    const std::string why = std::error_code(errno, std::generic_category()).message();
    ::unlink(tmp.c_str());
    throw Error("CONFIG_SYNC_IO: replace instruction file: " + why);
  }
  // Makes the rename itself last through a crash, not just the file's content.
  files::fsync_dir(parent);
}

void remove_instruction_file(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  // An unreadable status ends the call quietly, so removing an absent file succeeds.
  if (ec) return;
  if (st.type() == fs::file_type::symlink) throw Error("CONFIG_SYNC_INVALID: instruction file is a symbolic link");
  if (st.type() != fs::file_type::regular) return;
  // A false result without an error means the file vanished since the check, which counts as
  // removed.
  if (!fs::remove(path, ec) && ec) throw Error(ec.message());
}

}  // namespace kivo::sync
