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

bool is_sensitive_path(const std::filesystem::path& path) {
  const std::string leaf = path.filename().native();  // filename() is a temporary
  if (!leaf.empty() && unicode::is_valid_utf8(leaf) && is_sensitive_file_name(leaf)) return true;
  bool after_git = false;
  for (const auto& part : path) {
    const std::string& c = part.native();
    if (after_git && c == "objects") return true;
    after_git = c == ".git";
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
