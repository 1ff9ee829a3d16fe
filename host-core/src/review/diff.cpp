/*
 * Turns the before and after texts of a change into line counts and hunks ready for JSON.
 * summarize_change settles what each side holds, a file that did not exist counting as empty text,
 * and summarize_texts then splits both into lines, aligns them and groups the result into hunks.
 * Input over a limit, or binary, yields a summary with just a flag set: zero counts, no hunks and
 * no exception. Split lines are views into the caller's text, which must outlive them, while ops
 * hold their own copies.
 */
#include "review/diff.hpp"

#include <fmt/format.h>

#include "file_access.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/lines.hpp"
#include "support/unicode.hpp"

namespace kivo::review {
namespace {

namespace fs = std::filesystem;

// The before copy read whole when it is a regular file (a link is not followed) within the
// size limit; nothing otherwise.
std::optional<std::string> read_side(const fs::path& path) {
  auto file = file_access::open_regular(path);
  if (!file || static_cast<uint64_t>(file->st.st_size) > kDiffSideBytes) return std::nullopt;
  try {
    std::string bytes = files::read_fd(file->fd.get());
    // The size came from the open; a file that grew since then is caught here by the bytes really
    // read.
    if (bytes.size() > kDiffSideBytes) return std::nullopt;
    return bytes;
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string_view kind_name(DiffOp::Kind k) {
  switch (k) {
    case DiffOp::Kind::Context: return "context";
    case DiffOp::Kind::Add: return "add";
    case DiffOp::Kind::Del: return "del";
  }
  return "context";
}

}  // namespace

std::vector<std::string_view> diff_lines(std::string_view text) {
  std::vector<std::string_view> out = lines::split_lines(text);
  // Without this, out.size() - 1 below would wrap around for an empty list.
  if (out.empty()) return out;
  // Every line but an unterminated last one ended at a LF: a CR before it goes.
  const size_t ended = text.ends_with('\n') ? out.size() : out.size() - 1;
  // "a\r\nb\r" gives "a" and "b\r": no LF follows the last CR, so it is content.
  for (size_t i = 0; i < ended; ++i) {
    if (out[i].ends_with('\r')) out[i].remove_suffix(1);
  }
  return out;
}

std::optional<std::vector<DiffOp>> diff_ops(const std::vector<std::string_view>& a,
                                            const std::vector<std::string_view>& b) {
  const size_t n = a.size();
  const size_t m = b.size();
  // Sides within the line limit can still be refused: 4000 lines against 499 need 4001 x 500 =
  // 2000500 cells.
  if (static_cast<uint64_t>(n + 1) * static_cast<uint64_t>(m + 1) > kDiffCells) return std::nullopt;
  const size_t w = m + 1;
  // L[i * w + j] is the length of the longest common subsequence of a from i and b from j. The
  // extra last row and column stay 0 as the base case, so filling runs backwards and the walk
  // below can go forwards.
  std::vector<uint32_t> L((n + 1) * w, 0);
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      L[i * w + j] = a[i] == b[j] ? L[(i + 1) * w + j + 1] + 1 : std::max(L[(i + 1) * w + j], L[i * w + j + 1]);
    }
  }
  std::vector<DiffOp> ops;
  ops.reserve(n + m);
  size_t i = 0, j = 0;
  // A tie deletes first, so replacing "x" by "y" gives Del x, then Add y. The bounds tests come
  // before the table lookups, which would run past the table at i == n.
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      ops.push_back({DiffOp::Kind::Context, std::string(a[i])});
      ++i;
      ++j;
    } else if (j == m || (i < n && L[(i + 1) * w + j] >= L[i * w + j + 1])) {
      ops.push_back({DiffOp::Kind::Del, std::string(a[i])});
      ++i;
    } else {
      ops.push_back({DiffOp::Kind::Add, std::string(b[j])});
      ++j;
    }
  }
  return ops;
}

