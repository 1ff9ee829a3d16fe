/*
 * Compares paths as lists of components, so that /a/bc does not count as lying in /a/b, and
 * resolves them in two stages: a lexical clean-up first, then symbolic links. resolve_in_workspace
 * checks containment after each stage, and the tool resolvers build on it: workspace first, then
 * the second root, then, if allowed, wherever the path leads. Failures travel as strings, and the
 * exact text of kOutsideWorkspace is what separates a refusal from a system error. WorkspaceState
 * stands apart and only holds the current folder and its name as text.
 */
#include "workspace.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "support/error.hpp"
#include "support/unicode.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// Path components as the comparison rules see them: "/" for the root, "." only at the start
// of a relative path, ".." and names as they stand.
std::vector<std::string_view> components(const fs::path& path) {
  // The views point into the caller's path, which must outlive the result. "/a//b/./c/" gives "/",
  // "a", "b", "c", while "./a" keeps its leading ".".
  std::vector<std::string_view> out;
  std::string_view s = path.native();
  size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    out.push_back("/");
    while (i < s.size() && s[i] == '/') ++i;
  }
  while (i < s.size()) {
    size_t end = s.find('/', i);
    if (end == std::string_view::npos) end = s.size();
    std::string_view part = s.substr(i, end - i);
    if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
    i = end;
    while (i < s.size() && s[i] == '/') ++i;
  }
  return out;
}

bool is_name(std::string_view c) { return c != "/" && c != "." && c != ".."; }

// The path made of the first n components.
fs::path join_components(const std::vector<std::string_view>& comps, size_t n) {
  // An n of 0 gives the empty path. The test for a trailing "/" keeps the root from producing
  // "//a".
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (comps[i] == "/") {
      out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += comps[i];
  }
  return fs::path(std::move(out));
}

std::string os_text(int err) { return os_error(err).message(); }

std::optional<fs::path> real_path(const fs::path& p, int& err) {
  // Given a null buffer, realpath allocates the result, so it is copied and then freed here.
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (!resolved) {
    err = errno;
    return std::nullopt;
  }
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// The names were collected from the deepest up: with /a existing, /a/x/y leaves {y, x}, so they
// are appended from the back.
fs::path with_missing(fs::path base, const std::vector<std::string>& missing_reversed) {
  for (auto it = missing_reversed.rbegin(); it != missing_reversed.rend(); ++it) base /= *it;
  return base;
}

constexpr int kMaxPasses = 32;

}  // namespace

Json ProjectWorkspace::to_json() const { return Json{{"name", name}, {"path", path}}; }

ProjectWorkspace WorkspaceState::set(const fs::path& folder) {
  int err = 0;
  const fs::path canonical = real_path(folder, err).value_or(folder);
  const auto comps = components(canonical);
  std::string name = "workspace";
  // The root itself has no name to offer, so "/" is called "workspace" too.
  if (!comps.empty() && is_name(comps.back()) && unicode::is_valid_utf8(comps.back())) name = std::string(comps.back());
  path_ = workspace::path_text(canonical);
  name_ = std::move(name);
  return ProjectWorkspace{*path_, *name_};
}

std::optional<ProjectWorkspace> WorkspaceState::get() const {
  // set and clear change both values together, so they are either both present or both absent.
  if (!path_ || !name_) return std::nullopt;
  return ProjectWorkspace{*path_, *name_};
}

void WorkspaceState::clear() {
  path_.reset();
  name_.reset();
}

