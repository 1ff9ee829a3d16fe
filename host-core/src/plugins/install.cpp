/*
 * Installs a plugin from a folder or an uncompressed zip file and records it in the manager's
 * plugin list. The package is first copied or unpacked into a staging folder, where its manifest
 * is read and checked against the catalog entry, the ids already installed and the granted
 * permissions. A changed version has its old files backed up, then the new copy is built beside
 * the installed folder and swapped in by renames. The summary is stored last, after the files are
 * in place, so the list does not name a version whose swap failed.
 */
#include "plugins/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <set>

#include "plugins/download.hpp"
#include "plugins/manager.hpp"
#include "plugins/paths.hpp"
#include "plugins/permissions.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/hash.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace kivo::plugins {
namespace {

namespace fs = std::filesystem;

// Zip numbers are little-endian, so the loop starts from the highest byte: 50 4B 03 04 becomes
// 0x04034B50. The caller must make sure that four bytes exist at the offset.
uint32_t u32_at(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}
uint16_t u16_at(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

[[noreturn]] void fs_fail(std::string_view what, const fs::path& p, const std::error_code& ec) {
  throw Error(fmt::format("{} {}: {}", what, unicode::to_valid_utf8(p.string()), ec.message()));
}

void create_dirs(const fs::path& p) {
  if (auto ec = files::create_private_dirs(p)) fs_fail("create", p, ec);
}

[[noreturn]] void duplicate_entry(std::string_view name) {
  throw Error(fmt::format("PLUGIN_INVALID: duplicate zip entry {}", name));
}

// Creates the file of one archive entry; one that already exists is a second entry of the
// same name (also where the file system folds names that differ in case).
void write_entry_file(const fs::path& p, std::string_view name, std::string_view data) {
  files::Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, files::kPrivateFileMode));
  if (!fd && errno == EEXIST) duplicate_entry(name);
  if (!fd) fs_fail("write", p, std::error_code(errno, std::generic_category()));
  if (!files::write_all(fd.get(), data)) fs_fail("write", p, std::error_code(errno, std::generic_category()));
}

// One instance is passed by reference through the whole recursion of walk, so the limits apply to
// the tree and not to each folder.
struct CopyCounters {
  size_t files = 0;
  uint64_t bytes = 0;
};

// Copies a tree depth first, leaving out node_modules and .git at any depth; their contents are
// neither counted nor checked for symlinks. Entries that are neither folders nor regular files are
// passed over silently.
void walk(const fs::path& source, const fs::path& target, CopyCounters& n) {
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) fs_fail("list", source, ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) fs_fail("list", source, ec);
    const auto name = it->path().filename();
    if (name == "node_modules" || name == ".git") continue;
    // Looks at the entry itself without following it; a plain status call would report a link as
    // its target, and the symlink check below could not work.
    const auto st = it->symlink_status(ec);
    if (ec) fs_fail("stat", it->path(), ec);
    if (fs::is_symlink(st)) throw Error("PLUGIN_INVALID: symlinks are not allowed");
    if (fs::is_directory(st)) {
      create_dirs(target / name);
      walk(it->path(), target / name, n);
    } else if (fs::is_regular_file(st)) {
      // Both limits are checked before the copy, so the file that goes over is not written; a
      // package with exactly kMaxPackageEntries files passes.
      if (++n.files > kMaxPackageEntries) throw Error("PLUGIN_INVALID: too many files in package");
      n.bytes += it->file_size(ec);
      if (ec) fs_fail("stat", it->path(), ec);
      if (n.bytes > kMaxPackageBytes) throw Error("PLUGIN_INVALID: package exceeds 50MB limit");
      create_dirs(target);
      fs::copy_file(it->path(), target / name, fs::copy_options::overwrite_existing, ec);
      if (ec) fs_fail("copy", it->path(), ec);
    }
  }
}