std::vector<DiffHunk> make_hunks(const std::vector<DiffOp>& ops) {
  std::vector<std::pair<size_t, size_t>> ranges;
  for (size_t p = 0; p < ops.size(); ++p) {
    if (ops[p].kind == DiffOp::Kind::Context) continue;
    const size_t s = p >= 3 ? p - 3 : 0;
    const size_t e = std::min(ops.size(), p + 4);
    // Ranges are half-open, and touching ones merge: changes at ops 5 and 12 give [2,9) and
    // [9,16), so one hunk; at 5 and 13 they stay apart.
    if (!ranges.empty() && ranges.back().second >= s) {
      ranges.back().second = std::max(ranges.back().second, e);
    } else {
      ranges.emplace_back(s, e);
    }
  }
  std::vector<DiffHunk> out;
  out.reserve(ranges.size());
  // Running counts of old-side and new-side lines before the current position.
  size_t pos = 0, old_before = 0, new_before = 0;
  for (const auto& [s, e] : ranges) {
    // pos stops at the hunk's start, so its own ops are counted on the way to the next range.
    for (; pos < s; ++pos) {
      old_before += ops[pos].kind != DiffOp::Kind::Add;
      new_before += ops[pos].kind != DiffOp::Kind::Del;
    }
    size_t old_count = 0, new_count = 0;
    DiffHunk h;
    h.lines.assign(ops.begin() + static_cast<std::ptrdiff_t>(s), ops.begin() + static_cast<std::ptrdiff_t>(e));
    for (const auto& op : h.lines) {
      old_count += op.kind != DiffOp::Kind::Add;
      new_count += op.kind != DiffOp::Kind::Del;
    }
    // Starts are 1-based even for an empty side: two lines added to an empty text give "@@ -1,0
    // +1,2 @@".
    h.header = fmt::format("@@ -{},{} +{},{} @@", old_before + 1, old_count, new_before + 1, new_count);
    out.push_back(std::move(h));
  }
  return out;
}

DiffSummary summarize_texts(std::string_view before, std::string_view after) {
  DiffSummary out;
  // NUL is valid UTF-8, so it needs its own test.
  if (before.find('\0') != std::string_view::npos || after.find('\0') != std::string_view::npos ||
      !unicode::is_valid_utf8(before) || !unicode::is_valid_utf8(after)) {
    out.binary = true;
    return out;
  }
  const auto old_lines = diff_lines(before);
  const auto new_lines = diff_lines(after);
  if (old_lines.size() > kDiffSideLines || new_lines.size() > kDiffSideLines) {
    out.truncated = true;
    return out;
  }
  auto ops = diff_ops(old_lines, new_lines);
  if (!ops) {
    out.truncated = true;
    return out;
  }
  for (const auto& op : *ops) {
    out.additions += op.kind == DiffOp::Kind::Add;
    out.deletions += op.kind == DiffOp::Kind::Del;
  }
  out.hunks = make_hunks(*ops);
  return out;
}

DiffSummary summarize_change(bool before_exists, bool before_copied, const fs::path& before_copy, bool after_exists,
                             const std::optional<std::string>& after_text) {
  DiffSummary truncated;
  truncated.truncated = true;
  std::string before, after;
  if (before_exists) {
    // Treating an uncopied file as empty would show its whole new content as added.
    if (!before_copied) return truncated;
    auto side = read_side(before_copy);
    if (!side) return truncated;
    before = std::move(*side);
  }
  if (after_exists) {
    if (!after_text) return truncated;
    after = *after_text;
  }
  return summarize_texts(before, after);
}

Json hunks_json(const std::vector<DiffHunk>& hunks) {
  Json out = Json::array();
  for (const auto& h : hunks) {
    Json lines = Json::array();
    for (const auto& l : h.lines) lines.push_back(Json{{"type", kind_name(l.kind)}, {"text", l.text}});
    out.push_back(Json{{"header", h.header}, {"lines", std::move(lines)}});
  }
  return out;
}

}  // namespace kivo::review
