// The collaboration views on a busy database: session.collaboration.list over 1,000 agent
// sessions (100 listed) that exchanged 100,000 messages in 20,000 turns, and the summary of
// the busiest session, against the bare query that lists the 100 rows. Finding a session's
// most relevant message (running, else queued, else newest) reads the status of every message
// addressed to it, since no index holds the status; the numbers show what that costs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include "bench_args.hpp"
#include "bench_run.hpp"
#include "bench_stats.hpp"
#include "db/database.hpp"
#include "host_database.hpp"
#include "session_collaboration/projections.hpp"
#include "support/logging.hpp"

namespace {

using kivo::bench::median;
using kivo::bench::timed;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 1000;
// The smoke run only checks that the benchmark works, on a tenth of the traffic.
int g_messages = 100000;
// main scales both counts down for a smoke run, which must happen before build_fixture reads them.
int g_turns = 20000;

fs::path g_root;
// Opened by build_fixture and closed by main before the directory is removed; the benchmarks in
// between share its one connection.
std::optional<kivo::db::Database> g_db;
std::string g_busiest;
int64_t g_busiest_incoming = 0;
std::vector<double> g_bare_ns, g_list_ns, g_summary_ns;

void BM_BareListQuery(benchmark::State& state) {
  auto& conn = g_db->conn();
  timed(state, g_bare_ns, [&] {
    // The fixture sets updated_at to the session's number, so the rows are session-0999 down to
    // session-0900.
    auto st = conn.cached(
        "SELECT id, title, updated_at FROM sessions WHERE deleted_at IS NULL AND mode = 'agent' "
        "ORDER BY updated_at DESC, id DESC LIMIT 100");
    int n = 0;
    while (st->step()) ++n;
    benchmark::DoNotOptimize(n);
  });
}

void BM_List(benchmark::State& state) {
  timed(state, g_list_ns, [] { benchmark::DoNotOptimize(kivo::session_collaboration::projections::list(g_db->conn())); });
}

void BM_Summary(benchmark::State& state) {
  timed(state, g_summary_ns, [] {
    benchmark::DoNotOptimize(kivo::session_collaboration::projections::summary(g_db->conn(), g_busiest));
  });
}

// All rows go in under one transaction; otherwise SQLite would commit each of the more than
// 100,000 inserts separately.
void build_fixture() {
  kivo::log::set_filter("off");
  g_db.emplace(kivo::open_host_database(g_root / "kivo.sqlite"));
  auto& conn = g_db->conn();
  kivo::db::Transaction tx(conn);
  // Padding to four digits makes the ids sort as text in the same order as their numbers.
  auto sid = [](int i) { return fmt::format("session-{:04}", i); };
  for (int i = 0; i < kSessions; ++i) {
    conn.prepare("INSERT INTO sessions (id, title, mode, created_at, updated_at) VALUES (?1, ?2, 'agent', 0, ?3)")
        .bind_all(sid(i), fmt::format("Session {}", i), static_cast<int64_t>(i))
        .exec();
  }
  // Pairs session 1 with 0, 4 with 3, and so on to 997 with 996: 333 links. Sessions 2, 5, ... 998
  // have none, and neither has the busiest, 999.
  for (int i = 1; i < kSessions; i += 3) {
    conn.prepare("INSERT INTO session_collaboration_links VALUES (?1, ?2, 'p', ?3)")
        .bind_all(sid(i), sid(i - 1), static_cast<int64_t>(i))
        .exec();
  }
  // Turns go round the sessions evenly: 20 each in a full run, 2 each in a smoke run.
  for (int t = 0; t < g_turns; ++t) {
    conn.prepare("INSERT INTO turns (id, session_id, status, started_at) VALUES (?1, ?2, 'completed', ?3)")
        .bind_all(fmt::format("turn-{}", t), sid(t % kSessions), static_cast<int64_t>(t))
        .exec();
  }
  // Most traffic goes to the newest sessions, the ones the list shows; the newest is busiest.
  g_busiest = sid(kSessions - 1);
  // No message is "running", so a search that prefers running messages finds none and has to fall
  // back to queued or newest.
  static const char* kStatuses[] = {"completed", "failed", "cancelled", "interrupted", "queued"};
  for (int m = 0; m < g_messages; ++m) {
    // Every fourth message goes to session 999, the rest spread over 850 to 999. Message 8 goes to
    // 999, message 7 to 992, and message 150 (150 % 4 is 2, 150 % 150 is 0) to 999 again. In a
    // full run the busiest gets 25,000 + 333 = 25,333 messages.
    const int target = m % 4 == 0 ? kSessions - 1 : kSessions - 1 - (m % 150);
    // The sender is 1 to 7 places after the target, so a session never writes to itself; the
    // modulo wraps, and 999 hears from sessions 0 to 6.
    const int source = (target + 1 + m % 7) % kSessions;
    // ?1 serves as both id and idempotency key, which keeps the keys distinct, and ?6 fills both
    // timestamps, so a higher message number is a newer message.
    conn.prepare(
            "INSERT INTO session_collaboration_messages (id, plugin_id, source_session_id, source_title, "
            "target_session_id, target_title, kind, content, status, idempotency_key, remaining_hops, "
            "permission_ceiling, created_at, updated_at) VALUES (?1, 'p', ?2, 'src', ?3, 'dst', 'task', ?4, ?5, ?1, "
            "8, 'auto', ?6, ?6)")
        .bind_all(fmt::format("msg-{}", m), sid(source), sid(target), std::string(300, 'c'), kStatuses[m % 5],
                  static_cast<int64_t>(m))
        .exec();
  }
  tx.commit();
  // Gathers SQLite's planner statistics once the tables are full, so the query plans are chosen
  // for the real row counts.
  conn.exec_batch("ANALYZE");
  // The literal is g_busiest for 1000 sessions and has to follow kSessions if that changes.
  // COUNT(*) yields a row even when nothing matches, so there is a value to dereference.
  g_busiest_incoming =
      *conn.query_i64("SELECT COUNT(*) FROM session_collaboration_messages WHERE target_session_id = 'session-0999'");
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = kivo::bench::parse_bench_args(argc, argv);
  // Only the traffic shrinks, to 10,000 messages and 2,000 turns; the sessions stay at 1000, so
  // the list still has its 100 rows.
  if (parsed.smoke) {
    g_messages /= 10;
    g_turns /= 10;
  }
  std::string tmpl = (fs::temp_directory_path() / "kivo-bench-collab-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  g_root = fs::canonical(tmpl);
  build_fixture();

  auto* bare = benchmark::RegisterBenchmark("bare_list_query_100_rows", BM_BareListQuery);
  auto* list = benchmark::RegisterBenchmark("collaboration_list", BM_List);
  auto* summary = benchmark::RegisterBenchmark("collaboration_summary_busiest", BM_Summary);
  const int iterations = parsed.smoke ? 5 : 200;
  // With the iterations fixed, each sample vector gets one entry per counted iteration and none
  // from trial runs.
  for (auto* b : {bare, list, summary}) b->Iterations(iterations)->Unit(benchmark::kMicrosecond);
  kivo::bench::run_registered_benchmarks(parsed.rest);

  // The medians are in nanoseconds and are 0 for a benchmark that was filtered out, hence the
  // check before the ratio.
  const double bare_med = median(g_bare_ns), list_med = median(g_list_ns), sum_med = median(g_summary_ns);
  std::printf(
      "median: bare list query %.1f us, session.collaboration.list %.1f us (ratio %.1fx), "
      "summary of the busiest session (%lld incoming messages) %.1f us\n",
      bare_med / 1000, list_med / 1000, bare_med > 0 ? list_med / bare_med : 0.0,
      static_cast<long long>(g_busiest_incoming), sum_med / 1000);
  // Closes the database before its files are deleted.
  g_db.reset();
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
