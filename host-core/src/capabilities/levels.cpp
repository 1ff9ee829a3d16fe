/*
 * Maps a capability level and an optional project path to a folder, and decides when two project
 * paths mean the same place. Folders are only computed here, from the environment, the home
 * directory or the trimmed project path; nothing on disk is read or made. Comparison and the
 * optional-project helpers rest on normalize_project_path, so a stored path and a typed one meet
 * in one form.
 */
#include "capabilities/levels.hpp"

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "support/error.hpp"
#include "support/unicode.hpp"

namespace kivo::capabilities {

namespace fs = std::filesystem;

std::string_view level_text(CapabilityLevel level) {
  return level == CapabilityLevel::global ? "global" : "project";
}

CapabilityLevel parse_level(std::optional<std::string_view> text) {
  if (!text || *text == "global") return CapabilityLevel::global;
  if (*text == "project") return CapabilityLevel::project;
  throw Error(fmt::format("CAPABILITY_INVALID: unknown level \"{}\"", *text));
}

fs::path global_root() {
  if (auto value = platform::env("KIVO_DESKTOP_AGENTS_DIR"); value && unicode::is_valid_utf8(*value)) {
    const std::string_view trimmed = unicode::trim_whitespace(*value);
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }
  if (auto home = platform::home_dir()) return *home / ".agents";
  return fs::path(".") / ".agents";
}

fs::path capability_dir(CapabilityLevel level, const std::optional<std::string>& project, std::string_view kind) {
  if (level == CapabilityLevel::project) {
    // An absent project and a blank one both give an empty view, so one check refuses both.
    const std::string_view trimmed = project ? unicode::trim_whitespace(*project) : std::string_view();
    if (trimmed.empty()) throw Error("CAPABILITY_INVALID: projectPath is required");
    return fs::path(std::string(trimmed)) / ".agents" / kind;
  }
  return global_root() / kind;
}

// "/a//" loses both end slashes and gives "/a". "C:\" becomes "C:/" and stops there, because "C:"
// alone would mean the current directory of that drive.
std::string normalize_project_path(std::string_view path) {
  std::string out(unicode::trim_whitespace(path));
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  while (out.size() > 1 && out.back() == '/' && out[out.size() - 2] != ':') out.pop_back();
  return out;
}

std::optional<std::string> normalized_project(const std::optional<std::string>& project) {
  if (!project) return std::nullopt;
  return normalize_project_path(*project);
}

std::optional<std::string> project_or_none(const std::optional<std::string>& project) {
  auto p = normalized_project(project);
  // Tested after normalising, so a project of blanks counts as none.
  if (p && p->empty()) return std::nullopt;
  return p;
}

bool same_path(std::string_view a, std::string_view b) {
  return unicode::to_lower(normalize_project_path(a)) == unicode::to_lower(normalize_project_path(b));
}

std::string path_text(const fs::path& path) { return unicode::to_valid_utf8(path.native()); }

}  // namespace kivo::capabilities

namespace kivo::capabilities {

bool same_place(const CapabilityTarget& from, const CapabilityTarget& to) {
  if (from.level != to.level) return false;
  if (from.level == CapabilityLevel::global) return true;
  // Two project targets without a path match; if just one has a path, the last line gives false.
  if (!from.project && !to.project) return true;
  return from.project && to.project && same_path(*from.project, *to.project);
}

}  // namespace kivo::capabilities
