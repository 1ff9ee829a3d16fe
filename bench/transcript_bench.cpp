// The transcript writer and the windowed reader against the plain system calls they wrap:
//   - appending 1,000 messages through append_message, against a write+fsync loop of the same
//     bytes on one open file (goal: within 1.2x);
//   - reading the last 50 messages of a 100,000-message transcript through its cached layout,
//     against reading those bytes with one pread (goal: within 3x).
// Both sides run in the same process, on the same disk, interleaved in rounds.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_stats.hpp"
#include "platform/platform.hpp"
#include "support/files.hpp"
#include "transcripts/layout.hpp"
#include "transcripts/reader.hpp"
#include "transcripts/writer.hpp"

namespace {

using kivo::bench::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kivo::Json;
using kivo::transcripts::MessageRecord;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Builds the record from i alone, so repeated runs produce the same bytes. Even numbers are user
// messages and odd ones assistant messages; the text includes a non-ASCII letter, which takes two
// bytes in UTF-8.
MessageRecord sample(size_t i) {
  MessageRecord r;
  r.id = "msg-" + std::to_string(i);
  r.role = i % 2 == 0 ? "user" : "assistant";
  r.blocks = Json::array({Json{{"type", "text"},
                               {"text", "A typical chat message of a few sentences, number " + std::to_string(i) +
                                            ", with some détails and a list: one, two, three."}}});
  // Only assistant records carry meta, so long and short lines alternate in the file.
  if (i % 2 == 1) r.meta = Json{{"status", "done"}, {"modelId", "model-x"}, {"responseDurationMs", 1234}};
  r.created_at = "2025-01-02T03:04:05.678Z";
  return r;
}

// write may accept only part of the buffer, so the loop continues from off: if 200 of 300 bytes go
// out, the next call sends the last 100. A result of zero or less aborts the run, so an incomplete
// baseline is never reported.
void write_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
}

