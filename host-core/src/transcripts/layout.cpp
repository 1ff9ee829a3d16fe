/*
 * Keeps an index of where a transcript's message and compaction lines begin, and reads single
 * lines through it. refresh_layout compares the file's size with the scanned length and lets
 * scan_layout index what was appended; the window read and the two searches then take that layout,
 * seek to its offsets and parse just those lines. Offsets are not checked against the file, so a
 * layout must belong to the same file with no rewrite in between. The two process-wide counters
 * are plain tallies that order nothing, hence the relaxed atomics.
 */
#include "transcripts/layout.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>

#include "support/error.hpp"
#include "transcripts/io.hpp"
#include "transcripts/paths.hpp"

namespace kivo::transcripts {
namespace {

namespace fs = std::filesystem;

std::atomic<uint64_t> g_lines_scanned{0};
std::atomic<uint64_t> g_records_parsed{0};

void seek_to(io::LineReader& reader, uint64_t offset, const fs::path& path) {
  with_context("seek " + path.string(), [&] { reader.seek(offset); });
}

// Opens the transcript for a lookup; a missing file is an error here.
io::UniqueFd open_existing(const fs::path& path) {
  auto fd = io::open_read(path);
  if (!fd) throw os_error(ENOENT);
  return std::move(*fd);
}

}  // namespace

LineCounters line_counters() {
  return {g_lines_scanned.load(std::memory_order_relaxed), g_records_parsed.load(std::memory_order_relaxed)};
}

TranscriptLayout scan_layout(const fs::path& path, TranscriptLayout layout) {
  auto fd = with_context("read " + path.string(), [&] { return io::open_read(path); });
  // A layout passed in for a file that is gone is dropped, since its offsets point at nothing.
  if (!fd) return {};
  io::LineReader reader(fd->get());
  // scanned_len moves past complete lines only, so a resumed scan starts at the first byte of a
  // line.
  uint64_t offset = layout.scanned_len;
  if (offset != 0) seek_to(reader, offset, path);
  std::string line;
  uint64_t scanned = 0;
  while (reader.read_line(line)) {
    // read_line never returns true with an empty line, so back() has a character to look at.
    if (line.back() != '\n') break;  // a torn or still growing last line waits for a later scan
    ++scanned;
    const auto kind = sniff_line_kind(io::trim_line_end(line));
    if (kind == LineKind::message) {
      layout.message_offsets.push_back(offset);
    } else if (kind == LineKind::compaction) {
      layout.compaction_offsets.push_back(offset);
    }
    // Lines of every kind count, line feed included: a 50-byte header puts the first message at
    // 50, and if that takes 120 bytes the next line starts at 170.
    offset += line.size();
    io::release_if_large(line);
  }
  layout.scanned_len = offset;
  g_lines_scanned.fetch_add(scanned, std::memory_order_relaxed);
  return layout;
}

TranscriptLayout refresh_layout(const fs::path& data_dir, std::string_view session_id, TranscriptLayout cached) {
  const fs::path path = path_for(data_dir, session_id, kTranscriptSuffix);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    throw os_error(errno, "stat " + path.string());
  }
  const auto len = static_cast<uint64_t>(st.st_size);
  // With a torn tail the two lengths differ, say 300 against 280, so each refresh scans those 20
  // bytes again until the line feed arrives.
  if (len == cached.scanned_len) return cached;
  if (len < cached.scanned_len) return scan_layout(path, {});
  return scan_layout(path, std::move(cached));
}

TranscriptRead read_transcript_window_with_layout(const fs::path& data_dir, std::string_view session_id,
                                                  const TranscriptLayout& layout, size_t start,
                                                  std::optional<size_t> limit) {
  const fs::path path = path_for(data_dir, session_id, kTranscriptSuffix);
  const size_t n = layout.message_offsets.size();
  const size_t begin = std::min(start, n);
  size_t end = n;
  if (limit) {
    // The sum is capped instead of wrapping. With 10 messages, start 8 and limit 5 give stop 13
    // and end 10, so positions 8 and 9 are read.
    const size_t stop = *limit > std::numeric_limits<size_t>::max() - start ? std::numeric_limits<size_t>::max()
                                                                            : start + *limit;
    end = std::min(n, stop);
  }
  end = std::max(end, begin);

  struct Item {
    uint64_t offset;
    LineKind kind;
  };
  std::vector<Item> items;
  items.reserve(end - begin + layout.compaction_offsets.size());
  for (size_t i = begin; i < end; ++i) items.push_back({layout.message_offsets[i], LineKind::message});
  for (uint64_t off : layout.compaction_offsets) items.push_back({off, LineKind::compaction});
  TranscriptRead out;
  if (items.empty()) return out;
  // Merging both kinds by offset makes the seeks run forward, so lines close together can come
  // from the reader's buffer without another read.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.offset < b.offset; });

  auto fd = with_context("read " + path.string(), [&] { return io::open_read(path); });
  if (!fd) return out;
  io::LineReader reader(fd->get());
  std::string line;
  uint64_t parsed = 0;
  for (const Item& item : items) {
    seek_to(reader, item.offset, path);
    // Nothing to read here means that the file now ends at or before this offset.
    if (!reader.read_line(line)) continue;
    ++parsed;
    detail::parse_line_into(out, item.kind, io::trim_line(line), path);
    io::release_if_large(line);
  }
  g_records_parsed.fetch_add(parsed, std::memory_order_relaxed);
  return out;
}

namespace {

// Visits the message lines from the newest back; `visit` returns true to stop at a line.
template <typename Visit>
std::optional<size_t> scan_messages_backwards(const fs::path& data_dir, std::string_view session_id,
                                              const TranscriptLayout& layout, Visit&& visit) {
  const fs::path path = path_for(data_dir, session_id, kTranscriptSuffix);
  // Opened before the loop, so a missing transcript is an error even when the layout holds no
  // messages.
  io::UniqueFd fd = open_existing(path);
  io::LineReader reader(fd.get());
  std::string line;
  // The test runs before the decrement, so the body sees size - 1 down to 0 and the unsigned index
  // never wraps inside it.
  for (size_t i = layout.message_offsets.size(); i-- > 0;) {
    reader.seek(layout.message_offsets[i]);
    if (!reader.read_line(line)) continue;
    g_records_parsed.fetch_add(1, std::memory_order_relaxed);
    if (visit(line)) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<size_t> find_message_position(const fs::path& data_dir, std::string_view session_id,
                                            const TranscriptLayout& layout, std::string_view message_id) {
  return scan_messages_backwards(data_dir, session_id, layout, [&](const std::string& line) {
    auto id = read_identity(line);
    return id && *id == message_id;
  });
}

std::optional<MessageRecord> read_tool_call(const fs::path& data_dir, std::string_view session_id,
                                            const TranscriptLayout& layout, std::string_view call_id) {
  std::optional<MessageRecord> found;
  scan_messages_backwards(data_dir, session_id, layout, [&](const std::string& line) {
    auto probe = read_tool_identity(line);
    // The probe reads only the role and the call ids; the full record is built for the matching
    // line alone.
    if (!probe || probe->role != "tool") return false;
    const bool has_call = std::any_of(probe->blocks.begin(), probe->blocks.end(),
                                      [&](const CallIdentity& b) { return b.call_id && *b.call_id == call_id; });
    if (!has_call) return false;
    auto record = read_message_record(io::trim_line(line));
    if (!record) throw Error(record.error());
    found = std::move(*record);
    return true;
  });
  return found;
}

}  // namespace kivo::transcripts
