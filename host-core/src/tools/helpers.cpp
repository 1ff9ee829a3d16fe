/*
 * Guards, path display and output cutting for tools. The largest part cuts an oversized text: the
 * full text is first written to a spill file, then whole lines are taken from the chosen end until
 * a limit is met, and a notice tells the reader what was kept. A failed spill changes only the
 * wording of that notice, never the cut. The one piece of shared state is the atomic counter that
 * goes into spill file names.
 */
#include "tools/helpers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "support/error.hpp"
#include "support/files.hpp"
#include "support/logging.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"

namespace kivo::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHelpersLog = "kivo_desktop_host_core::tools";

// Keeps names distinct when two spills with the same prefix fall in the same millisecond; atomic,
// so concurrent callers draw different numbers.
std::atomic<uint64_t> g_spill_seq{0};

// Lines as "\n" counts them, plus an unterminated last one.
size_t line_count(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  // "a\nb" counts 2, "a\n" counts 1 and an empty text 0, matching the number of pieces
  // split_output_lines returns.
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

// At "\n", one "\r" before each "\n" removed, no empty piece after a final "\n".
std::vector<std::string_view> split_output_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      // An unterminated last piece keeps a trailing "\r", since no "\n" follows it.
      out.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

// Writes the whole text to a new spill file; the path, or none (a failed write is logged).
std::optional<fs::path> spill(std::string_view text, const std::optional<fs::path>& scratch_dir,
                              std::string_view prefix) {
  if (!scratch_dir) return std::nullopt;
  const fs::path folder = *scratch_dir / "tool-output";
  if (files::create_private_dirs(folder)) return std::nullopt;
  const int64_t now = time::now_ms();
  const uint64_t seq = g_spill_seq.fetch_add(1);
  const fs::path file = folder / fmt::format("{}-{}-{}.log", prefix, now < 0 ? 0 : now, seq);
  // The scratch folder is the agent's own playground: never follow a link planted there.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    // errno is saved straight after each step because close may overwrite it, and the first error
    // wins. A close error counts too, as a write failure can surface only there; either way no
    // path is returned, so the notice never points to an incomplete file.
    if (!files::write_all(fd, text)) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
  }
  if (err != 0) {
    log::warn(kHelpersLog, "tool output spill failed",
              {{"path", workspace::path_text(file)}, {"error", std::error_code(err, std::generic_category()).message()}});
    return std::nullopt;
  }
  return file;
}

}  // namespace

std::expected<fs::path, ToolError> require_workspace(const std::optional<fs::path>& workspace_root) {
  if (!workspace_root) return std::unexpected(ToolError("WORKSPACE_REQUIRED", "No workspace is open"));
  return *workspace_root;
}

std::string display_tool_path(workspace::PathPlace place, const fs::path& workspace_root, const fs::path& path) {
  if (place != workspace::PathPlace::Workspace) return workspace::path_text(path);
  std::error_code ec;
  // The root may be reached through a symlink while path is already resolved, so the resolved root
  // is tried first. If it can't be resolved, ec is set and the root is compared as given.
  const fs::path canonical = fs::canonical(workspace_root, ec);
  if (!ec) {
    if (auto rest = workspace::relative_within(canonical, path)) return unicode::to_valid_utf8(*rest);
  }
  if (auto rest = workspace::relative_within(workspace_root, path)) return unicode::to_valid_utf8(*rest);
  return workspace::path_text(path);
}

std::pair<std::string, bool> clip_chars(std::string text, size_t limit) {
  // prefix_chars counts characters but the cut is in bytes: a limit of 2 on "héé" gives 3, as "é"
  // takes two bytes.
  const size_t cut = unicode::prefix_chars(text, limit).size();
  if (cut == text.size()) return {std::move(text), false};
  text.resize(cut);
  return {std::move(text), true};
}

bool path_has_nul(const fs::path& path) {
  return unicode::to_valid_utf8(path.native()).find('\0') != std::string::npos;
}

