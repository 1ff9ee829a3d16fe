/*
 * Appends revision records to a session's revisions file and finds the newest readable one for a
 * root and index. A lookup makes two passes over one open file: a forward scan filters the lines
 * cheaply and keeps the offset and kind of each hit, then the hits are sought and parsed from last
 * to first. A hit may still fail to parse, and the search then falls back to an older one.
 */
#include "transcripts/revisions.hpp"

#include <charconv>
#include <vector>

#include "support/error.hpp"
#include "support/unicode.hpp"
#include "transcripts/io.hpp"
#include "transcripts/paths.hpp"
#include "transcripts/reader.hpp"
#include "transcripts/writer.hpp"

namespace kivo::transcripts {
namespace {

namespace fs = std::filesystem;

bool revision_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text a raw JSON string stands for; nullopt when its escapes do not read.
std::optional<std::string> unescaped(std::string_view raw) {
  // Without a backslash the raw bytes already are the text. Otherwise they are put back in quotes
  // and the strict parser decodes the escapes.
  if (raw.find('\\') == std::string_view::npos) return std::string(raw);
  std::string quoted = "\"";
  quoted += raw;
  quoted += '"';
  auto v = json::parse_strict(quoted);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Whether a line may be the wanted revision, judged from its top-level "type", "rootUserId"
// and "revisionIndex" alone; nullopt when it is not a candidate.
std::optional<LineKind> candidate_kind(std::string_view line, std::string_view root, int64_t index) {
  if (line.size() < 2 || line[0] != '{') return std::nullopt;
  std::optional<LineKind> kind;
  std::optional<std::string_view> root_raw;
  std::optional<int64_t> index_seen;
  // The opening brace is already counted, so depth 1 means directly inside the line's object. Keys
  // of nested messages sit at depth 2 or more and are not compared.
  size_t depth = 1;
  size_t i = 1;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '{' || c == '[') {
      ++depth;
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      if (depth == 1) return std::nullopt;
      --depth;
      ++i;
      continue;
    }
    if (c != '"') {
      ++i;
      continue;
    }
    auto s = scan_json_string(line, i);
    if (!s) return std::nullopt;
    i = s->second;
    if (depth != 1) continue;
    size_t k = i;
    while (k < line.size() && revision_is_space(line[k])) ++k;
    // A string at depth 1 is a key only when a colon follows. In {"a":"type"} the value "type" is
    // followed by a brace, so it is passed over.
    if (k >= line.size() || line[k] != ':') continue;
    ++k;
    while (k < line.size() && revision_is_space(line[k])) ++k;
    const std::string_view key = s->first;
    if (key == "type") {
      if (k >= line.size() || line[k] != '"') return std::nullopt;
      auto v = scan_json_string(line, k);
      if (!v) return std::nullopt;
      if (v->first == "revision") {
        kind = LineKind::revision;
      } else if (v->first == "revision_live") {
        kind = LineKind::revision_live;
      } else {
        return std::nullopt;
      }
      i = v->second;
    } else if (key == "rootUserId") {
      if (k >= line.size() || line[k] != '"') return std::nullopt;
      auto v = scan_json_string(line, k);
      if (!v || !unicode::is_valid_utf8(v->first)) return std::nullopt;
      root_raw = v->first;
      i = v->second;
    } else if (key == "revisionIndex") {
      // Digits and minus signs are gathered first and must then convert as a whole: 1-2 stops
      // after the 1, and a quoted number or a value beyond 64 bits fails too, so the line is no
      // candidate.
      size_t end = k;
      while (end < line.size() && ((line[end] >= '0' && line[end] <= '9') || line[end] == '-')) ++end;
      int64_t value = 0;
      auto [p, ec] = std::from_chars(line.data() + k, line.data() + end, value);
      if (ec != std::errc() || p != line.data() + end) return std::nullopt;
      index_seen = value;
      i = end;
    } else {
      i = k;
    }
    // Decided as soon as the third member is in; whatever follows it on the line is not scanned.
    if (kind && root_raw && index_seen) {
      if (*index_seen != index) return std::nullopt;
      // Compared as the text it stands for, so an id that needed escapes is still found.
      if (*root_raw == root) return kind;
      auto text = unescaped(*root_raw);
      return text && *text == root ? kind : std::nullopt;
    }
  }
  return std::nullopt;
}

void append_revision_line(const fs::path& path, const std::string& line) {
  // The revisions file has no header line, so a new file starts with the record itself.
  with_context("append revisions " + path.string(), [&] { append_line(path, std::nullopt, line); });
}

}  // namespace

void append_revision(const fs::path& data_dir, std::string_view session_id, const RevisionRecord& record) {
  const fs::path path = path_for(data_dir, session_id, kRevisionsSuffix);
  append_revision_line(path, tagged(record));
}

void append_live_revision(const fs::path& data_dir, std::string_view session_id, const LiveRevisionRecord& record) {
  const fs::path path = path_for(data_dir, session_id, kRevisionsSuffix);
  append_revision_line(path, tagged(record));
}

std::optional<StoredRevision> read_revision(const fs::path& data_dir, std::string_view session_id,
                                            std::string_view root_user_id, int64_t revision_index) {
  const fs::path path = path_for(data_dir, session_id, kRevisionsSuffix);
  const std::string ctx = "read " + path.string();
  return with_context(ctx, [&]() -> std::optional<StoredRevision> {
    auto fd = io::open_read(path);
    if (!fd) return std::nullopt;
    io::LineReader reader(fd->get());

    struct Candidate {
      uint64_t offset;
      LineKind kind;
    };
    std::vector<Candidate> candidates;
    std::string line;
    uint64_t offset = 0;
    for (;;) {
      io::release_if_large(line);
      // A last line without its line feed may be a cut-off append, so the scan stops before it.
      if (!reader.read_line(line) || line.back() != '\n') break;
      if (auto kind = candidate_kind(io::trim_line(line), root_user_id, revision_index)) {
        candidates.push_back({offset, *kind});
      }
      // Counts the raw line with its line feed, not the trimmed text: after lines of 40 and 60
      // bytes the next one starts at 100.
      offset += line.size();
    }

    // Later lines are newer, so walking backwards lets the first one that reads win.
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
      io::release_if_large(line);
      reader.seek(it->offset);
      if (!reader.read_line(line)) continue;
      const std::string_view text = io::trim_line(line);
      if (it->kind == LineKind::revision_live) {
        if (auto r = read_live_revision_record(text)) return StoredRevision(std::move(*r));
      } else {
        if (auto r = read_revision_record(text)) return StoredRevision(std::move(*r));
      }
    }
    return std::nullopt;
  });
}

}  // namespace kivo::transcripts
