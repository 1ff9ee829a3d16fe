/*
 * Reads a transcript from its first line to its last and sorts the records into messages and
 * compactions. Each line is first sniffed for its kind by a light character walk, and only then
 * does parse_line_into hand it to the matching record reader, logging and dropping it if that
 * fails. The layout code shares both steps, so a window read and a full read judge a line alike.
 * Session listing works from file names and opens no transcript.
 */
#include "transcripts/reader.hpp"

#include <algorithm>

#include "support/error.hpp"
#include "support/logging.hpp"
#include "support/unicode.hpp"
#include "transcripts/io.hpp"
#include "transcripts/paths.hpp"

namespace kivo::transcripts {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReaderLog = "kivo_desktop_host_core::transcripts";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::optional<LineKind> kind_named(std::string_view raw) {
  if (raw == "message") return LineKind::message;
  if (raw == "compaction") return LineKind::compaction;
  if (raw == "session") return LineKind::session;
  if (raw == "revision") return LineKind::revision;
  if (raw == "revision_live") return LineKind::revision_live;
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::string_view, size_t>> scan_json_string(std::string_view line, size_t open_quote) {
  size_t i = open_quote + 1;
  while (i < line.size()) {
    if (line[i] == '\\') {
      // Skips the escaped character too, so in "a\"b" the inner quote does not end the string; a
      // backslash at the very end moves i past the line and gives nullopt.
      i += 2;
      continue;
    }
    if (line[i] == '"') return std::pair{line.substr(open_quote + 1, i - open_quote - 1), i + 1};
    ++i;
  }
  return std::nullopt;
}

// Strings are skipped whole, so brackets inside them do not change the depth. In
// {"blocks":[{"type":"text"}],"type":"message"} the inner key sits at depth 3 and is passed over,
// and the outer one gives message. Lines built by tagged() carry "type" first, so for them the
// walk ends at the first key.
std::optional<LineKind> sniff_line_kind(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && is_space(line[i])) ++i;
  if (i >= line.size() || line[i] != '{' || i + 1 >= line.size()) return std::nullopt;
  ++i;
  size_t depth = 1;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '"') {
      auto s = scan_json_string(line, i);
      if (!s) return std::nullopt;
      i = s->second;
      if (depth != 1 || s->first != "type") continue;
      size_t k = i;
      while (k < line.size() && is_space(line[k])) ++k;
      if (k >= line.size() || line[k] != ':') continue;  // "type" as a value, not a key
      ++k;
      while (k < line.size() && is_space(line[k])) ++k;
      // The first top-level "type" key decides: if its value is not a string the line has no kind,
      // and no later key is tried.
      if (k >= line.size() || line[k] != '"') return std::nullopt;
      auto value = scan_json_string(line, k);
      if (!value) return std::nullopt;
      return kind_named(value->first);
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 1) return std::nullopt;
      --depth;
    }
    ++i;
  }
  return std::nullopt;
}

namespace detail {

// Lines of the other kinds fall through without a warning, as they are no part of the result.
void parse_line_into(TranscriptRead& out, LineKind kind, std::string_view trimmed, const fs::path& path) {
  if (kind == LineKind::message) {
    auto r = read_message_record(trimmed);
    if (r) {
      out.messages.push_back(std::move(*r));
    } else {
      log::warn(kReaderLog, "skipping invalid message line", {{"path", path.string()}, {"error", r.error()}});
    }
  } else if (kind == LineKind::compaction) {
    auto r = read_compaction_record(trimmed);
    if (r) {
      out.compactions.push_back(std::move(*r));
    } else {
      log::warn(kReaderLog, "skipping invalid compaction line", {{"path", path.string()}, {"error", r.error()}});
    }
  }
}

}  // namespace detail

TranscriptRead read_transcript_window(const fs::path& data_dir, std::string_view session_id) {
  const fs::path path = path_for(data_dir, session_id, kTranscriptSuffix);
  TranscriptRead out;
  const std::string ctx = "read " + path.string();
  auto fd = with_context(ctx, [&] { return io::open_read(path); });
  if (!fd) return out;
  io::LineReader reader(fd->get());
  std::string line;
  while (reader.read_line(line)) {
    const auto kind = sniff_line_kind(io::trim_line_end(line));
    // A blank line lands here as well, since it has no object to look into.
    if (!kind) {
      log::warn(kReaderLog, "skipping unparseable transcript line", {{"path", path.string()}});
    } else {
      detail::parse_line_into(out, *kind, io::trim_line(line), path);
    }
    io::release_if_large(line);
  }
  return out;
}

std::vector<MessageRecord> read_transcript(const fs::path& data_dir, std::string_view session_id) {
  return read_transcript_window(data_dir, session_id).messages;
}

std::vector<CompactionRecord> read_compactions(const fs::path& data_dir, std::string_view session_id) {
  return read_transcript_window(data_dir, session_id).compactions;
}

std::vector<std::string> list_transcript_sessions(const fs::path& data_dir) {
  const fs::path dir = sessions_dir(data_dir);
  auto names = with_context("read " + dir.string(), [&] { return io::list_names(dir); });
  std::vector<std::string> out;
  if (!names) return out;
  for (auto& name : *names) {
    if (!unicode::is_valid_utf8(name) || !name.ends_with(kTranscriptSuffix)) continue;
    std::string_view stem(name.data(), name.size() - kTranscriptSuffix.size());
    // Leaves out names such as "s1.revisions.jsonl", which also end in the transcript suffix.
    if (stem.ends_with(".revisions") || !is_valid_session_id(stem)) continue;
    out.emplace_back(stem);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kivo::transcripts
