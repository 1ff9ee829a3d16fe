// Plugin sessions on the engine, each next to a baseline measured in the same run:
//   - importing one session of 2000 messages (checks, transcript, rows, index, origin), against
//     the sessions subsystem's own import of the same messages and against writing the same
//     records as a transcript alone;
//   - a page of 200 completed turns deep into 100,000 (by cursor), against the first page, and
//     against the bare SQLite query of the first page; keyset paging should cost the same at
//     any depth.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <stdlib.h>

#include "bench_args.hpp"
#include "bench_stats.hpp"
#include "db/database.hpp"
#include "host_database.hpp"
#include "plugin_sessions/import.hpp"
#include "plugin_sessions/payload.hpp"
#include "plugin_sessions/usage_turns.hpp"
#include "sessions/import.hpp"
#include "sessions/messages.hpp"
#include "support/logging.hpp"
#include "support/uuid.hpp"
#include "transcripts/writer.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kivo::Json;

// Runs fn `rounds` times and returns the median in microseconds. fn gets the round's number so it
// can build a fresh id each time. There is no warm-up; the median keeps a slow first round from
// counting much. With 30 rounds it is the sixteenth smallest sample.
template <typename Fn>
double median_us(int rounds, Fn&& fn) {
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    fn(i);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return kivo::bench::median(samples);
}