namespace workspace {

std::string path_text(const fs::path& path) { return unicode::to_valid_utf8(path.native()); }

fs::path normalize_lexical(const fs::path& path) {
  bool absolute = false;
  std::vector<std::string_view> names;
  for (std::string_view c : components(path)) {
    if (c == "/") {
      absolute = true;
    } else if (c == ".") {
      continue;
    } else if (c == "..") {
      // With nothing left to drop, ".." is ignored: "/a/../../b" gives "/b" and the relative
      // "../b" gives "b".
      if (!names.empty()) names.pop_back();
    } else {
      names.push_back(c);
    }
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += '/';
    out += names[i];
  }
  return fs::path(std::move(out));
}

bool path_is_within(const fs::path& root, const fs::path& path) {
  const auto r = components(root);
  const auto p = components(path);
  // Keeps the loop below from reading past the end of p. Components are compared as they stand,
  // ".." included, so paths that may contain it must be normalised first.
  if (p.size() < r.size()) return false;
  for (size_t i = 0; i < r.size(); ++i) {
    if (r[i] != p[i]) return false;
  }
  return true;
}

std::optional<std::string> relative_within(const fs::path& root, const fs::path& path) {
  if (!path_is_within(root, path)) return std::nullopt;
  const auto p = components(path);
  std::string rest;
  for (size_t i = components(root).size(); i < p.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += p[i];
  }
  return rest;
}

bool lexically_inside(const fs::path& root, const fs::path& path) {
  if (!path.is_absolute()) return false;
  return path_is_within(normalize_lexical(root), normalize_lexical(path));
}

PathResult resolve_with_existing_ancestor(const fs::path& path) {
  // Each pass climbs to the deepest entry that exists and then either returns its real path plus
  // the missing names, or swaps a dangling link for its target and starts again. With /w/l
  // pointing to the absent /w/new, /w/l/f becomes /w/new/f, and the second pass stops at /w and
  // returns /w/new/f.
  fs::path current = path;
  for (int pass = 1;; ++pass) {
    // Walk up to the deepest entry that exists (a dangling link counts: it exists itself).
    std::vector<std::string> missing;
    struct stat st {};
    bool found = false;
    for (;;) {
      // Any failure moves the walk up, not just a missing entry: below a regular file /w/f, the
      // path /w/f/x fails with ENOTDIR and resolves to /w/f plus x.
      if (::lstat(current.c_str(), &st) == 0) {
        found = true;
        break;
      }
      const auto comps = components(current);
      // Stops at "/", ".", ".." or an empty path with found still false; real_path below then
      // reports the error. So no ".." ever gets among the missing names.
      if (comps.empty() || !is_name(comps.back())) break;
      missing.emplace_back(comps.back());
      // "a" has the empty parent, which exists nowhere; "/a" has "/".
      current = join_components(comps, comps.size() - 1);
    }

    struct stat target {};
    // found must be tested first, as st holds nothing useful after a failed lstat. A link that
    // stat can follow is left to real_path below.
    if (found && S_ISLNK(st.st_mode) && ::stat(current.c_str(), &target) != 0) {
      // A dangling link: follow it by hand, since canonicalisation needs an existing target.
      std::string buf(4096, '\0');
      ssize_t n;
      for (;;) {
        n = ::readlink(current.c_str(), buf.data(), buf.size());
        if (n < 0) return std::unexpected("path canonicalize failed: " + os_text(errno));
        // readlink cuts a long target without saying so. A completely filled buffer may therefore
        // be a cut one: 4096 bytes returned means trying again with 8192.
        if (static_cast<size_t>(n) < buf.size()) break;
        buf.resize(buf.size() * 2);
      }
      buf.resize(static_cast<size_t>(n));
      const fs::path link_target(buf);
      fs::path next;
      if (link_target.is_absolute()) {
        next = link_target;
      } else {
        // A relative target is read from the link's real folder, as the system reads it; the
        // folder exists, since the link in it does.
        const auto comps = components(current);
        fs::path dir = join_components(comps, comps.size() - 1);
        // A bare link name has no folder part, and realpath rejects an empty path.
        if (dir.empty()) dir = ".";
        int err = 0;
        auto real_dir = real_path(dir, err);
        if (!real_dir) return std::unexpected("path canonicalize failed: " + os_text(err));
        next = *real_dir / link_target;
      }
      // The missing names go back on before the next pass. If /w/l points to ../x/new, then /w/l/f
      // becomes /w/../x/new/f and, normalised, /x/new/f.
      next = normalize_lexical(with_missing(std::move(next), missing));
      // The last pass may still finish on an existing entry but may not follow another link. This
      // also ends a loop of links.
      if (pass == kMaxPasses) return std::unexpected("path canonicalize failed: too many symlink hops");
      current = std::move(next);
      continue;
    }

    int err = 0;
    auto real = real_path(current, err);
    if (!real) return std::unexpected("path canonicalize failed: " + os_text(err));
    return with_missing(std::move(*real), missing);
  }
}

namespace {

// Steps 1 to 3 of every resolution: the canonical root and the lexical candidate.
std::expected<std::pair<fs::path, fs::path>, std::string> root_and_candidate(const fs::path& root,
                                                                            const fs::path& path) {
  // Unlike the path, the root must exist.
  int err = 0;
  auto canonical_root = real_path(root, err);
  if (!canonical_root) return std::unexpected("workspace canonicalize failed: " + os_text(err));
  fs::path candidate = path.is_absolute() ? path : *canonical_root / path;
  // ".." is applied before links are read, so link/../x means the x beside the link, not one
  // beside its target.
  return std::pair{std::move(*canonical_root), normalize_lexical(candidate)};
}

}  // namespace

PathResult resolve_in_workspace(const fs::path& root, const fs::path& path) {
  auto rc = root_and_candidate(root, path);
  if (!rc) return std::unexpected(std::move(rc.error()));
  const auto& [canonical_root, candidate] = *rc;
  // The lexical check comes first, so a climbing path is refused before any link is read.
  if (!path_is_within(canonical_root, candidate)) return std::unexpected(std::string(kOutsideWorkspace));
  auto resolved = resolve_with_existing_ancestor(candidate);
  if (!resolved) return resolved;
  // Catches what the lexical check cannot see: with /ws/out linking to /etc, out/x passes as
  // /ws/out/x but resolves to /etc/x.
  if (!path_is_within(canonical_root, *resolved)) return std::unexpected(std::string(kOutsideWorkspace));
  return resolved;
}

PathResult resolve_external_path(const fs::path& root, const fs::path& path) {
  // The root only anchors a relative path here; no containment is checked, yet the root must still
  // resolve.
  auto rc = root_and_candidate(root, path);
  if (!rc) return std::unexpected(std::move(rc.error()));
  return resolve_with_existing_ancestor(rc->second);
}

ToolPathResult resolve_tool_path(const fs::path& workspace_root, const std::optional<fs::path>& second_root,
                                 const fs::path& path) {
  auto in_workspace = resolve_in_workspace(workspace_root, path);
  if (in_workspace) return ResolvedToolPath{std::move(*in_workspace), PathPlace::Workspace};
  // A relative path belongs to the workspace alone. For an absolute one the second root is tried
  // after any workspace error, not only a refusal.
  if (second_root && path.is_absolute()) {
    if (auto in_second = resolve_in_workspace(*second_root, path)) {
      return ResolvedToolPath{std::move(*in_second), PathPlace::Scratch};
    }
    // The path may name the second root another way than its canonical form.
    if (auto rest = relative_within(normalize_lexical(*second_root), normalize_lexical(path))) {
      // If the second root /l links to /real, the path /l/a failed above because it was compared
      // with /real. Here its rest, "a", is placed under /real and goes through both containment
      // checks again.
      if (auto in_second = resolve_in_workspace(*second_root, fs::path(unicode::to_valid_utf8(*rest)))) {
        return ResolvedToolPath{std::move(*in_second), PathPlace::Scratch};
      }
    }
  }
  return std::unexpected(std::move(in_workspace.error()));
}

ToolPathResult resolve_tool_path_with_external(const fs::path& workspace_root,
                                               const std::optional<fs::path>& second_root, const fs::path& path,
                                               bool allow_external) {
  auto resolved = resolve_tool_path(workspace_root, second_root, path);
  // Only a refusal may go on to the external lookup; other errors, such as a root that cannot be
  // resolved, are returned unchanged.
  if (resolved || !allow_external || resolved.error() != kOutsideWorkspace) return resolved;
  auto external = resolve_external_path(workspace_root, path);
  if (!external) return std::unexpected(std::move(external.error()));
  return ResolvedToolPath{std::move(*external), PathPlace::External};
}

std::optional<size_t> find_group_root(std::span<const std::string> root_paths, const fs::path& target) {
  const fs::path text(path_text(target));
  for (size_t i = 0; i < root_paths.size(); ++i) {
    // The first match wins, not the longest: with roots /a and /a/b, the target /a/b/c gives 0.
    if (lexically_inside(fs::path(root_paths[i]), text)) return i;
  }
  return std::nullopt;
}

}  // namespace workspace
}  // namespace kivo