TruncatedText truncate_with_spill(std::string_view text, const TruncateLimits& limits,
                                  const std::optional<fs::path>& scratch_dir, std::string_view prefix) {
  if (text.size() <= limits.max_bytes && line_count(text) <= limits.max_lines) {
    return TruncatedText{std::string(text), false};
  }
  const auto spilled = spill(text, scratch_dir, prefix);

  const std::vector<std::string_view> lines = split_output_lines(text);
  const size_t total = lines.size();
  const size_t candidates = std::min(limits.max_lines, total);
  const size_t first = limits.keep_tail ? total - candidates : 0;

  // The longest run at the chosen end that fits the byte budget.
  size_t kept = 0;
  size_t size = 0;
  for (size_t i = 0; i < candidates; ++i) {
    // The tail is walked backwards from the last line, so the lines nearest the chosen end get the
    // budget first.
    const std::string_view line = limits.keep_tail ? lines[first + candidates - 1 - i] : lines[first + i];
    // Every line after the first also pays for the "\n" that joins it: "abc" and "def" need 7
    // bytes, not 6.
    const size_t add = line.size() + (i > 0 ? 1 : 0);
    // Stopping here, rather than skipping to a shorter line, keeps the result one unbroken run.
    if (size + add > limits.max_bytes) break;
    size += add;
    ++kept;
  }

  std::string body;
  std::optional<std::pair<size_t, size_t>> single;  // (kept bytes, whole line bytes)
  // The line at the chosen end alone exceeds the budget, so part of it is kept. A max_lines of 0
  // leaves no candidates and goes to the other branch with an empty body.
  if (candidates > 0 && kept == 0) {
    const std::string_view line = limits.keep_tail ? lines[total - 1] : lines[0];
    std::string_view part;
    if (limits.keep_tail) {
      // The cut moves forward to a character boundary, so the part can only shrink. For a 10-byte
      // line and a limit of 4 it starts at 6; if byte 6 is inside a character and 7 starts one, 3
      // bytes remain.
      size_t cut = line.size() > limits.max_bytes ? line.size() - limits.max_bytes : 0;
      while (cut < line.size() && !unicode::is_char_boundary(line, cut)) ++cut;
      part = line.substr(cut);
    } else {
      part = line.substr(0, unicode::utf8_floor_boundary(line, std::min(limits.max_bytes, line.size())));
    }
    body = std::string(part);
    single = {part.size(), line.size()};
  } else {
    // The kept lines are the last of the candidates: with first 6, candidates 4 and kept 2, begin
    // is 8. The loop then restores reading order.
    const size_t begin = limits.keep_tail ? first + candidates - kept : 0;
    for (size_t i = 0; i < kept; ++i) {
      if (i > 0) body += '\n';
      body += lines[begin + i];
    }
  }

  const std::string note = spilled ? " Full output saved to " + workspace::path_text(*spilled) +
                                         " \u2014 Grep it, or Read it with offset/limit."
                                   : std::string(" Narrow the request to see more.");
  // Whole kilobytes, rounded down: a limit of 1536 bytes is shown as 1KB.
  const size_t kb = limits.max_bytes / 1024;
  const std::string notice =
      single ? fmt::format("[truncated: no complete line fits the {}KB limit; kept {} bytes of a single {}-byte line.{}]",
                           kb, single->first, single->second, note)
             : fmt::format("[truncated: kept the {} {} of {} lines; limit {} lines / {}KB.{}]",
                           limits.keep_tail ? "last" : "first", kept, total, limits.max_lines, kb, note);
  TruncatedText out;
  out.truncated = true;
  // The notice and the blank line are added on top of max_bytes and max_lines, so the returned
  // text can be longer than either limit.
  out.text = limits.keep_tail ? notice + "\n\n" + body : body + "\n\n" + notice;
  return out;
}

}  // namespace kivo::tools
