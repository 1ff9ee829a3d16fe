#include "tools/search/candidates.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "platform/platform.hpp"
#include "support/unicode.hpp"
#include "tools/search/walker.hpp"
#include "tools/sensitive_paths.hpp"

namespace kivo::tools::search {
namespace fs = std::filesystem;

std::expected<SearchRoot, ToolError> search_root(const fs::path& workspace_root,
                                                 const std::optional<fs::path>& scratch_dir, const Json& args,
                                                 bool external_allowed, bool allow_file) {
  SearchRoot r;
  const Json* p = json::member(args, "path");
  const std::string_view given = p && p->is_string() ? unicode::trim_whitespace(p->get_ref<const std::string&>())
                                                     : std::string_view();
  if (given.empty()) {
    // Resolved like a named path, so that a file opened later can be checked to live at the
    // very path the walk listed.
    std::error_code ec;
    fs::path real = fs::canonical(workspace_root, ec);
    r.path = ec ? workspace_root : std::move(real);
    r.base = r.path;
    return r;
  }
  auto resolved = workspace::resolve_tool_path_with_external(workspace_root, scratch_dir, fs::path(std::string(given)),
                                                             external_allowed);
  if (!resolved) return std::unexpected(ToolError(resolved.error(), resolved.error()));
  struct stat st {};
  const bool exists = ::stat(resolved->path.c_str(), &st) == 0;
  if (!(exists && (S_ISDIR(st.st_mode) || (allow_file && S_ISREG(st.st_mode))))) {
    return std::unexpected(ToolError("INVALID_ARGUMENT", std::string(allow_file ? "path is not a file or directory: "
                                                                                 : "path is not a directory: ") +
                                                             std::string(given)));
  }
  r.path = std::move(resolved->path);
  r.place = resolved->place;
  r.explicit_path = true;
  r.base = r.place == workspace::PathPlace::Workspace ? workspace_root : r.path;
  return r;
}

std::expected<Glob, ToolError> build_glob_set(std::string_view pattern) {
  auto g = Glob::compile(pattern);
  if (!g) return std::unexpected(ToolError("INVALID_ARGUMENT", g.error()));
  return std::move(*g);
}

void sort_newest_first(std::vector<std::pair<int64_t, fs::path>>& files) {
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return newer_first(a.first, a.second, b.first, b.second); });
}

Candidates candidate_files(const SearchRoot& root, const std::optional<Glob>& glob, size_t cap,
                           const CancelToken& cancel) {
  Candidates out;
  if (is_sensitive_path(root.path)) return out;
  struct stat st {};
  if (::lstat(root.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    const std::string name = root.path.has_filename() ? root.path.filename().native() : root.path.native();
    if (!glob || glob->matches(name)) out.files.push_back(root.path);
    return out;
  }
  const WalkSettings settings = configure_walker(root.base, root.explicit_path);
  std::vector<std::pair<int64_t, fs::path>> kept;
  walk_files(root.path, settings, cancel, [&](const WalkFile& f) {
    if (glob && !glob_admits(*glob, f.rel, f.name)) return true;
    if (is_sensitive_path_text(f.path)) return true;
    if (kept.size() >= cap) {
      out.truncated = true;
      return false;
    }
    kept.emplace_back(walked_mtime_ns(f), fs::path(f.path));
    return true;
  });
  out.cancelled = cancel.cancelled();
  sort_newest_first(kept);
  out.files.reserve(kept.size());
  for (auto& [t, p] : kept) out.files.push_back(std::move(p));
  return out;
}

namespace {

// No empty or "." component and no trailing slash: its components are its text split at "/".
bool plain_relative(std::string_view s) {
  if (s.empty() || s.starts_with('/') || s.ends_with('/') || s == "." || s.starts_with("./") || s.ends_with("/.")) {
    return false;
  }
  return s.find("//") == std::string_view::npos && s.find("/./") == std::string_view::npos;
}

std::optional<std::string> plain_root(const fs::path& root) {
  const std::string& s = root.native();
  if (s.size() < 2 || s[0] != '/' || !plain_relative(std::string_view(s).substr(1))) return std::nullopt;
  return s;
}

// What relative_within gives for a plain path below a plain root, without splitting either.
std::optional<std::string_view> plain_rest(const std::optional<std::string>& root, std::string_view path) {
  if (!root || path.size() <= root->size() + 1 || !path.starts_with(*root) || path[root->size()] != '/') {
    return std::nullopt;
  }
  const std::string_view rest = path.substr(root->size() + 1);
  if (!plain_relative(rest)) return std::nullopt;
  return rest;
}

}  // namespace

DisplayPaths::DisplayPaths(workspace::PathPlace place, const fs::path& workspace_root)
    : place_(place), root_(workspace_root) {
  if (place_ != workspace::PathPlace::Workspace) return;
  std::error_code ec;
  fs::path canonical = fs::canonical(workspace_root, ec);
  if (!ec) canonical_root_ = std::move(canonical);
  if (canonical_root_) plain_canonical_root_ = plain_root(*canonical_root_);
  plain_root_ = plain_root(root_);
}

std::string DisplayPaths::operator()(const fs::path& path) const {
  // As display_tool_path: relative to the resolved workspace root, else to the root as given.
  if (place_ != workspace::PathPlace::Workspace) return workspace::path_text(path);
  if (auto rest = plain_rest(plain_canonical_root_, path.native())) return unicode::to_valid_utf8(*rest);
  // Below the root as given only where the resolved root says nothing.
  if (!canonical_root_) {
    if (auto rest = plain_rest(plain_root_, path.native())) return unicode::to_valid_utf8(*rest);
  }
  if (canonical_root_) {
    if (auto rest = workspace::relative_within(*canonical_root_, path)) return unicode::to_valid_utf8(*rest);
  }
  if (auto rest = workspace::relative_within(root_, path)) return unicode::to_valid_utf8(*rest);
  return workspace::path_text(path);
}

size_t limit_arg(const Json& args, std::string_view key, size_t fallback, size_t max) {
  const Json* v = json::member(args, key);
  if (!v || !(v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0))) return fallback;
  const uint64_t n = v->is_number_unsigned() ? v->get<uint64_t>() : static_cast<uint64_t>(v->get<int64_t>());
  if (n == 0) return fallback;
  return static_cast<size_t>(std::min<uint64_t>(n, max));
}

}  // namespace kivo::tools::search
