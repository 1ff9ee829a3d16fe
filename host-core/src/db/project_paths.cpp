/*
 * Turns a path into its normal spelling by editing the text alone; blank text gives none.
 */
#include "db/project_paths.hpp"

#include <algorithm>

#include "support/unicode.hpp"

namespace kivo::db {

std::optional<std::string> normalize_project_path(std::string_view text) {
  std::string_view trimmed = unicode::trim_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  std::string p(trimmed);
  std::replace(p.begin(), p.end(), '\\', '/');
  // The slashes are already swapped, so "\\?\C:\x" is caught here too.
  if (p.size() >= 7 && p.starts_with("//?/") && p[5] == ':' && p[6] == '/') p.erase(0, 4);
  if (p.size() == 1) return p;
  while (p.size() > 1 && p.back() == '/' && p[p.size() - 2] != ':') p.pop_back();
  return p;
}

}  // namespace kivo::db
