#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "file_access.hpp"
#include "support/unicode.hpp"
#include "tools/catalog.hpp"
#include "tools/hashline/recording.hpp"
#include "tools/helpers.hpp"
#include "tools/search/candidates.hpp"
#include "tools/search/grep.hpp"
#include "tools/search/regex.hpp"
#include "tools/search/rg_runner.hpp"
#include "tools/search/search_tools.hpp"
#include "tools/sensitive_paths.hpp"

namespace kivo::tools {
namespace {

namespace fs = std::filesystem;
using search::GrepHits;
using search::GrepMode;
using search::GrepRequest;

constexpr size_t kReadBuffer = 65536;
constexpr size_t kRawLineCap = 65536;
constexpr size_t kSniffBytes = 4096;

std::unexpected<ToolError> fail(std::string message) {
  return std::unexpected(ToolError("INVALID_ARGUMENT", std::move(message)));
}

std::unexpected<ToolError> aborted() { return std::unexpected(ToolError("TOOL_ABORTED", "tool aborted")); }

bool sniff_binary(std::string_view head) {
  const std::string_view s = head.substr(0, kSniffBytes);
  if (s.find('\0') != std::string_view::npos) return true;
  size_t odd = 0;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 9 || (c >= 14 && c <= 31)) ++odd;
  }
  return odd * 10 > s.size() * 3;
}

// Whether a search of many lines at once (multiline, CR and LF both line breaks) finds every
// line the per-line search would: not for patterns that anchor on the whole subject, switch
// multiline off or change what a line break is.
bool prefilter_safe(std::string_view pattern) {
  for (size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      const char c = pattern[i + 1];
      if (c == 'A' || c == 'z' || c == 'Z' || c == 'G') return false;
      ++i;
    } else if (pattern[i] == '(' && pattern[i + 1] == '*') {
      return false;
    } else if (pattern[i] == '(' && pattern[i + 1] == '?') {
      for (size_t j = i + 2; j < pattern.size() && (std::isalpha(static_cast<unsigned char>(pattern[j])) ||
                                                     pattern[j] == '-' || pattern[j] == '^');
           ++j) {
        if (pattern[j] == 'm') return false;
      }
    }
  }
  return true;
}

// Reads a file one line at a time: at most kRawLineCap bytes of a line are kept, one
// trailing "\r" dropped, the text decoded lossily and cut to the row cut. With a prefilter,
// runs of lines in the buffer where it finds nothing are skipped without a per-line match.
class LineReader {
 public:
  LineReader(int fd, const search::Regex* prefilter) : fd_(fd), prefilter_(prefilter) { buf_.resize(kReadBuffer); }

  // The first fill: false when it failed or gave nothing.
  bool fill_first() { return refill(); }
  std::string_view head() const { return std::string_view(buf_.data() + pos_, len_ - pos_); }
  uint64_t line_number() const { return line_no_; }

  // The next line (valid until the next call); false at the end (or a read error).
  bool next(std::string_view& text, bool& cut) {
    if (prefilter_) skip_quiet_lines();
    if (eof_ && pos_ >= len_) return false;
    line_.clear();
    bool raw_cut = false;
    bool any = false;
    bool in_place = false;
    std::string_view view;
    for (;;) {
      if (pos_ >= len_) {
        if (eof_ || !refill()) {
          if (!any) return false;
          break;
        }
      }
      const char* start = buf_.data() + pos_;
      const auto* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      const size_t n = nl ? static_cast<size_t>(nl - start) : len_ - pos_;
      if (!any && nl && n <= kRawLineCap) {
        // The whole line is in the buffer: no copy.
        view = std::string_view(start, n);
        in_place = true;
        pos_ += n + 1;
        any = true;
        break;
      }
      any = true;
      const size_t room = kRawLineCap - std::min(kRawLineCap, line_.size());
      if (n > room) raw_cut = true;
      line_.append(start, std::min(n, room));
      pos_ += n;
      if (nl) {
        ++pos_;
        break;
      }
    }
    if (!in_place) view = line_;
    ++line_no_;
    if (!view.empty() && view.back() == '\r' && !raw_cut) view.remove_suffix(1);
    if (!unicode::is_valid_utf8(view)) {
      decoded_ = unicode::to_valid_utf8(view);
      view = decoded_;
    }
    const std::string_view clipped = unicode::prefix_chars(view, static_cast<size_t>(kRowCutChars));
    cut = raw_cut || clipped.size() < view.size();
    text = clipped;
    return true;
  }