// Roles alternate, starting with the user, and all messages carry the same time, so only their
// position in the list tells their order. The externalId is a placeholder that the import rounds
// overwrite.
Json big_session(int messages) {
  Json list = Json::array();
  for (int i = 0; i < messages; ++i) {
    Json m{{"role", i % 2 ? "assistant" : "user"},
           {"content", fmt::format("message {} with a little text to index and to search for later", i)},
           {"createdAt", "2026-01-01T00:00:00.000Z"}};
    list.push_back(std::move(m));
  }
  return Json{{"source", "bench"},
              {"externalId", "prepared"},
              {"title", "Imported"},
              {"createdAt", "2026-01-01T00:00:00.000Z"},
              {"updatedAt", "2026-01-01T00:00:00.000Z"},
              {"messages", std::move(list)}};
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = kivo::bench::parse_bench_args(argc, argv).smoke;
  kivo::log::set_filter("off");
  std::string tmpl = (fs::temp_directory_path() / "kivo-bench-plugin-sessions-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = fs::canonical(tmpl);
  // Optional so that main can close the database before removing the directory around it.
  std::optional<kivo::db::Database> db(kivo::open_host_database(root / "kivo.sqlite"));

  // Import against a bare transcript write of the same records.
  const int rounds = smoke ? 3 : 30;
  Json session = big_session(2000);
  // Prepared once, outside the timing. Its records feed the bare transcript write and, converted,
  // the sessions subsystem's import, so all three ways handle the same 2000 messages.
  const auto prepared = kivo::plugin_sessions::prepare_import(*db, session, "prepared", std::nullopt);
  // A new transcript id per round, so no round writes over the transcript of an earlier one.
  const double write_us = median_us(rounds, [&](int i) {
    kivo::transcripts::write_transcript_with_compactions(db->dir(), fmt::format("raw-{}", i), prepared.created_at,
                                                         prepared.records, {});
  });
  const double import_us = median_us(rounds, [&](int i) {
    // A new external id makes each round the import of a new session; with a repeated one, later
    // rounds would not be the same work as the first.
    session["externalId"] = fmt::format("ext-{}", i);
    kivo::plugin_sessions::import(*db, "bench-plugin", session);
  });
  // Converted ahead of time, so the conversion does not count against the sessions subsystem's
  // import.
  std::vector<kivo::sessions::UiMessage> ui;
  for (const auto& r : prepared.records) ui.push_back(kivo::sessions::record_to_ui(r));
  const double session_import_us = median_us(rounds, [&](int i) {
    kivo::sessions::SessionSummary summary;
    summary.id = fmt::format("plain-{}", i);
    summary.title = "Imported";
    summary.mode = "agent";
    summary.thinking_level = "off";
    summary.permission_mode = "inherit";
    summary.created_at = summary.updated_at = prepared.created_at;
    // The same messages go in once per round, each time under a new session, so they get new ids
    // to stay distinct from those of earlier rounds.
    for (auto& m : ui) m.id = kivo::uuid::new_v4();
    kivo::sessions::import_session(*db, summary, ui);
  });
  // The preparation step by itself, to show how much of the full import goes into it.
  const double checks_us = median_us(rounds, [&](int) {
    kivo::plugin_sessions::prepare_import(*db, session, "checked", std::nullopt);
  });
  std::printf(
      "import of 2000 messages: %.0f us (its checks alone %.0f us); the sessions subsystem's own import %.0f us "
      "(ratio %.2fx); transcript write alone %.0f us (ratio %.2fx)\n",
      import_us, checks_us, session_import_us, session_import_us > 0 ? import_us / session_import_us : 0.0, write_us,
      write_us > 0 ? import_us / write_us : 0.0);

  // Turn pages.
  const int turns = smoke ? 5000 : 100000;
  {
    auto& conn = db->conn();
    // The turns below all belong to this one session.
    conn.exec_batch("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s', 'S', 0, 0)");
    kivo::db::Transaction tx(conn);
    // One statement serves every row, so it has to be reset after each exec before SQLite accepts
    // new bindings.
    auto st = conn.prepare(
        "INSERT INTO turns (id, session_id, status, input_tokens, output_tokens, usage_json, started_at, ended_at) "
        "VALUES (?1, 's', 'completed', 10, 20, '{\"cacheReadTokens\":3}', ?2, ?2)");
    const int64_t base = 1'767'225'600'000;
    for (int i = 0; i < turns; ++i) {
      // Turns 0, 1 and 2 end at base, 3, 4 and 5 at base + 1. The ties mean that paging by end
      // time alone could skip or repeat turns; the id has to break them.
      st.bind_all(kivo::uuid::new_v4(), base + i / 3);  // three turns share each end time
      st.exec();
      st.reset();
    }
    tx.commit();
  }
  // Repeats the value of base. The last turn ends at base + (turns - 1) / 3, which is base +
  // 33,333 for 100,000 turns, so this bound lies past all of them.
  const int64_t to = 1'767'225'600'000 + turns;
  // The window reaches 86,400,000 ms (24 hours) back from its end, far before base, so it takes in
  // every turn and only the limit cuts the page.
  Json first{{"toMs", to}, {"fromMs", to - 86'400'000}, {"limit", 200}};
  // The cursor of the page that ends just before the last 1000 turns.
  std::string deep_cursor;
  {
    auto& conn = db->conn();
    // Sorts by end time and then id, so the row found is well defined despite the ties. OFFSET
    // walks over all the rows before it, but this runs once and untimed. It needs more than 1000
    // turns to find a row; the smoke run has 5000.
    auto st = conn.prepare("SELECT id, ended_at FROM turns ORDER BY ended_at ASC, id ASC LIMIT 1 OFFSET ?1");
    st.bind(1, static_cast<int64_t>(turns - 1000));
    st.step();
    // The cursor takes the end time first and the id second, the reverse of the column order in
    // the query.
    deep_cursor = kivo::plugin_usage::encode_cursor({st.get_i64(1), st.get_text(0)});
  }
  // A copy of the first request, so the two pages differ in nothing but the cursor.
  Json deep = first;
  deep["cursor"] = deep_cursor;
  const int page_rounds = smoke ? 5 : 200;
  // Reads 201 rows for a page of 200; one row extra is the usual way to learn whether another page
  // follows. The statement is prepared anew each round, so that cost is part of the baseline.
  const double bare_us = median_us(page_rounds, [&](int) {
    auto st = db->conn().prepare(
        "SELECT id, session_id, started_at, ended_at, input_tokens, output_tokens, usage_json FROM turns "
        "WHERE status = 'completed' ORDER BY ended_at ASC, id ASC LIMIT 201");
    // The empty body is deliberate: stepping is what makes SQLite produce the rows.
    while (st.step()) {
    }
  });
  const double first_us = median_us(page_rounds, [&](int) { kivo::plugin_usage::list_turns_page(*db, first); });
  const double deep_us = median_us(page_rounds, [&](int) { kivo::plugin_usage::list_turns_page(*db, deep); });
  // A deep/first ratio near 1 means depth costs nothing: 300 us against 290 us would print 1.03x.
  std::printf(
      "turn page of 200 among %d: first %.0f us, %d deep %.0f us (ratio %.2fx), bare first-page query %.0f us "
      "(ratio %.2fx)\n",
      turns, first_us, turns - 1000, deep_us, first_us > 0 ? deep_us / first_us : 0.0, bare_us,
      bare_us > 0 ? first_us / bare_us : 0.0);

  // The database has to be closed before its files are deleted.
  db.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
