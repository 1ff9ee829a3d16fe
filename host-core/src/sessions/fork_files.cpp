/*
 * Gives a forked session its own copies of the pasted files that its history names. For each entry
 * of the source's "pasted" folder, preserve replaces the old path by the new one throughout the
 * cloned messages and compactions, and copies the file only if a path was replaced. The text
 * changes before the copy is made, so after an exception the caller must discard the records it
 * passed in. The returned ForkFiles owns the new folder and deletes it on destruction unless it
 * was told to keep it.
 */
#include "sessions/fork_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "platform/platform.hpp"
#include "scratch.hpp"
#include "support/error.hpp"
#include "support/logging.hpp"
#include "support/unicode.hpp"
#include "transcripts/io.hpp"

namespace kivo::sessions::fork_files {
namespace {

namespace fs = std::filesystem;
using transcripts::io::UniqueFd;

constexpr std::string_view kTarget = "kivo_desktop_host_core::sessions::fork_files";
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// The scalar value of the UTF-8 sequence at s[i..i+len), or nullopt when it is not one.
std::optional<char32_t> decode(std::string_view s, size_t i, size_t len) {
  if (i + len > s.size() || len == 0 || len > 4) return std::nullopt;
  const std::string_view seq = s.substr(i, len);
  if (!unicode::is_valid_utf8(seq)) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(seq[0]);
  if (len == 1) return b0;
  char32_t c = b0 & (0x7F >> len);  // the lead byte carries 7 - len payload bits
  // For the bytes C3 A9 the lead gives 3, and 3 * 64 + 41 = 233 is U+00E9.
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(seq[k]) & 0x3F);
  return c;
}

// A continuation byte or an invalid lead gives 0, which decode turns into no character.
size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// Steps back from `pos` over continuation bytes to the lead, four bytes at most. Malformed text
// gives no character, and so no boundary for a reference.
std::optional<char32_t> char_before(std::string_view s, size_t pos) {
  size_t start = pos;
  do {
    if (start == 0) return std::nullopt;
    --start;
  } while (pos - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80);
  return decode(s, start, pos - start);
}

// `pos` must lie inside the text; replace_reference tests for the end first.
std::optional<char32_t> char_at(std::string_view s, size_t pos) {
  return decode(s, pos, sequence_length(static_cast<unsigned char>(s[pos])));
}

bool opens_reference(std::optional<char32_t> c) {
  if (!c) return false;
  if (unicode::is_whitespace(*c)) return true;
  switch (*c) {
    case U'"': case U'\'': case U'(': case U':': case U'=': case U'[': case U'`': case U'{': case U'@':
      return true;
    default:
      return false;
  }
}

bool closes_reference(std::optional<char32_t> c) {
  if (!c) return false;
  if (unicode::is_whitespace(*c)) return true;
  switch (*c) {
    case U'"': case U'\'': case U')': case U',': case U';': case U']': case U'`': case U'}':
      return true;
    default:
      return false;
  }
}

std::string path_text(const fs::path& p) { return unicode::to_valid_utf8(p.native()); }

enum class Presence { missing, directory, other };

// Looks at `path` itself, never through a final link.
Presence look(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Presence::missing;
    throw os_error(errno);
  }
  return S_ISDIR(st.st_mode) ? Presence::directory : Presence::other;
}

struct Entry {
  std::string name;
  bool link_or_socket = false;
};

std::vector<Entry> list_entries(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) throw os_error(errno);
  std::vector<Entry> out;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared again after each entry, since the calls in between may set it.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry entry{std::string(name), false};
    unsigned char type = e->d_type;
    // Some file systems do not report a type, so the entry itself is asked. If that fails too it
    // passes as an ordinary one, and copy_file still checks the opened file.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat((dir / entry.name).c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) type = DT_LNK;
        else if (S_ISSOCK(st.st_mode)) type = DT_SOCK;
      }
    }
    entry.link_or_socket = type == DT_LNK || type == DT_SOCK;
    out.push_back(std::move(entry));
    errno = 0;
  }
  // Saved first, because closedir may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) throw os_error(err);
  return out;
}

void make_dir(const fs::path& dir) {
  // An existing folder is fine: each copied file asks for the same two.
  if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) throw os_error(errno);
}

void copy_file(const fs::path& from, const fs::path& to_dir, const fs::path& to) {
  // O_NOFOLLOW refuses a final link, and O_NONBLOCK keeps the open from waiting on a named pipe.
  // The type is then checked on the open descriptor, so it applies to the very file that is read.
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) throw os_error(errno, "open fork input");
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw os_error(errno);
  if (!S_ISREG(st.st_mode)) throw Error("referenced fork input is not a regular file");
  // mkdir makes one level at a time, so the session's folder comes before its "pasted" folder;
  // preserve has already found "scratch" itself.
  make_dir(to_dir.parent_path());
  make_dir(to_dir);
  // O_EXCL makes an existing target an error, so a copy never overwrites a file.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!out) throw os_error(errno, "create fork input copy");
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno, "copy fork input");
    }
    if (n == 0) break;
    try {
      transcripts::io::write_all(out.get(), std::string_view(buf, static_cast<size_t>(n)));
    } catch (const Error& e) {
      throw e.context("copy fork input");
    }
  }
  // Synced here, and so before the caller writes the transcript that names the copy.
  if (const int err = platform::full_sync(out.get()); err != 0) throw os_error(err);
}

}  // namespace