 private:
  // At a line start: skips the whole lines of the buffer before the first line where the
  // prefilter finds something (all of them when it finds nothing), counting them. Stops
  // before a line longer than the row cut, whose cut text only the per-line search sees.
  void skip_quiet_lines() {
    if (pos_ >= len_) return;
    const char* base = buf_.data() + pos_;
    const auto* last = static_cast<const char*>(memrchr(base, '\n', len_ - pos_));
    if (!last) return;
    const std::string_view region(base, static_cast<size_t>(last - base) + 1);
    // Checked once a buffer fill: the rest of a valid region stays valid.
    if (checked_fill_ != fills_) {
      checked_fill_ = fills_;
      fill_valid_ = unicode::is_valid_utf8(region);
    }
    if (!fill_valid_) return;
    size_t found = 0;
    const auto m = prefilter_->find(region, 0, &found);
    if (m == search::Regex::Match::limit) return;
    const size_t stop = m == search::Regex::Match::yes ? found : region.size();
    size_t line_start = 0;
    while (line_start < stop) {
      const auto* nl = static_cast<const char*>(std::memchr(base + line_start, '\n', region.size() - line_start));
      const size_t end = static_cast<size_t>(nl - base);  // region ends with "\n"
      if (end - line_start > static_cast<size_t>(kRowCutChars) || end >= stop) break;
      ++line_no_;
      line_start = end + 1;
    }
    pos_ += line_start;
  }

  bool refill() {
    pos_ = 0;
    len_ = 0;
    for (;;) {
      const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        return false;
      }
      len_ = static_cast<size_t>(n);
      ++fills_;
      return true;
    }
  }

  int fd_;
  const search::Regex* prefilter_;
  std::string buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
  uint64_t line_no_ = 0;
  uint64_t fills_ = 0;
  uint64_t checked_fill_ = UINT64_MAX;
  bool fill_valid_ = false;
  std::string line_;
  std::string decoded_;
};

// The search without rg: the candidate files, newest first, line by line.
std::expected<GrepHits, ToolError> grep_in_process(const GrepRequest& req, const search::SearchRoot& root,
                                                   const search::Regex& regex, const search::Regex* prefilter) {
  auto candidates = search::candidate_files(root, req.include, search::kGrepCandidateCap, req.cancel);
  if (candidates.cancelled) return aborted();
  GrepHits hits;
  hits.truncated = candidates.truncated;
  const search::DisplayPaths display(req.place, req.workspace_root);
  size_t budget = 0;
  std::string_view text;
  for (const fs::path& file : candidates.files) {
    if (req.cancel.cancelled()) return aborted();
    // The file as listed: one that became a link, a pipe or anything else since is skipped.
    auto opened = file_access::open_resolved(file);
    if (!opened) continue;
    LineReader reader(opened->fd.get(), prefilter);
    if (reader.fill_first() && sniff_binary(reader.head())) continue;
    const std::string shown = display(file);
    uint64_t matches = 0;
    bool cut = false;
    bool stop = false;
    while (reader.next(text, cut)) {
      const auto m = regex.find(text, 0);
      if (m == search::Regex::Match::limit) {
        return fail(fmt::format("pattern exceeded the regular-expression match limit in {}; simplify the pattern",
                                shown));
      }
      if (m == search::Regex::Match::no) continue;
      ++matches;
      ++hits.total;
      if (cut) ++hits.cut;
      if (req.mode == GrepMode::content) {
        if (hits.rows.size() >= req.head_limit) {
          hits.truncated = true;
          stop = true;
          break;
        }
        budget += shown.size() + text.size() + search::kGrepRowOverhead;
        if (budget > static_cast<size_t>(kGrepBudgetBytes)) {
          hits.truncated = true;
          stop = true;
          break;
        }
        hits.rows.push_back({reader.line_number(), shown, std::string(text)});
      } else if (req.mode == GrepMode::files_with_matches) {
        break;
      }
    }
    if (stop) break;
    if (matches == 0) continue;
    hits.files.push_back(shown);
    if (req.mode == GrepMode::count) hits.counts.push_back({matches, shown});
    if (req.mode != GrepMode::content && hits.files.size() >= req.head_limit) {
      hits.truncated = true;
      break;
    }
  }
  return hits;
}

// Tags every file of the result, recording the shown lines as seen.
Json mint_grep_tags(const ToolContext& ctx, const fs::path& workspace_root, GrepMode mode, const GrepHits& hits,
                    Json result) {
  std::map<std::string, std::optional<std::vector<uint64_t>>> paths;
  if (mode == GrepMode::content) {
    for (const auto& r : hits.rows) {
      auto& lines = paths[r.path];
      if (!lines) lines.emplace();
      lines->push_back(r.line);
    }
  } else if (mode == GrepMode::files_with_matches) {
    for (const auto& f : hits.files) paths[f];
  } else {
    for (const auto& c : hits.counts) paths[c.path];
  }
  std::map<std::string, std::string> tags;
  for (const auto& [shown, lines] : paths) {
    auto resolved = workspace::resolve_tool_path_with_external(workspace_root, ctx.scratch_dir, fs::path(shown),
                                                               ctx.external_path_allowed);
    if (!resolved || is_sensitive_path(resolved->path)) continue;
    if (auto tag = hashline::record_grep_file(ctx.hashline, resolved->path, shown, lines)) {
      tags.emplace(std::move(tag->first), std::move(tag->second));
    }
  }
  return hashline::attach_tags(std::move(result), tags);
}

}  // namespace

