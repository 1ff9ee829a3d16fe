/*
 * Builds the numbered window that a read shows, and passes file texts, tags and seen line numbers
 * to the session's store. Grep data goes from raw bytes through grep_snapshot, which yields LF
 * text and its tag, to record_grep_snapshot, which turns hit numbers into seen lines and gives the
 * text away. A line that was shown cut is left out of the seen set on both paths.
 */
#include "tools/hashline/recording.hpp"

#include <fmt/format.h>

#include "file_access.hpp"
#include "support/unicode.hpp"
#include "tools/catalog.hpp"
#include "tools/hashline/tag.hpp"

namespace kivo::tools::hashline {

std::string canonical_key(const std::filesystem::path& path) {
  std::string key = unicode::to_valid_utf8(path.native());
  // Replacing byte by byte is sound because in UTF-8 the byte of "\" never occurs inside a longer
  // character.
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  return key;
}

ReadWindow format_read_window(std::string_view display_path, std::string_view text, std::string_view tag,
                              size_t offset, size_t line_cap, size_t char_cap, size_t byte_cap) {
  ReadWindow w;
  w.tag = std::string(tag);
  w.text = section_header(display_path, tag);
  w.text.push_back('\n');
  const auto lines = split_lines(text);
  // The section header and its newline count toward the byte cap.
  size_t size = w.text.size();
  // An offset at or past the end gives the header alone, with more_lines false.
  for (size_t i = offset; i < lines.size(); ++i) {
    if (w.shown >= line_cap) {
      w.more_lines = true;
      break;
    }
    const std::string_view line = lines[i];
    const std::string_view cut = unicode::prefix_chars(line, char_cap);
    const bool clipped = cut.size() < line.size();
    const size_t n = i + 1;
    const std::string row = fmt::format("{}:{}", n, cut);
    // The extra byte is the newline that joins rows; the first row needs none because the header
    // ends with one. After a 17-byte header, "1:abc" brings the size to 22 and "2:de" to 27. A
    // first row that is too large is refused as well, leaving shown at 0.
    const size_t next = size + row.size() + (w.shown > 0 ? 1 : 0);
    if (next > byte_cap) {
      w.byte_cap_hit = true;
      w.more_lines = true;
      break;
    }
    size = next;
    if (w.shown > 0) w.text.push_back('\n');
    w.text.append(row);
    ++w.shown;
    if (clipped) {
      ++w.clipped;
    } else {
      w.seen.insert(static_cast<uint32_t>(n));
    }
  }
  return w;
}

void record_read(const std::optional<HashlineContext>& context, std::string_view key, std::string_view text,
                 std::string_view tag, SeenLines seen) {
  if (!context || !context->store) return;
  context->store->record(context->session_id, key, text, tag, std::move(seen));
}

void record_post_write(const std::optional<HashlineContext>& context, std::string_view key, std::string_view text,
                       std::string_view tag) {
  if (!context || !context->store) return;
  SeenLines seen;
  // A text too large to keep is matched by tag alone and its seen lines are never consulted.
  if (text.size() <= kMaxKeptTextBytes) {
    const auto n = static_cast<uint32_t>(count_lines(text));
    // Numbers arrive in ascending order, so the end hint makes each insert constant time.
    for (uint32_t i = 1; i <= n; ++i) seen.insert(seen.end(), i);
  }
  context->store->record(context->session_id, key, text, tag, std::move(seen));
}

std::optional<GrepSnapshot> grep_snapshot(std::string bytes) {
  if (looks_binary_bytes(bytes)) return std::nullopt;
  // A carriage return inside a line is a line break of the tag's text but not of Grep's
  // lines: the line numbers shown would name other lines of the snapshot. (One that ends the
  // file ends the last line in both.)
  for (size_t cr = bytes.find('\r'); cr != std::string::npos; cr = bytes.find('\r', cr + 1)) {
    // "a\r\nb" and a final "a\r" pass, "a\rb" does not. "a\r\r\n" is refused too, since its first
    // carriage return is followed by another.
    if (cr + 1 < bytes.size() && bytes[cr + 1] != '\n') return std::nullopt;
  }
  NormalizedFile normalized = normalize_owned_file(std::move(bytes));
  // The tag is taken from the normalized text, and before that text is moved into the result.
  std::string tag = tag_of_lf_text(normalized.text);
  return GrepSnapshot{std::move(normalized.text), std::move(tag)};
}

void record_grep_snapshot(const std::optional<HashlineContext>& context, const std::filesystem::path& path,
                          GrepSnapshot& snapshot, const std::optional<std::vector<uint64_t>>& hit_lines) {
  if (!context || !context->store) return;
  SeenLines seen;
  if (hit_lines) {
    const auto lines = split_lines(snapshot.text);
    for (uint64_t n : *hit_lines) {
      // Must run before lines[n - 1] is read: 0 would wrap around to a huge index. The last test
      // protects the cast to 32 bits.
      if (n < 1 || n > lines.size() || n > UINT32_MAX) continue;
      // Grep showed this line cut: the model has not seen it whole.
      if (unicode::char_count(lines[n - 1]) > static_cast<size_t>(kRowCutChars)) continue;
      seen.insert(static_cast<uint32_t>(n));
    }
  }
  context->store->record_owned(context->session_id, canonical_key(path), std::move(snapshot.text), snapshot.tag,
                               std::move(seen));
}

std::optional<std::pair<std::string, std::string>> record_grep_file(
    const std::optional<HashlineContext>& context, const std::filesystem::path& path, std::string_view display_path,
    const std::optional<std::vector<uint64_t>>& hit_lines) {
  auto file = file_access::read_regular_file(path, kMaxFileBytes);
  if (!file) return std::nullopt;
  auto snapshot = grep_snapshot(std::move(file->bytes));
  if (!snapshot) return std::nullopt;
  record_grep_snapshot(context, path, *snapshot, hit_lines);
  return std::pair{std::string(display_path), std::move(snapshot->tag)};
}

Json attach_tags(Json result, const std::map<std::string, std::string>& tags) {
  if (tags.empty()) return result;
  Json obj = Json::object();
  for (const auto& [path, tag] : tags) obj[path] = tag;
  result["tags"] = std::move(obj);
  return result;
}

}  // namespace kivo::tools::hashline