ForkFiles::ForkFiles(ForkFiles&& other) noexcept : dir_(std::move(other.dir_)), kept_(other.kept_) {
  // The moved-from value owns nothing any more.
  other.dir_.clear();
  other.kept_ = true;
}

// Failures are logged, not thrown, since this may run while another exception is unwinding. Having
// no folder is normal: it is made only with the first copied file.
ForkFiles::~ForkFiles() {
  if (kept_ || dir_.empty()) return;
  std::error_code ec;
  const auto status = fs::symlink_status(dir_, ec);
  if (ec || !fs::exists(status)) return;
  // Only ever a folder directly in "scratch": that is what preserve() hands out.
  if (dir_.parent_path().filename() != "scratch") {
    ec = std::make_error_code(std::errc::invalid_argument);
  } else {
    fs::remove_all(dir_, ec);
  }
  if (ec) log::warn(kTarget, "fork attachment rollback failed", {{"error", ec.message()}});
}

// Replaces the path only where it stands alone: turning "/a/x" into "/b/x" in "see /a/x, /a/xy"
// changes the first and leaves the second, which goes on with "y". The text is untouched when
// nothing matches.
bool replace_reference(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty() || text.size() < from.size()) return false;
  std::string out;
  bool replaced = false;
  size_t copied = 0;
  size_t pos = text.find(from);
  while (pos != std::string::npos) {
    const size_t end = pos + from.size();
    const bool starts = pos == 0 || opens_reference(char_before(text, pos));
    const bool ends = end == text.size() || closes_reference(char_at(text, end));
    if (starts && ends) {
      out.append(text, copied, pos - copied);
      out.append(to);
      copied = end;
      replaced = true;
    }
    // The search goes on in the old text behind the hit, so inserted paths are never matched
    // again, even if they contain `from`.
    pos = text.find(from, end);
  }
  if (!replaced) return false;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
  return true;
}

bool rewrite_value(Json& value, std::string_view from, std::string_view to) {
  bool changed = false;
  if (value.is_string()) {
    changed = replace_reference(value.get_ref<std::string&>(), from, to);
  } else if (value.is_array() || value.is_object()) {
    // The call stands left of `||` so that it runs for every item; the other way round, the first
    // change would end the rewriting.
    for (auto& item : value) changed = rewrite_value(item, from, to) || changed;
  }
  return changed;
}

bool rewrite(std::vector<transcripts::MessageRecord>& records, std::vector<transcripts::CompactionRecord>& compactions,
             std::string_view from, std::string_view to) {
  bool changed = false;
  for (auto& r : records) {
    changed = rewrite_value(r.blocks, from, to) || changed;
    if (r.meta) changed = rewrite_value(*r.meta, from, to) || changed;
  }
  for (auto& c : compactions) {
    changed = replace_reference(c.summary, from, to) || changed;
    if (c.retained_tail) changed = rewrite_value(*c.retained_tail, from, to) || changed;
    if (c.details) changed = rewrite_value(*c.details, from, to) || changed;
  }
  return changed;
}

ForkFiles preserve(const fs::path& data_dir, std::string_view source_id, std::string_view new_id,
                   std::vector<transcripts::MessageRecord>& records,
                   std::vector<transcripts::CompactionRecord>& compactions) {
  const auto source_dir = scratch::session_dir(data_dir, source_id);
  if (!source_dir) throw Error("invalid source session id");
  const auto child_dir = scratch::session_dir(data_dir, new_id);
  if (!child_dir) throw Error("invalid child session id");
  // The rollback deletes the whole folder, so one that already exists must be refused before
  // ForkFiles takes it over.
  if (look(*child_dir) != Presence::missing) throw Error("fork scratch directory already exists");

  ForkFiles files(*child_dir);
  const fs::path source_pasted = *source_dir / "pasted";
  // Checked from the outermost folder inwards. A missing one means there is nothing to copy; a
  // link in place of a folder is an error, because look does not follow it.
  for (const fs::path& dir : {data_dir / "scratch", *source_dir, source_pasted}) {
    const Presence p = look(dir);
    if (p == Presence::missing) return files;
    if (p != Presence::directory) throw Error("fork input directory is not a regular directory");
  }

  const fs::path child_pasted = *child_dir / "pasted";
  for (const Entry& entry : list_entries(source_pasted)) {
    const fs::path from = source_pasted / entry.name;
    const fs::path to = child_pasted / entry.name;
    const std::string from_text = path_text(from);
    const std::string to_text = path_text(to);
    bool referenced = rewrite(records, compactions, from_text, to_text);
    if (!entry.link_or_socket) {
      std::error_code ec;
      // The history may name the file by its resolved path, for instance when the data folder is
      // reached through a link, so both spellings are rewritten to the same target.
      const fs::path canonical = fs::canonical(from, ec);
      if (ec) throw os_error(ec.value());
      const std::string canonical_text = path_text(canonical);
      if (canonical_text != from_text) referenced = rewrite(records, compactions, canonical_text, to_text) || referenced;
    }
    // Entries the history does not name stay behind, links and sockets included; those two are an
    // error only when named.
    if (!referenced) continue;
    if (entry.link_or_socket) throw Error("referenced fork input is not a regular file");
    copy_file(from, child_pasted, to);
  }
  return files;
}

}  // namespace kivo::sessions::fork_files