// The staging folder of one install, deleted whatever the outcome.
class Stage {
 public:
  explicit Stage(const fs::path& download_dir) : parent_(download_dir), path_(download_dir / ("stage-" + uuid::new_v4())) {
    create_dirs(path_);
  }
  ~Stage() { remove_tree_in(parent_, path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path parent_;
  fs::path path_;
};

using unicode::ascii_lower;

}  // namespace

// Walks the local file headers from the front and does not consult the central directory; meeting
// that directory or the end record finishes the walk. On an error, entries already written stay in
// the destination, so the caller has to discard it.
void extract_zip_bytes(std::string_view b, const fs::path& destination) {
  if (b.size() < 22) throw Error("PLUGIN_INVALID: zip too small");
  size_t pos = 0;
  size_t left = kMaxPackageEntries;
  uint64_t total = 0;
  // Where each entry landed: a second entry of the same name would silently replace the
  // first (a second manifest.json, say), so a package that has one is refused.
  std::set<fs::path> taken;
  // A local header has 30 fixed bytes. pos never passes the end of the data, because data_end is
  // checked before it is assigned, so the subtraction cannot wrap.
  while (b.size() - pos >= 30) {
    const uint32_t sig = u32_at(b, pos);
    if (sig == 0x02014B50 || sig == 0x06054B50) return;
    if (sig != 0x04034B50) throw Error("PLUGIN_INVALID: bad zip local header");
    const uint16_t method = u16_at(b, pos + 8);
    const uint64_t csize = u32_at(b, pos + 18);
    const uint64_t usize = u32_at(b, pos + 22);
    const size_t name_len = u16_at(b, pos + 26);
    const size_t extra_len = u16_at(b, pos + 28);
    // Name and extra field follow the fixed part: at pos 0, a 13-byte name, no extra field and 100
    // data bytes give a start of 43 and an end of 143, where the next header is expected. The sums
    // are 64-bit, so 32-bit sizes cannot overflow them.
    const uint64_t data_start = pos + 30 + name_len + extra_len;
    const uint64_t data_end = data_start + csize;
    if (data_end > b.size()) throw Error("PLUGIN_INVALID: zip entry truncated");
    const std::string_view name = b.substr(pos + 30, name_len);
    if (!unicode::is_valid_utf8(name)) throw Error("PLUGIN_INVALID: zip name not utf8");
    if (method != 0) throw Error("PLUGIN_INVALID: only store-compressed kivoplug supported");
    if (total + usize > kMaxPackageBytes) throw Error("PLUGIN_INVALID: package exceeds 50MB limit");
    if (left == 0) throw Error("PLUGIN_INVALID: too many files in package");
    // Folder entries use up the allowance too, not just files.
    --left;
    total += usize;
    const fs::path target = safe_join(destination, name);
    // Compared in normal form, so different spellings of one path, such as a/b and a/./b, count as
    // the same entry.
    if (!taken.insert(target.lexically_normal()).second) duplicate_entry(name);
    if (name.ends_with('/')) {
      create_dirs(target);
    } else {
      if (target == destination) throw Error("PLUGIN_INVALID: zip entry has no name");
      create_dirs(target.parent_path());
      write_entry_file(target, name, b.substr(data_start, csize));
    }
    pos = data_end;
  }
}

// Accepts a manifest at the top or exactly one folder down, as when a package wraps everything in
// "myplugin/". The top wins; among several subfolders the first one listed is taken, and directory
// order is unspecified.
fs::path find_plugin_root(const fs::path& folder) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder / "manifest.json", ec))) return folder;
  fs::directory_iterator it(folder, ec);
  if (ec) fs_fail("list", folder, ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) fs_fail("list", folder, ec);
    // is_directory follows links, so the separate is_symlink test is what keeps linked folders
    // out.
    if (it->is_directory(ec) && !it->is_symlink() && fs::exists(fs::symlink_status(it->path() / "manifest.json", ec)))
      return it->path();
  }
  throw Error("PLUGIN_INVALID: manifest.json missing in package");
}

// The target is created up front, so an empty source still yields a folder. Counting starts anew
// with each call.
void copy_dir_filtered(const fs::path& source, const fs::path& target) {
  create_dirs(target);
  CopyCounters n;
  walk(source, target, n);
}

