#pragma once
// What the three capability registries share about their files: reading a document's front
// matter, making and checking ids, finding free ids and names for a copy, listing and dating
// files, and copying and moving them.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/unicode.hpp"

namespace kivo::capabilities {

struct FrontMatter {
  // Lower-cased keys; values unquoted and trimmed; empty values left out.
  std::map<std::string, std::string> keys;
  // The text after the closing line (or the whole document without front matter), trimmed.
  std::string body;

  const std::string* find(std::string_view key) const;
};

// The front matter between a first line of three hyphens and the next such line. Never fails:
// a missing, malformed or unclosed block gives no keys and the whole text (after any byte-order
// marks), trimmed, as body. Block values (| and >, with - or +) are joined with single spaces.
FrontMatter parse_front_matter(std::string_view text);

// Trimmed white space, then at most `max` characters (Unicode scalar values).
std::string clip(std::string_view text, size_t max);

// Lower-case ASCII letters and digits; every run of other characters becomes one hyphen
// (none at the start or end); cut to `max` bytes. May be empty.
std::string slugify(std::string_view text, size_t max);

// 1 to `max` characters of [a-z0-9-], the first a letter or digit.
bool valid_capability_id(std::string_view id, size_t max);

// The text an id falls back to: a package's folder name (not one of the common container
// names such as Downloads), else the file stem ("skill" when there is none).
std::string path_stem_for_id(const std::filesystem::path& path);

// The slug of the name; else the slug of path_stem_for_id (unless it is "skill"); else
// "skill-" and 12 hex digits of the name's SHA-256.
std::string capability_id(std::string_view name, const std::filesystem::path& path, size_t max);

// `wanted` when it is free (the taken set holds lower-cased ids), else the first free
// "<prefix>-N" for N from 2 to 999 cut to `max`, with its N; nullopt when none is free.
std::optional<std::pair<std::string, uint32_t>> suffixed_capability_id(std::string_view wanted,
                                                                       const std::set<std::string>& taken,
                                                                       size_t max);

// N of 0 or 1: the name cut to `max` characters; else "<name> (N)" within `max`.
std::string display_name_candidate(std::string_view name, uint32_t n, size_t max);

// The first candidate whose lower-cased form is not taken; the name itself when all are.
std::string suffixed_display_name(std::string_view name, const std::set<std::string>& taken, size_t max);

// Regular files (links followed) directly in `folder` whose extension equals `extension`
// ignoring ASCII case, sorted by path. A folder that cannot be listed gives none.
std::vector<std::filesystem::path> sorted_files(const std::filesystem::path& folder, std::string_view extension);

// The modification time (links followed) as RFC 3339 in UTC, "+00:00", with 3, 6 or 9
// fraction digits only when needed; the epoch when it cannot be read.
std::string file_timestamp(const std::filesystem::path& path);

// Copies the folder `source` into `destination` (created), links followed, replacing files.
// With `skip_skill_document` the top-level SKILL.md is left out. A folder that contains itself
// through a link fails instead of copying forever. Throws kivo::Error.
void copy_directory_tree(const std::filesystem::path& source, const std::filesystem::path& destination,
                         bool skip_skill_document);

// Moves a file or folder; fails with "CAPABILITY_INVALID: destination already exists: <path>"
// before touching anything when the destination exists. A rename that fails (another volume)
// is done as a copy and a delete. Throws kivo::Error.
void move_capability_file(const std::filesystem::path& source, const std::filesystem::path& destination);

// Writes a document whole: a temporary sibling, synced, renamed over the target. A link is
// written through to its target, so a linked document stays linked; an existing file keeps its
// permissions and a new one gets `new_mode`. Throws kivo::Error.
void write_document(const std::filesystem::path& path, std::string_view text, mode_t new_mode = 0644);

// Files written under hidden names beside their destinations and put in place together by
// commit. Until then, and when dropped without a commit, the hidden files and every folder made
// for them are removed again, so that a write that fails part way leaves nothing behind.
class StagedWrites {
 public:
  StagedWrites() = default;
  ~StagedWrites();
  StagedWrites(const StagedWrites&) = delete;
  StagedWrites& operator=(const StagedWrites&) = delete;

  // Writes and syncs `bytes` under a hidden name in the destination's folder, making the
  // missing folders down to it; a folder below `root` must not be a link. `destination` must
  // lie below `root`. Throws kivo::Error.
  void stage(const std::filesystem::path& root, const std::filesystem::path& destination, std::string_view bytes,
             mode_t mode);
  // Renames every staged file over its destination, in the order staged. Throws kivo::Error.
  void commit();

 private:
  struct Item {
    std::filesystem::path tmp;
    std::filesystem::path destination;
  };
  void make_folder(const std::filesystem::path& dir, bool follow);

  std::vector<Item> items_;
  std::vector<std::filesystem::path> made_;  // folders this stage made, outermost first
  bool committed_ = false;
};

// Creates `dir` and its missing parents; each folder created here gets exactly `mode`.
// Throws the bare operating-system error.
void create_folders(const std::filesystem::path& dir, mode_t mode);

// True when `name` equals "SKILL.md" ignoring ASCII case.
bool is_skill_document_name(std::string_view name);
using unicode::ascii_lower;
using unicode::equals_ignore_ascii_case;

// The file's text when it can be read, is valid UTF-8 and is at most `limit` bytes; `too_long`
// tells a longer file apart. nullopt for anything else.
std::optional<std::string> read_document(const std::filesystem::path& path, size_t limit, bool* too_long = nullptr);

}  // namespace kivo::capabilities
