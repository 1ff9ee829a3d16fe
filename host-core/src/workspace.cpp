#include "workspace.hpp"

#include <cstdlib>
#include <memory>

#include "support/unicode.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> real_path(const fs::path& p) {
  const std::string& s = p.native();
  if (s.empty() || s.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(s.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

// The path's own last name: trailing separators and a final "." do not count; ".." and the
// root have none.
std::optional<std::string> last_name(const std::string& path) {
  std::string_view last;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string_view comp = std::string_view(path).substr(pos, next - pos);
    if (!comp.empty() && comp != ".") last = comp;
    pos = next + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return std::string(last);
}

// Bytes that are not UTF-8 become U+FFFD, one for each maximal ill-formed subpart.
std::string lossy_text(const std::string& s) {
  if (unicode::is_valid_utf8(s)) return s;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = p[i];
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    size_t good = len ? 1 : 0;
    if (len > 1 && i + 1 < s.size() && p[i + 1] >= lo && p[i + 1] <= hi) {
      good = 2;
      while (good < len && i + good < s.size() && (p[i + good] & 0xC0) == 0x80) ++good;
    }
    if (len && good == len) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += good ? good : 1;
    }
  }
  return out;
}

}  // namespace

Json ProjectWorkspace::to_json() const { return Json{{"name", name}, {"path", path}}; }

ProjectWorkspace WorkspaceState::set(const fs::path& folder) {
  const fs::path canonical = real_path(folder).value_or(folder);
  auto name = last_name(canonical.native());
  path_ = lossy_text(canonical.native());
  name_ = (name && unicode::is_valid_utf8(*name)) ? *name : std::string("workspace");
  return ProjectWorkspace{*path_, *name_};
}

std::optional<ProjectWorkspace> WorkspaceState::get() const {
  if (!path_ || !name_) return std::nullopt;
  return ProjectWorkspace{*path_, *name_};
}

void WorkspaceState::clear() {
  path_.reset();
  name_.reset();
}

}  // namespace kivo