namespace search {

Json grep_output(GrepMode mode, const GrepHits& hits) {
  std::vector<std::string> notices;
  if (hits.truncated) {
    notices.emplace_back(
        "results are truncated (ordered by modification time, newest first); narrow path/include or raise headLimit");
  }
  if (hits.cut > 0) {
    notices.push_back(fmt::format("{} matching line(s) longer than {} characters were cut", hits.cut, kRowCutChars));
  }
  Json out = Json::object();
  if (mode == GrepMode::content) {
    Json rows = Json::array();
    for (const auto& r : hits.rows) rows.push_back({{"line", r.line}, {"path", r.path}, {"text", r.text}});
    out["count"] = hits.rows.size();
    out["files"] = hits.files.size();
    out["matches"] = std::move(rows);
  } else if (mode == GrepMode::files_with_matches) {
    out["files"] = hits.files;
    out["count"] = hits.total;
  } else {
    Json rows = Json::array();
    for (const auto& c : hits.counts) rows.push_back({{"count", c.count}, {"path", c.path}});
    out["counts"] = std::move(rows);
    out["count"] = hits.total;
  }
  out["truncated"] = hits.truncated;
  if (!notices.empty()) out["notice"] = fmt::format("{}", fmt::join(notices, "; "));
  return out;
}

}  // namespace search

ToolOutcome tool_grep(const ToolContext& ctx) {
  auto root = require_workspace(ctx.workspace_root);
  if (!root) return std::unexpected(std::move(root.error()));
  const Json* p = json::member(ctx.args, "pattern");
  if (!p || !p->is_string()) return fail("pattern required");
  GrepRequest req;
  req.pattern = p->get<std::string>();
  req.case_insensitive = json::bool_member(ctx.args, "caseInsensitive") == true;
  auto regex = search::Regex::compile(req.pattern, {.caseless = req.case_insensitive});
  if (!regex) return fail(regex.error());
  auto where = search::search_root(*root, ctx.scratch_dir, ctx.args, ctx.external_path_allowed, true);
  if (!where) return std::unexpected(std::move(where.error()));
  if (const Json* inc = json::member(ctx.args, "include"); inc && inc->is_string()) {
    const std::string_view trimmed = unicode::trim_whitespace(inc->get_ref<const std::string&>());
    if (!trimmed.empty()) {
      auto g = search::build_glob_set(trimmed);
      if (!g) return std::unexpected(std::move(g.error()));
      req.include = std::move(*g);
    }
  }
  if (const Json* m = json::member(ctx.args, "outputMode"); m && m->is_string()) {
    const std::string& mode = m->get_ref<const std::string&>();
    if (mode == "content") {
      req.mode = GrepMode::content;
    } else if (mode == "filesWithMatches" || mode == "files_with_matches" || mode == "files-with-matches") {
      req.mode = GrepMode::files_with_matches;
    } else if (mode == "count") {
      req.mode = GrepMode::count;
    } else {
      return fail("unknown outputMode: " + mode + " (content | filesWithMatches | count)");
    }
  }
  req.head_limit = search::limit_arg(ctx.args, "headLimit", kGrepDefaultHeadLimit, search::kGrepMaxHeadLimit);
  req.search_root = where->path;
  req.workspace_root = *root;
  req.search_base = where->base;
  req.place = where->place;
  req.explicit_path = where->explicit_path;
  req.cancel = ctx.cancel;
  req.timeout_ms = ctx.timeout_ms;
  req.hashline = ctx.hashline;

  // A denylisted root (git's object store, say) shows nothing, whichever way it is searched.
  if (is_sensitive_path(req.search_root)) return search::grep_output(req.mode, GrepHits{});
  std::optional<GrepHits> hits = search::try_system_rg(req);
  if (req.cancel.cancelled()) return aborted();
  if (!hits) {
    std::optional<search::Regex> prefilter;
    if (prefilter_safe(req.pattern)) {
      if (auto p = search::Regex::compile(req.pattern, {.caseless = req.case_insensitive, .multiline = true})) {
        prefilter = std::move(*p);
      }
    }
    auto local = grep_in_process(req, *where, *regex, prefilter ? &*prefilter : nullptr);
    if (!local) return std::unexpected(std::move(local.error()));
    hits = std::move(*local);
  }
  Json result = search::grep_output(req.mode, *hits);
  // rg's files are tagged already, from the bytes their hits were checked against.
  if (hits->tags) return hashline::attach_tags(std::move(result), *hits->tags);
  return mint_grep_tags(ctx, *root, req.mode, *hits, std::move(result));
}

}  // namespace kivo::tools
