/*
 * Builds session file paths from an id and a suffix, checking the id first so that it cannot name
 * anything outside the sessions folder.
 */
#include "transcripts/paths.hpp"

#include "support/error.hpp"

namespace kivo::transcripts {

bool is_valid_session_id(std::string_view id) {
  if (id.empty()) return false;
  // Dots and slashes are refused, so neither "../x" nor "a.revisions" is an id; the bytes of
  // non-ASCII characters fail as well.
  for (unsigned char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::filesystem::path sessions_dir(const std::filesystem::path& data_dir) { return data_dir / "sessions"; }

std::filesystem::path path_for(const std::filesystem::path& data_dir, std::string_view session_id,
                               std::string_view suffix) {
  if (!is_valid_session_id(session_id)) throw Error("invalid session id: " + quoted(session_id));
  std::string name(session_id);
  name += suffix;
  return sessions_dir(data_dir) / name;
}

std::filesystem::path tmp_sibling(const std::filesystem::path& path) {
  std::filesystem::path out = path;
  out += kTmpSuffix;
  return out;
}

}  // namespace kivo::transcripts