InstallResult PluginManager::install_from_path(const fs::path& path, const InstallOptions& options) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (!fs::exists(st)) throw Error("PLUGIN_INVALID: package path missing");
  Stage stage(plugins_root() / "cache" / "download");
  fs::path root;
  if (fs::is_directory(st)) {
    copy_dir_filtered(path, stage.path() / "content");
    // A folder's copy is itself the root; the search one level down applies to unpacked files
    // only.
    root = stage.path() / "content";
  } else {
    // The size first: a huge file is refused before it is read.
    const auto size = fs::file_size(path, ec);
    // If the size cannot be had, the read below goes ahead and reports its own error with the
    // path.
    if (!ec && size > kMaxPackageBytes) throw Error("PLUGIN_INVALID: package exceeds 50MB limit");
    std::string bytes;
    try {
      bytes = files::read_file(path);
    } catch (Error& e) {
      throw std::move(e).context("read package " + unicode::to_valid_utf8(path.string()));
    }
    // Checked again on the bytes really read, since the file may have grown after its size was
    // taken or the size may have been unavailable.
    if (bytes.size() > kMaxPackageBytes) throw Error("PLUGIN_INVALID: package exceeds 50MB limit");
    // Compared before unpacking, so nothing from a mismatched file reaches the extract folder.
    // Lowering both sides lets upper-case hex match.
    if (options.expected_shasum && ascii_lower(hash::sha256_hex(bytes)) != ascii_lower(*options.expected_shasum))
      throw Error("PLUGIN_INTEGRITY: checksum mismatch");
    const fs::path extract = stage.path() / "extract";
    create_dirs(extract);
    extract_zip_bytes(bytes, extract);
    root = find_plugin_root(extract);
  }
  const PluginManifest m = read_manifest(root);
  // A package installs only the plugin it was fetched for: a catalog entry cannot replace
  // another installed plugin, or bring a version other than the one chosen.
  if (options.catalog_entry && (m.id != options.catalog_entry->id || m.version != options.catalog_entry->version))
    throw Error(fmt::format("PLUGIN_INTEGRITY: package manifest names {} {}, the catalog entry {} {}", m.id, m.version,
                            options.catalog_entry->id, options.catalog_entry->version));
  // Different ids can sanitize to one folder name, and the swap below would then replace the other
  // plugin's files. The same id is let through, as that is a reinstall or upgrade.
  const std::string name = sanitize_id(m.id);
  for (const auto& p : plugins_)
    if (p.id != m.id && sanitize_id(p.id) == name)
      throw Error(fmt::format("PLUGIN_INVALID: plugin id {} would share a folder with plugin {}", m.id, kivo::quoted(p.id)));

  std::optional<PluginSummary> existing;
  // Copied rather than kept as a pointer, so the old version, scope and dates remain available up
  // to the final summary.
  if (PluginSummary* p = find(m.id)) existing = *p;
  // Any change of version counts, so going from 2.0.0 to 1.9.0 is true as well; reinstalling the
  // same version is false and makes no backup.
  const bool upgraded = existing && existing->version != m.version;
  InstallResult result;
  result.upgraded = upgraded;
  result.permission_diff = permission_diff(existing ? existing->permissions : std::vector<std::string>{}, m.permissions);
  // Without an explicit list everything the manifest asks for is granted. With one, each requested
  // permission must be in it: a manifest wanting two with one granted throws here, before the
  // installed copy is touched.
  const std::vector<std::string> granted = options.granted_permissions.value_or(m.permissions);
  for (const auto& perm : m.permissions)
    if (std::ranges::find(granted, perm) == granted.end())
      throw Error("PLUGIN_PERMISSION_DENIED: missing grant for " + perm);

  // The old version becomes a folder name that is deleted and refilled, hence the name check.
  // Clearing an earlier backup of that version keeps stale files from mixing with the new ones.
  if (upgraded && existing->path && is_safe_name(existing->version)) {
    const fs::path backup_parent = plugins_root() / "cache" / "backup" / name;
    const fs::path backup = backup_parent / existing->version;
    remove_tree_in(backup_parent, backup);
    if (fs::exists(fs::path(*existing->path), ec)) copy_dir_filtered(*existing->path, backup);
  }

  // The new copy is built beside the working one and swapped in; a failed copy leaves the
  // plugin that works.
  const fs::path installed_parent = plugins_root() / "installed";
  const fs::path target = installed_dir(m.id);
  // Placed in the same parent as the target, so the swap can be a plain rename; a rename cannot
  // cross file systems.
  const fs::path fresh = installed_parent / (".new-" + uuid::new_v4());
  create_dirs(installed_parent);
  try {
    copy_dir_filtered(root, fresh);
  } catch (...) {
    remove_tree_in(installed_parent, fresh);
    throw;
  }
  const fs::path old = installed_parent / (".old-" + uuid::new_v4());
  // Uses the link's own status, so even a dangling symlink at the target counts as present and is
  // moved aside.
  const bool had_old = fs::exists(fs::symlink_status(target, ec));
  if (had_old) {
    // A rename cannot replace a folder that has contents, so the old copy has to leave first. It
    // is kept under its temporary name until the new one is in place.
    fs::rename(target, old, ec);
    if (ec) {
      remove_tree_in(installed_parent, fresh);
      fs_fail("move aside", target, ec);
    }
  }
  fs::rename(fresh, target, ec);
  if (ec) {
    if (had_old) fs::rename(old, target, ec);
    remove_tree_in(installed_parent, fresh);
    fs_fail("install", target, ec);
  }
  if (had_old) remove_tree_in(installed_parent, old);
  create_dirs(data_dir_for(m.id));

  const std::string now = now_rfc3339();
  PluginSummary s = summary_from_manifest(m);
  s.enabled = options.enable;
  // A reinstall keeps the user's existing scope, and below also the first installed_at, while
  // updated_at always moves to now.
  s.scope = existing ? existing->scope : capabilities::global_scope();
  s.source = options.source;
  s.bundled = is_builtin_id(m.id);
  s.status = options.enable ? "ready" : "disabled";
  s.permissions = granted;
  s.path = unicode::to_valid_utf8(target.string());
  s.installed_at = existing && existing->installed_at ? existing->installed_at : std::optional<std::string>(now);
  s.updated_at = now;
  // A marketplace given in the options wins; otherwise the earlier one is kept, so installing from
  // a plain path does not erase where the plugin came from.
  s.marketplace = options.marketplace ? options.marketplace : (existing ? existing->marketplace : std::nullopt);
  // Once on, this stays on: an existing true with an option of false still gives true.
  s.auto_update = options.auto_update || (existing && existing->auto_update.value_or(false));
  result.plugin = upsert_summary(std::move(s));
  return result;
}

}  // namespace kivo::plugins
