/*
 * Turns folder paths into canonical keys and runs the SQL on `projects` that matches rows by them.
 * A path that resolves is replaced by its real path, and either way the text rules are applied
 * last. upsert_project_row can borrow a CanonicalPaths, which remembers results and parent
 * folders; the other functions either canonicalise afresh or expect a path that is canonical
 * already. Full rows are read through read_project, which depends on the column order of the
 * SELECTs.
 */
#include "db/projects.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "support/error.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"

namespace kivo::db {
namespace {

constexpr std::string_view kProjectBlankPath = "project path must not be blank";

// None when realpath fails, as for empty text or a missing folder; callers then fall back to the
// text rules. realpath allocates its result with malloc, hence the deleter.
std::optional<std::string> real_path(std::string_view text) {
  // A NUL would cut the text short and resolve some other folder.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string owned(text);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(owned.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Reads by position: a SELECT that feeds it must list id, path, name, pinned, created_at,
// last_opened_at in this order.
ProjectRecord read_project(Statement& st) {
  ProjectRecord r;
  r.id = st.get_i64(0);
  r.path = st.get_text(1);
  r.name = st.get_text(2);
  r.pinned = st.get_i64(3) != 0;
  r.created_at = st.get_i64(4);
  r.last_opened_at = st.get_i64(5);
  return r;
}

// Makes a blank path an error, so that it is not mistaken for a folder without a row.
std::string canonical_or_fail(std::string_view path) {
  auto canonical = canonical_project_path(path);
  if (!canonical) throw Error(std::string(kProjectBlankPath));
  return std::move(*canonical);
}

}  // namespace

Json ProjectRecord::to_json() const {
  return Json{{"id", id},
              {"path", path},
              {"name", name},
              {"pinned", pinned},
              {"createdAt", created_at},
              {"lastOpenedAt", last_opened_at}};
}

std::optional<std::string> normalize_project_path(std::string_view text) {
  std::string_view trimmed = unicode::trim_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  std::string s(trimmed);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  // "//?/C:/x" has ":" at index 5 and "/" at 6, so four characters go; "//?/UNC/x" fails the test
  // and keeps its prefix.
  if (s.size() >= 7 && s.starts_with("//?/") && s[5] == ':' && s[6] == '/') s.erase(0, 4);
  // Below, "/a//" shrinks to "/a", while "C:/" stops at once because ":" stands before the slash.
  if (s.size() == 1) return s;
  while (s.size() > 1 && s.back() == '/' && s[s.size() - 2] != ':') s.pop_back();
  return s;
}

std::optional<std::string> canonical_project_path(std::string_view text) {
  // A relative text that resolves becomes absolute, taken from the process's working directory;
  // one that does not resolve stays relative.
  if (auto resolved = real_path(text)) return normalize_project_path(unicode::to_valid_utf8(*resolved));
  return normalize_project_path(text);
}

// Keeps the last component that is neither empty nor ".": "/work/app/" gives "app", and "/a/."
// gives "a".
std::string project_display_name(std::string_view path) {
  std::string_view last;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view comp = path.substr(pos, next - pos);
    if (!comp.empty() && comp != ".") last = comp;
    pos = next + 1;
  }
  if (last.empty() || last == ".." || !unicode::is_valid_utf8(last)) return "workspace";
  return std::string(last);
}

// Keyed by the text as given, so two spellings of one folder take two entries. The returned
// reference survives later inserts, since an unordered_map does not move its elements when it
// grows.
const std::optional<std::string>& CanonicalPaths::get(std::string_view text) {
  auto it = memo_.find(std::string(text));
  if (it != memo_.end()) return it->second;
  std::optional<std::string> canonical;
  if (auto resolved = real(text)) {
    canonical = normalize_project_path(unicode::to_valid_utf8(*resolved));
  } else {
    canonical = normalize_project_path(text);
  }
  return memo_.emplace(std::string(text), std::move(canonical)).first->second;
}

// realpath walks and reads every component of every path; folders of one parent (projects side
// by side, most often) share the parent's walk, and an entry that is no link resolves to the
// parent's real path and its own name, as realpath would make it.
std::optional<std::string> CanonicalPaths::real(std::string_view text) {
  const size_t slash = text.rfind('/');
  // The shortcut needs an absolute path, a parent other than the root and a plain last name; the
  // rest take the full walk.
  if (text.empty() || text.front() != '/' || slash == 0 || text.find('\0') != std::string_view::npos) {
    return real_path(text);
  }
  const std::string_view name = text.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return real_path(text);
  const std::string_view parent_text = text.substr(0, slash);
  auto parent = parents_.find(std::string(parent_text));
  if (parent == parents_.end()) parent = parents_.emplace(std::string(parent_text), real_path(parent_text)).first;
  // Nothing below a parent that does not resolve can resolve, so the entry itself is not looked
  // up.
  if (!parent->second) return std::nullopt;
  const std::string owned(text);
  struct ::stat st {};
  // lstat reports the entry itself and not its target, which is how a link is noticed and sent to
  // realpath.
  if (::lstat(owned.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return real_path(text);
  // If "/link" leads to "/srv/data", "/link/app" becomes "/srv/data/app". The root test keeps a
  // parent that resolves to "/" from giving "//app".
  std::string out = *parent->second;
  if (out != "/") out += '/';
  out += name;
  return out;
}

std::optional<int64_t> upsert_project_row(Connection& conn, std::string_view path, bool touch, CanonicalPaths* paths) {
  std::optional<std::string> canonical = paths ? paths->get(path) : canonical_project_path(path);
  if (!canonical) return std::nullopt;
  const std::string name = project_display_name(*canonical);
  const int64_t now = time::now_ms();
  // The conflict branch has to update something even without `touch`: with DO NOTHING, RETURNING
  // would give no row for an existing folder. The column is then set to its own value.
  auto st = conn.cached(
      "INSERT INTO projects (path, name, created_at, last_opened_at) VALUES (?1, ?2, ?3, ?3) "
      "ON CONFLICT(path) DO UPDATE SET last_opened_at = "
      "CASE WHEN ?4 THEN excluded.last_opened_at ELSE projects.last_opened_at END "
      "RETURNING id");
  st->bind_all(*canonical, name, now, touch);
  if (!st->step()) throw Error("query returned no rows");
  return st->get_i64(0);
}

int64_t ensure_project(Connection& conn, std::string_view path, bool touch) {
  auto id = upsert_project_row(conn, path, touch);
  if (!id) throw Error(std::string(kProjectBlankPath));
  return *id;
}

std::optional<ProjectRecord> get_project(Connection& conn, int64_t id) {
  auto st = conn.cached(
      "SELECT id, path, name, pinned, created_at, last_opened_at FROM projects WHERE id = ?1");
  st->bind(1, id);
  if (!st->step()) return std::nullopt;
  return read_project(*st);
}

std::optional<ProjectRecord> project_by_canonical_path(Connection& conn, std::string_view canonical_path) {
  auto st = conn.cached(
      "SELECT id, path, name, pinned, created_at, last_opened_at FROM projects WHERE path = ?1");
  st->bind(1, canonical_path);
  if (!st->step()) return std::nullopt;
  return read_project(*st);
}

std::optional<std::string> project_path(Connection& conn, int64_t id) {
  auto st = conn.cached("SELECT path FROM projects WHERE id = ?1");
  st->bind(1, id);
  if (!st->step()) return std::nullopt;
  return st->get_text(0);
}

std::vector<ProjectRecord> list_projects(Connection& conn) {
  auto st = conn.cached(
      "SELECT id, path, name, pinned, created_at, last_opened_at FROM projects "
      "ORDER BY pinned DESC, last_opened_at DESC, name COLLATE NOCASE ASC");
  std::vector<ProjectRecord> out;
  while (st->step()) out.push_back(read_project(*st));
  return out;
}

bool delete_project(Connection& conn, std::string_view path) {
  const std::string canonical = canonical_or_fail(path);
  auto st = conn.cached("DELETE FROM projects WHERE path = ?1");
  return st->bind(1, canonical).exec() > 0;
}

// The inner join leaves out sessions whose project_id is NULL.
std::vector<std::string> project_session_ids(Connection& conn, std::string_view path) {
  const std::string canonical = canonical_or_fail(path);
  auto st = conn.cached(
      "SELECT sessions.id FROM sessions JOIN projects ON projects.id = sessions.project_id "
      "WHERE projects.path = ?1");
  st->bind(1, canonical);
  std::vector<std::string> out;
  while (st->step()) out.push_back(st->get_text(0));
  return out;
}

// EXISTS yields exactly one row, 0 or 1, so the value is read without testing the step.
bool project_has_sessions(Connection& conn, std::string_view canonical_path) {
  auto st = conn.cached(
      "SELECT EXISTS(SELECT 1 FROM sessions JOIN projects ON projects.id = sessions.project_id "
      "WHERE projects.path = ?1)");
  st->bind(1, canonical_path);
  st->step();
  return st->get_i64(0) != 0;
}

}  // namespace kivo::db
