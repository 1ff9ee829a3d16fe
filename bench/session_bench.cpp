// Session appends and reads through the real host over stdio, next to baselines of the same
// run:
//   - session.appendMessage of 1,000 messages, one request after the other and in pipelined
//     bursts of 16, against transcripts::append_message of the same records in this process
//     (its write and fsync, no RPC, no index) (goal: within 1.5x, one fsync per message, which
//     `strace -f -e trace=fsync,fdatasync` shows); sessions::append_message called in this
//     process, and the CPU time of each side, tell the index's share from the RPC's;
//   - session.get of the newest 50 messages of a 10,000- and a 100,000-message session once
//     the transcript's line layout is cached (goal: under 5 ms, whatever the length), and the
//     first such read, which scans the file for that layout, against a raw read of the file.
// The big sessions are written directly (transcript file, row and index rows) before the host
// starts, not through 100,000 requests.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_args.hpp"
#include "bench_host.hpp"
#include "child_process.hpp"
#include "db/database.hpp"
#include "host_database.hpp"
#include "sessions/append.hpp"
#include "sessions/index.hpp"
#include "sessions/index_text.hpp"
#include "sessions/messages.hpp"
#include "sessions/orphans.hpp"
#include "sessions/records.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/time.hpp"
#include "transcripts/writer.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kivo::Json;
using kivo::bench::Host;
using kivo::bench::percentile;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU seconds of the calling thread.
double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A chat message as the interface sends it.
Json ui_message(size_t i) {
  Json m{{"id", fmt::format("msg-{:06}", i)},
         {"role", i % 2 == 0 ? "user" : "assistant"},
         {"content", fmt::format("A typical chat message of a few sentences, number {:06}, with some détails and a "
                                 "list: one, two, three.",
                                 i)},
         {"createdAt", "2025-01-02T03:04:05.678Z"}};
  if (i % 2 == 1) m["status"] = "complete";
  return m;
}

kivo::sessions::MessageRecord stored_record(size_t i) {
  auto ui = kivo::sessions::ui_message_from_value(ui_message(i));
  if (!ui) std::abort();
  return kivo::sessions::ui_to_record(*ui).first;
}

void bench_appends(const fs::path& root, size_t count) {
  const fs::path raw_data = root / "raw";
  const fs::path host_data = root / "append-host";
  std::vector<kivo::sessions::MessageRecord> records;
  for (size_t i = 0; i < count; ++i) records.push_back(stored_record(i));
  const std::string created = "2025-01-02T03:04:05.678Z";

  // The same engine call the host makes, in this process: what the RPC adds is the rest.
  fs::create_directories(root / "engine");
  auto engine_db = kivo::open_host_database(root / "engine" / "kivo.sqlite");
  const std::string engine_session = kivo::sessions::create_session_with_options(engine_db.conn(), {}).id;

  Host host(host_data);
  const std::string seq_session = host.call("session.create", Json::object())["session"]["id"];
  const std::string burst_session = host.call("session.create", Json::object())["session"]["id"];

  const double cpu_before = host.cpu_seconds();
  // Rounds interleave the four ways so that the disk's mood is shared fairly.
  double raw_s = 0, engine_s = 0, seq_s = 0, burst_s = 0, raw_cpu = 0, engine_cpu = 0;
  const size_t round = std::max<size_t>(16, count / 10);
  for (size_t start = 0; start < count; start += round) {
    const size_t end = std::min(count, start + round);
    double c0 = thread_cpu_seconds();
    auto t0 = Clock::now();
    for (size_t i = start; i < end; ++i) kivo::transcripts::append_message(raw_data, "raw-baseline", created, records[i]);
    raw_s += seconds_since(t0);
    raw_cpu += thread_cpu_seconds() - c0;

    c0 = thread_cpu_seconds();
    t0 = Clock::now();
    for (size_t i = start; i < end; ++i) {
      auto ui = kivo::sessions::ui_message_from_value(ui_message(3 * count + i));
      kivo::sessions::append_message(engine_db, engine_session, std::move(*ui), std::nullopt);
    }
    engine_s += seconds_since(t0);
    engine_cpu += thread_cpu_seconds() - c0;

    t0 = Clock::now();
    for (size_t i = start; i < end; ++i)
      host.call("session.appendMessage", Json{{"sessionId", seq_session}, {"message", ui_message(count + i)}});
    seq_s += seconds_since(t0);

    t0 = Clock::now();
    constexpr size_t kBurst = 16;  // well under the 32 requests the host runs at once
    for (size_t i = start; i < end; i += kBurst) {
      const size_t burst_end = std::min(end, i + kBurst);
      for (size_t j = i; j < burst_end; ++j)
        host.send("session.appendMessage", Json{{"sessionId", burst_session}, {"message", ui_message(2 * count + j)}});
      for (size_t j = i; j < burst_end; ++j) host.receive();
    }
    burst_s += seconds_since(t0);
  }
  const auto n = static_cast<double>(count);
  const double host_cpu = host.cpu_seconds() - cpu_before;
  const Json stored = host.call("session.get", Json{{"id", seq_session}, {"messageLimit", 1}});
  if (stored["session"]["messageCount"] != count) std::abort();
  std::printf(
      "append %zu messages: transcript append_message %.1f us/message; sessions::append_message in process %.1f "
      "us/message, ratio %.2fx; session.appendMessage one at a time %.1f us/message, ratio %.2fx; in bursts of 16 "
      "%.1f us/message, ratio %.2fx (goal: within 1.5x)\n",
      count, raw_s / n * 1e6, engine_s / n * 1e6, raw_s > 0 ? engine_s / raw_s : 0.0, seq_s / n * 1e6,
      raw_s > 0 ? seq_s / raw_s : 0.0, burst_s / n * 1e6, raw_s > 0 ? burst_s / raw_s : 0.0);
  std::printf("CPU per message: transcript append_message %.1f us, sessions::append_message %.1f us", raw_cpu / n * 1e6,
              engine_cpu / n * 1e6);
  if (cpu_before >= 0) std::printf(", host process per session.appendMessage %.1f us", host_cpu / (2 * n) * 1e6);
  std::printf("\n");
}

