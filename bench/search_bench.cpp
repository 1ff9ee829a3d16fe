// search.query and search.sessions through the host, over 100,000 messages (about 50 MB of
// text) in 1,000 sessions, each against the bare FTS5 query for the same term on the same
// database file, in the same run (goal: search.query p50 under 50 ms and within 2x of the
// bare query). The corpus is written straight into the database file, then the host starts
// on it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_args.hpp"
#include "bench_host.hpp"
#include "child_process.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "host_database.hpp"
#include "sessions/search.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kivo::bench::Host;
using kivo::bench::percentile;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Corpus {
  size_t sessions;
  size_t messages;
  size_t text_bytes = 0;
};

// Pseudo-words, so the trigram index sees many distinct trigrams, with two planted terms:
// "quasar" in about 1% of the messages and "nebula" in about 10%.
void build_corpus(const fs::path& db_path, Corpus& c) {
  auto db = kivo::open_host_database(db_path);
  auto& conn = db.conn();
  std::mt19937_64 rng(42);
  std::vector<std::string> vocab;
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  for (int i = 0; i < 5000; ++i) {
    std::string w;
    const int len = 3 + static_cast<int>(rng() % 8);
    for (int k = 0; k < len; ++k) w += letters[rng() % 26];
    vocab.push_back(std::move(w));
  }
  kivo::db::Transaction tx(conn);
  auto s_ins = conn.prepare("INSERT INTO sessions (id, title, last_seq, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)");
  auto m_ins = conn.prepare(
      "INSERT INTO messages (id, session_id, seq, role, text, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  const size_t per_session = c.messages / c.sessions;
  int64_t t = 1'700'000'000'000;
  for (size_t s = 0; s < c.sessions; ++s) {
    const std::string sid = fmt::format("bench-session-{:04}", s);
    s_ins.bind_all(sid, fmt::format("Session {} {}", s, vocab[s % vocab.size()]), static_cast<int64_t>(per_session),
                   t + static_cast<int64_t>(s) * 1000);
    s_ins.exec();
    s_ins.reset();
    for (size_t i = 0; i < per_session; ++i) {
      std::string text;
      while (text.size() < 480) {
        text += vocab[rng() % vocab.size()];
        text += (rng() % 12 == 0) ? ". " : " ";
      }
      const uint64_t r = rng() % 100;
      if (r == 0) text += "quasar ";
      if (r < 10) text += "nebula ";
      c.text_bytes += text.size();
      m_ins.bind_all(fmt::format("{}-m{}", sid, i), sid, static_cast<int64_t>(i), i % 2 ? "assistant" : "user", text,
                     t + static_cast<int64_t>(s * per_session + i));
      m_ins.exec();
      m_ins.reset();
    }
  }
  tx.commit();
}

// The same connection settings as the host's, so the baselines measure the query, not the
// configuration.
kivo::db::Connection bare_connection(const fs::path& db_path) {
  auto conn = kivo::db::Connection::open(db_path);
  conn.exec_batch("PRAGMA cache_size = -16000; PRAGMA mmap_size = 536870912; PRAGMA temp_store = MEMORY;");
  return conn;
}

// The bare FTS5 statement of a message search: match, join, snippet, newest 20.
constexpr const char* kBareStatement =
    "SELECT m.id, m.session_id, s.title, m.role, m.created_at, snippet(messages_fts, 0, '', '', '\u2026', 16) "
    "FROM messages_fts JOIN messages m ON m.mid = messages_fts.rowid JOIN sessions s ON s.id = m.session_id "
    "WHERE messages_fts MATCH ?1 ORDER BY m.created_at DESC LIMIT 20";
// The floor: every matching rowid, nothing else.
constexpr const char* kBareRowids = "SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1";

std::vector<double> bare(const fs::path& db_path, const char* sql, const std::string& term, int iterations,
                         int64_t& rows) {
  auto conn = bare_connection(db_path);
  auto st = conn.prepare(sql);
  std::vector<double> out;
  for (int i = 0; i <= iterations; ++i) {
    auto t0 = Clock::now();
    st.bind(1, "\"" + term + "\"");
    rows = 0;
    while (st.step()) ++rows;
    st.reset();
    if (i > 0) out.push_back(ms_since(t0));  // the first run warms the cache
  }
  return out;
}

// The engines called in this process on their own connection, without the RPC round trip.
struct EngineTimes {
  std::vector<double> query, sessions;
};
EngineTimes engine_times(const fs::path& db_path, const std::string& term, int iterations) {
  auto db = kivo::open_host_database(db_path);
  EngineTimes out;
  kivo::sessions::search_messages(db, term, 20);
  kivo::session_search::search(db, term, 0);
  for (int i = 0; i < iterations; ++i) {
    auto t0 = Clock::now();
    kivo::sessions::search_messages(db, term, 20);
    out.query.push_back(ms_since(t0));
    t0 = Clock::now();
    kivo::session_search::search(db, term, 0);
    out.sessions.push_back(ms_since(t0));
  }
  return out;
}

std::vector<double> timed(Host& host, const std::string& method, const nlohmann::json& params, int iterations,
                          size_t& hits) {
  std::vector<double> out;
  for (int i = 0; i < iterations; ++i) {
    auto t0 = Clock::now();
    auto r = host.call(method, params);
    out.push_back(ms_since(t0));
    hits = r["hits"].size();
  }
  return out;
}

void report(const char* what, const std::vector<double>& v, double bare_p50 = 0, double floor_p50 = 0) {
  const double p50 = percentile(v, 0.5);
  std::printf("  %-38s p50 %7.2f ms  p90 %7.2f ms", what, p50, percentile(v, 0.9));
  if (bare_p50 > 0) std::printf("  %.2fx the bare statement, %.1fx the rowid scan", p50 / bare_p50, p50 / floor_p50);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = kivo::bench::parse_bench_args(argc, argv);
  Corpus corpus{args.smoke ? 20u : 1000u, args.smoke ? 2000u : 100'000u};
  const int iterations = args.smoke ? 3 : 30;

  // "--data DIR" keeps the corpus in DIR (built there once) for profiling runs.
  std::optional<fs::path> kept;
  for (size_t i = 0; i + 1 < args.rest.size(); ++i) {
    if (std::string_view(args.rest[i]) == "--data") kept = args.rest[i + 1];
  }
  const fs::path root = kept ? *kept : kivo::files::make_private_temp_dir(fs::temp_directory_path(), "kivo-search-bench-");
  const fs::path data = root / "data";
  const fs::path db_path = data / "kivo.sqlite";
  if (!kept || !fs::exists(db_path)) {
    auto t0 = Clock::now();
    build_corpus(db_path, corpus);
    std::printf("corpus: %zu messages in %zu sessions, %.1f MB of text, built in %.1f s\n", corpus.messages,
                corpus.sessions, static_cast<double>(corpus.text_bytes) / 1e6, ms_since(t0) / 1e3);
  }

  {
    Host host(data);
    for (const std::string term : {"quasar", "nebula"}) {
      int64_t rows = 0, top = 0;
      const double floor_p50 = percentile(bare(db_path, kBareRowids, term, iterations, rows), 0.5);
      const double bare_p50 = percentile(bare(db_path, kBareStatement, term, iterations, top), 0.5);
      size_t q_hits = 0, s_hits = 0;
      // One warm-up call each, so the statement caches are filled.
      timed(host, "search.query", {{"query", term}}, 1, q_hits);
      timed(host, "search.sessions", {{"query", term}}, 1, s_hits);
      const auto q = timed(host, "search.query", {{"query", term}}, iterations, q_hits);
      const auto s = timed(host, "search.sessions", {{"query", term}}, iterations, s_hits);
      const auto engine = engine_times(db_path, term, iterations);
      std::printf("term \"%s\": %lld matching messages; bare FTS5 statement (snippets, newest 20) p50 %.2f ms; "
                  "bare rowid scan p50 %.2f ms\n",
                  term.c_str(), static_cast<long long>(rows), bare_p50, floor_p50);
      report(fmt::format("search.query ({} hits)", q_hits).c_str(), q, bare_p50, floor_p50);
      report(fmt::format("search.sessions ({} hits)", s_hits).c_str(), s, bare_p50, floor_p50);
      report("  engine alone: search_messages", engine.query, bare_p50, floor_p50);
      report("  engine alone: session_search::search", engine.sessions, bare_p50, floor_p50);
    }
    // Two characters cannot use the trigram index: both searches scan.
    size_t hits = 0;
    const auto q2 = timed(host, "search.query", {{"query", "qx"}}, iterations, hits);
    const auto s2 = timed(host, "search.sessions", {{"query", "qx"}}, iterations, hits);
    std::printf("two-character term \"qx\" (full scan):\n");
    report("search.query", q2);
    report("search.sessions", s2);
    std::printf("goal: search.query p50 under 50 ms and within 2x of the bare FTS5 statement\n");
  }
  if (!kept) {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return 0;
}
