#pragma once
// The read side of line-tagged edits, and what the file tools record in the session's store
// (tools/hashline/store.hpp) so that a later Edit can anchor on lines the model was shown.
//
//   Read   format_read_window, then record_read with the window's seen lines
//   Grep   record_grep_file for each file with hits, then attach_tags on the result
//   Write, Edit   record_post_write after the file is written (every line counts as seen)
//
// Every store key is canonical_key of the resolved (real) path of the file. Without a
// hashline context nothing is recorded, but windows and tags are still produced.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.hpp"
#include "tools/hashline/store.hpp"
#include "tools/tool.hpp"

namespace kivo::tools::hashline {

// Read and Edit refuse larger files; Grep never tags them.
inline constexpr uint64_t kMaxFileBytes = 256ull * 1024 * 1024;

// The store's key of a file: the path as UTF-8 (invalid sequences replaced), "\" turned "/".
std::string canonical_key(const std::filesystem::path& path);

struct ReadWindow {
  std::string text;  // "[path#TAG]\n" and the rows "N:text" joined with "\n"
  std::string tag;
  size_t shown = 0;    // rows in the window
  size_t clipped = 0;  // rows cut to the character cap
  SeenLines seen;      // line numbers of the rows shown whole
  bool byte_cap_hit = false;
  bool more_lines = false;  // the line or byte cap stopped the window before the end
};

// The window of `text` (LF text of the whole file) from line index `offset` (0-based): at most
// `line_cap` rows, each cut to `char_cap` characters, the whole text at most `byte_cap` bytes.
ReadWindow format_read_window(std::string_view display_path, std::string_view text, std::string_view tag,
                              size_t offset, size_t line_cap, size_t char_cap, size_t byte_cap);

void record_read(const std::optional<HashlineContext>& context, std::string_view key, std::string_view text,
                 std::string_view tag, SeenLines seen);

// Records what was just written: every line 1 to the line count as seen.
void record_post_write(const std::optional<HashlineContext>& context, std::string_view key, std::string_view text,
                       std::string_view tag);

// Grep's tag of one file with hits: reads the file at `path` (absolute, resolved), and unless
// it cannot be read, is larger than kMaxFileBytes or looks binary, records its text with the
// hit lines as seen (none given: nothing seen) and returns the display path and the tag. A
// file with a lone carriage return gets no tag (its lines are not the ones Grep counted). A
// hit line longer than the tools' row cut (kRowCutChars) was shown clipped and is not
// recorded as seen.
std::optional<std::pair<std::string, std::string>> record_grep_file(
    const std::optional<HashlineContext>& context, const std::filesystem::path& path, std::string_view display_path,
    const std::optional<std::vector<uint64_t>>& hit_lines);

// The same in two steps, for a file whose bytes are read already: its LF text and tag, or
// nothing when the bytes look binary or hold a lone carriage return; then the record, which
// moves the snapshot's text into the store (its tag stays).
struct GrepSnapshot {
  std::string text;
  std::string tag;
};
std::optional<GrepSnapshot> grep_snapshot(std::string bytes);
void record_grep_snapshot(const std::optional<HashlineContext>& context, const std::filesystem::path& path,
                          GrepSnapshot& snapshot, const std::optional<std::vector<uint64_t>>& hit_lines);

// Sets result["tags"] to the map (display path -> tag) unless the map is empty.
Json attach_tags(Json result, const std::map<std::string, std::string>& tags);

}  // namespace kivo::tools::hashline
