/*
 * Decides from the text of a path alone, without looking at the file system, whether it is on the
 * denylist. The path test hands the last component to the name test and then scans the components
 * for git's object store, so either one is enough to block. The name test works on an ASCII
 * lower-cased copy, which requires the name and extension lists to be written in lower case.
 */
#include "tools/sensitive_paths.hpp"

#include <string>

#include "support/unicode.hpp"

namespace kivo::tools {

bool is_sensitive_file_name(std::string_view raw) {
  std::string name(raw);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const size_t chars = unicode::char_count(name);
  if (chars < 4) return false;
  // A bare extension such as ".key" is let through here; the extension loop below sees only names
  // of five or more characters, like "a.key".
  if (chars == 4) return name == ".env";
  if (name.starts_with(".env.")) {
    return !(name.ends_with(".example") || name.ends_with(".sample") || name.ends_with(".template"));
  }
  for (std::string_view exact : SENSITIVE_FILE_NAMES) {
    if (name == exact) return true;
  }
  for (std::string_view ext : SENSITIVE_EXTENSIONS) {
    if (name.ends_with(ext)) return true;
  }
  return false;
}

bool is_sensitive_path(const std::filesystem::path& path) { return is_sensitive_path_text(path.native()); }

bool is_sensitive_path_text(std::string_view text) {
  // On the text, without a path object: the search tools ask this of every path they list.
  const size_t slash = text.rfind('/');
  const std::string_view leaf = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (!leaf.empty() && unicode::is_valid_utf8(leaf) && is_sensitive_file_name(leaf)) return true;
  bool after_git = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) {  // repeated separators make no component
      const std::string_view c = text.substr(pos, end - pos);
      if (after_git && c == "objects") return true;
      // Only the directly preceding component counts: ".git//objects" matches, ".git/refs/objects"
      // does not.
      after_git = c == ".git";
    }
    pos = end + 1;
  }
  return false;
}

ToolError denied_error(std::string_view display_path) {
  return ToolError("WORKSPACE_PATH_DENIED",
                   std::string(display_path) +
                       " is blocked by the workspace security denylist (private keys, .env files, and credential "
                       "bundles are never exposed to tools)");
}

}  // namespace kivo::tools
