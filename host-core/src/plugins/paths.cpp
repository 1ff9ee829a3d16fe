/*
 * Checks and builds paths inside the plugin tree by their text and components. The functions keep
 * no state and do not call one another. Only path_exists and remove_tree_in touch the disk.
 */
#include "plugins/paths.hpp"

#include <sys/stat.h>

#include "support/error.hpp"

namespace kivo::plugins {

namespace fs = std::filesystem;

fs::path safe_join(const fs::path& root, std::string_view relative) {
  std::string text(relative);
  // Comes before the checks, so that "..\x" is split and refused just like "../x".
  for (char& c : text)
    if (c == '\\') c = '/';
  if (text.starts_with('/') || text.find(':') != std::string::npos)
    throw Error("PLUGIN_INVALID: absolute paths are not allowed");
  fs::path out = root;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + start, end - start);
    if (part == "..") throw Error("PLUGIN_INVALID: path traversal is not allowed");
    // A part cannot begin with "/", so /= appends and never replaces root. "a//./b" adds a and b;
    // an empty text gives root itself.
    if (!part.empty() && part != ".") out /= std::string(part);
    start = end + 1;
  }
  return out;
}

bool is_safe_name(std::string_view text) {
  if (text.empty() || text.size() > 128 || text == "." || text == "..") return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(text[0])) return false;
  for (char c : text)
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

bool path_exists(const fs::path& path) {
  struct ::stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_within(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    // Equal paths count as within, and /a/b holds /a/b/c but not /a/bc.
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

bool remove_tree_in(const fs::path& parent, const fs::path& path, bool report) {
  const fs::path p = path.lexically_normal();
  const fs::path want = parent.lexically_normal();
  // A stage or backup folder is named by the host; a plugin folder by a checked id. Either way
  // the path must sit directly in the folder the caller means.
  if (p.parent_path() != want) return false;
  const std::string leaf = p.filename().string();
  // "plugins/x/.." normalises to "plugins/", whose parent_path is also "plugins", so the empty
  // leaf is what keeps the parent folder itself from being deleted.
  if (leaf.empty() || leaf == "." || leaf == "..") return false;
  std::error_code ec;
  const auto n = fs::remove_all(p, ec);
  // On an error remove_all returns the largest possible count, so ec must be tested before n. A
  // missing path gives 0, hence false.
  if (ec) {
    if (report) throw Error(fmt::format("remove {}: {}", p.string(), ec.message()));
    return false;
  }
  return n > 0;
}

}  // namespace kivo::plugins
