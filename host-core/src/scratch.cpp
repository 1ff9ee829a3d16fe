#include "scratch.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <system_error>
#include <vector>

#include "platform/platform.hpp"
#include "support/logging.hpp"
#include "support/unicode.hpp"

namespace kivo::scratch {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "kivo_desktop_host_core::scratch";

// Whether `entry` (a folder of "scratch", or a link to one) has been idle for more than the
// limit. A link is judged by its own time and never followed; a folder by the newest time of
// anything in it, so work in a nested folder keeps the session's files. A time that cannot be
// read, or one in the future, counts as recent.
bool is_idle(const fs::path& entry, int64_t now_ns) {
  const int64_t limit_ns = kIdleSeconds * 1'000'000'000;
  auto recent = [&](const struct stat& st) { return now_ns - platform::modified_ns(st) <= limit_ns; };

  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0 || recent(st)) return false;
  if (!S_ISDIR(st.st_mode)) return true;

  std::vector<fs::path> pending{entry};
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    bool idle = true;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      const fs::path child = dir / e->d_name;
      struct stat cst {};
      if (::lstat(child.c_str(), &cst) != 0 || recent(cst)) {
        idle = false;
        break;
      }
      if (S_ISDIR(cst.st_mode)) pending.push_back(child);
    }
    ::closedir(d);
    if (!idle) return false;
  }
  return true;
}

// Removes `path` with everything in it, after checking it lies directly in `parent`. A link
// is removed itself, never what it leads to.
std::error_code remove_tree_in(const fs::path& parent, const fs::path& path) {
  if (path.parent_path() != parent) return std::make_error_code(std::errc::invalid_argument);
  std::error_code ec;
  fs::remove_all(path, ec);
  return ec;
}

}  // namespace

bool is_valid_session_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<fs::path> session_dir(const fs::path& data_dir, std::string_view id) {
  if (!is_valid_session_id(id)) return std::nullopt;
  return data_dir / "scratch" / std::string(id);
}

void remove_session_dir(const fs::path& data_dir, std::string_view id) {
  auto dir = session_dir(data_dir, id);
  if (!dir) return;
  struct stat st {};
  if (::stat(dir->c_str(), &st) != 0) return;
  if (auto ec = remove_tree_in(data_dir / "scratch", *dir)) {
    log::warn(kTarget, "scratch cleanup failed", {{"path", dir->string()}, {"error", ec.message()}});
  }
}

void sweep(const fs::path& data_dir, const std::unordered_set<std::string>& live_ids) {
  const fs::path root = data_dir / "scratch";
  DIR* d = ::opendir(root.c_str());
  if (!d) return;
  std::vector<fs::path> entries;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(root / e->d_name);
  }
  ::closedir(d);

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  for (const fs::path& entry : entries) {
    struct stat st {};
    if (::stat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string name = unicode::to_valid_utf8(entry.filename().native());
    if (live_ids.contains(name) && !is_idle(entry, now_ns)) continue;
    if (auto ec = remove_tree_in(root, entry)) {
      log::warn(kTarget, "scratch sweep failed", {{"path", entry.string()}, {"error", ec.message()}});
    }
  }
}

}  // namespace kivo::scratch
