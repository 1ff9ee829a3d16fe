#pragma once
// The line diff a finished Write or Edit shows for review: both sides read within size limits,
// a longest-common-subsequence table under a cell cap, and hunks with three lines of context.
// For display only: rollback restores the before copy, never the diff.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace kivo::review {

inline constexpr uint64_t kDiffSideBytes = 524288;
inline constexpr size_t kDiffSideLines = 4000;
inline constexpr uint64_t kDiffCells = 2000000;

struct DiffOp {
  enum class Kind { Context, Add, Del };
  Kind kind = Kind::Context;
  std::string text;  // without its line ending
  bool operator==(const DiffOp&) const = default;
};

struct DiffHunk {
  std::string header;  // "@@ -old start,old count +new start,new count @@"
  std::vector<DiffOp> lines;
};

struct DiffSummary {
  uint64_t additions = 0;
  uint64_t deletions = 0;
  std::vector<DiffHunk> hunks;
  bool binary = false;
  bool truncated = false;
};

// The lines of a side: split at LF, a CR right before it dropped, no extra empty line after a
// final break.
std::vector<std::string_view> diff_lines(std::string_view text);

// The ops turning `old_lines` into `new_lines`; nothing when (n + 1) x (m + 1) is above the cap.
std::optional<std::vector<DiffOp>> diff_ops(const std::vector<std::string_view>& old_lines,
                                            const std::vector<std::string_view>& new_lines);
std::vector<DiffHunk> make_hunks(const std::vector<DiffOp>& ops);

// The diff of two texts as they were read (binary and line-limit checks included).
DiffSummary summarize_texts(std::string_view before, std::string_view after);

// The diff of a change: the before copy (when the file existed before; `before_copied` false
// means it was too large or could not be copied; read without following a link) against the
// file's content after it (when it exists after; nullopt when it was too large to read for the
// diff). The caller reads the after side, from the same descriptor it hashes.
DiffSummary summarize_change(bool before_exists, bool before_copied, const std::filesystem::path& before_copy,
                             bool after_exists, const std::optional<std::string>& after);

Json hunks_json(const std::vector<DiffHunk>& hunks);

}  // namespace kivo::review