// Prepares the records and their raw text before any timing, then alternates between the two
// writers in rounds so that a slow spell of the disk falls on both.
void bench_appends(const fs::path& data, size_t count) {
  const std::string session = "append-bench";
  const std::string created = "2025-01-02T03:04:05.678Z";
  std::vector<MessageRecord> records;
  std::vector<std::string> raw_chunks;
  for (size_t i = 0; i < count; ++i) {
    records.push_back(sample(i));
    // The first chunk also carries the header line, because the transcript file made by
    // append_message has one too; without it the size check at the end would fail.
    std::string chunk = (i == 0 ? kivo::transcripts::header_line(session, created) + "\n" : std::string()) +
                        kivo::transcripts::tagged(records.back()) + "\n";
    raw_chunks.push_back(std::move(chunk));
  }
  fs::create_directories(data / "sessions");
  const fs::path raw_path = data / "sessions" / "raw-baseline.jsonl";
  // Stays open for the whole loop, so the baseline pays for opening the file only once and outside
  // the timing.
  const int raw_fd = ::open(raw_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (raw_fd < 0) std::abort();

  double writer_s = 0, raw_s = 0;
  // Splits the work into about ten rounds: 1000 messages give rounds of 100. The minimum of 1
  // keeps the loop advancing when count is below 10.
  const size_t round = std::max<size_t>(1, count / 10);
  for (size_t start = 0; start < count; start += round) {
    const size_t end = std::min(count, start + round);
    auto t0 = Clock::now();
    for (size_t i = start; i < end; ++i) {
      write_all(raw_fd, raw_chunks[i]);
      // Syncs after every message, not once per round, so the baseline pays for durability on each
      // append.
      if (kivo::platform::full_sync(raw_fd) != 0) std::abort();
    }
    raw_s += seconds_since(t0);
    t0 = Clock::now();
    for (size_t i = start; i < end; ++i) kivo::transcripts::append_message(data, session, created, records[i]);
    writer_s += seconds_since(t0);
  }
  ::close(raw_fd);
  // Equal sizes show that both sides wrote the same number of bytes; the contents are not
  // compared.
  if (fs::file_size(raw_path) != fs::file_size(data / "sessions" / (session + ".jsonl"))) std::abort();
  std::printf("append %zu messages: raw write+fsync %.1f us/append, append_message %.1f us/append, ratio %.2fx (goal: within 1.2x)\n",
              count, raw_s / count * 1e6, writer_s / count * 1e6, raw_s > 0 ? writer_s / raw_s : 0.0);
}

// window must not exceed messages, since the start index is an unsigned subtraction.
void bench_window(const fs::path& data, size_t messages, size_t window, int iterations) {
  const std::string session = "window-bench";
  {
    std::vector<MessageRecord> records;
    records.reserve(messages);
    for (size_t i = 0; i < messages; ++i) records.push_back(sample(i));
    kivo::transcripts::write_transcript_with_compactions(data, session, "t", records, {});
  }
  const fs::path path = data / "sessions" / (session + ".jsonl");
  const uint64_t file_len = fs::file_size(path);

  auto t0 = Clock::now();
  // Starting from an empty layout makes this the full first scan, timed apart from the refreshes
  // in the loop.
  kivo::transcripts::TranscriptLayout layout = kivo::transcripts::refresh_layout(data, session, {});
  const double scan_s = seconds_since(t0);
  t0 = Clock::now();
  const size_t whole = kivo::transcripts::read_transcript(data, session).size();
  const double whole_s = seconds_since(t0);

  // For 100,000 messages and a window of 50 this is index 99,950. The raw read covers everything
  // from that message's offset to the end of the file.
  const size_t start = layout.message_offsets.size() - window;
  const uint64_t from = layout.message_offsets[start];
  std::string buf(file_len - from, '\0');
  std::vector<double> raw_us, layout_us;
  // Taken after the first scan and the whole read, so their lines do not count towards the
  // per-read averages.
  const auto before = kivo::transcripts::line_counters();
  size_t got = 0;
  for (int i = 0; i < iterations; ++i) {
    t0 = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Anything short of the full range in one pread aborts. The buffer is allocated before the
    // loop and reused, so only open, pread and close are timed.
    if (fd < 0 || ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(from)) != static_cast<ssize_t>(buf.size())) {
      std::abort();
    }
    ::close(fd);
    raw_us.push_back(seconds_since(t0) * 1e6);

    t0 = Clock::now();
    // Hands the layout over and takes the refreshed one back, so every iteration builds on the
    // previous one. The file does not change in between, which makes this the cost of a refresh
    // with nothing new.
    layout = kivo::transcripts::refresh_layout(data, session, std::move(layout));
    auto read = kivo::transcripts::read_transcript_window_with_layout(data, session, layout, start, window);
    layout_us.push_back(seconds_since(t0) * 1e6);
    got = read.messages.size();
  }
  const auto after = kivo::transcripts::line_counters();
  // Checks the last iteration's count: a read that returned fewer messages would make the ratio
  // meaningless.
  if (got != window) std::abort();
  const double raw = median(raw_us), windowed = median(layout_us);
  std::printf("layout of %zu messages (%.1f MB): first scan %.1f ms, whole read %.1f ms (%zu messages)\n", messages,
              file_len / 1e6, scan_s * 1e3, whole_s * 1e3, whole);
  std::printf("last %zu messages: raw pread %.1f us, refresh + window read %.1f us, ratio %.2fx (goal: within 3x); "
              "lines parsed per read %.0f, rescanned %.0f\n",
              window, raw, windowed, raw > 0 ? windowed / raw : 0.0,
              static_cast<double>(after.records_parsed - before.records_parsed) / iterations,
              static_cast<double>(after.lines_scanned - before.lines_scanned) / iterations);
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false;
  fs::path parent = fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--smoke") {
      smoke = true;
    } else if (a == "--dir" && i + 1 < argc) {
      // Advancing i consumes the value so that it is not read as an option. A --dir without a
      // value, like an unknown argument, is ignored.
      parent = argv[++i];  // a folder on the disk to measure
    }
  }
  const fs::path root = kivo::files::make_private_temp_dir(parent, "kivo-transcript-bench-");
  const fs::path data = root / "data";
  bench_appends(data, smoke ? 50 : 1000);
  bench_window(data, smoke ? 5'000 : 100'000, 50, smoke ? 20 : 2000);
  std::error_code ec;
  // The error_code overload does not throw on a failed removal, so leftover files do not turn a
  // finished benchmark into a failure.
  fs::remove_all(root, ec);
  return 0;
}