// A session of `messages` messages written as the host would have left it: transcript, row and
// one index row per message.
void write_big_session(const fs::path& data, const std::string& id, size_t messages) {
  std::vector<kivo::sessions::MessageRecord> records;
  records.reserve(messages);
  for (size_t i = 0; i < messages; ++i) {
    records.push_back(stored_record(i));
    records.back().id = id + "-" + records.back().id;
  }
  kivo::transcripts::write_transcript_with_compactions(data, id, records.front().created_at, records, {});
  auto db = kivo::open_host_database(data / "kivo.sqlite");
  auto& conn = db.conn();
  kivo::db::in_transaction(conn, [&] {
    const int64_t now = kivo::time::now_ms();
    kivo::sessions::insert_recovered_session_row(conn, id, "Big session", static_cast<int64_t>(messages), now, now);
    int64_t seq = 0;
    for (const auto& r : records)
      kivo::sessions::insert_index_row(conn, id, seq++, std::nullopt, r, kivo::sessions::record_index_text(r));
  });
}

// Every byte of the file through one reused 1 MiB buffer, as a line reader would pull it.
double raw_read_seconds(const fs::path& path) {
  std::string buf(1 << 20, '\0');
  const auto t0 = Clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  uint64_t total = 0;
  for (ssize_t got; (got = ::read(fd, buf.data(), buf.size())) != 0;) {
    if (got < 0) std::abort();
    total += static_cast<uint64_t>(got);
  }
  ::close(fd);
  if (total != fs::file_size(path)) std::abort();
  return seconds_since(t0);
}

void bench_reads(const fs::path& root, const std::vector<size_t>& sizes, int iterations) {
  const fs::path data = root / "read-host";
  for (size_t n : sizes) {
    const auto t0 = Clock::now();
    write_big_session(data, fmt::format("big-{}", n), n);
    std::printf("wrote a session of %zu messages with its index rows in %.1f s\n", n, seconds_since(t0));
  }
  Host host(data);
  std::vector<double> echo_us;
  for (int i = 0; i < iterations; ++i) {
    const auto t0 = Clock::now();
    host.call("app.getVersion", Json::object());
    echo_us.push_back(seconds_since(t0) * 1e6);
  }
  std::printf("app.getVersion round trip: median %.1f us\n", percentile(echo_us, 0.5));
  for (size_t n : sizes) {
    const std::string id = fmt::format("big-{}", n);
    const fs::path path = data / "sessions" / (id + ".jsonl");
    // Warm, like the host's read that follows: the best of three.
    double raw_s = raw_read_seconds(path);
    for (int i = 0; i < 2; ++i) raw_s = std::min(raw_s, raw_read_seconds(path));
    const Json params{{"id", id}, {"messageLimit", 50}};

    auto t0 = Clock::now();
    Json first = host.call("session.get", params);
    const double first_s = seconds_since(t0);
    if (first["session"]["messages"].size() != 50 || first["session"]["messageStart"] != n - 50) std::abort();

    std::vector<double> cached_us;
    for (int i = 0; i < iterations; ++i) {
      t0 = Clock::now();
      host.call("session.get", params);
      cached_us.push_back(seconds_since(t0) * 1e6);
    }
    std::printf(
        "%zu messages (%.1f MB): first session.get of the newest 50 (builds the layout) %.1f ms, raw read of the "
        "file %.1f ms, ratio %.1fx; with the layout cached median %.2f ms, p99 %.2f ms (goal: under 5 ms)\n",
        n, static_cast<double>(fs::file_size(path)) / 1e6, first_s * 1e3, raw_s * 1e3,
        raw_s > 0 ? first_s / raw_s : 0.0, percentile(cached_us, 0.5) / 1e3, percentile(cached_us, 0.99) / 1e3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = kivo::bench::parse_bench_args(argc, argv);
  fs::path parent = fs::temp_directory_path();
  for (size_t i = 1; i + 1 < args.rest.size(); ++i) {
    if (std::string_view(args.rest[i]) == "--dir") parent = args.rest[i + 1];  // a folder on the disk to measure
  }
  const fs::path root = kivo::files::make_private_temp_dir(parent, "kivo-session-bench-");
  bench_appends(root, args.smoke ? 48 : 1000);
  if (args.smoke) {
    bench_reads(root, {500, 2'000}, 20);
  } else {
    bench_reads(root, {10'000, 100'000}, 500);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
