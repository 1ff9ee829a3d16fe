// The next-run scan of a weekly schedule whose slot is a week away in a zone with clock
// changes, against the zone lookups of the eight days of minutes the scan may cover; and the
// due decision over 1,000 tasks, against the task read it cannot avoid.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include <date/tz.h>
#include <fmt/format.h>

#include "bench_args.hpp"
#include "bench_stats.hpp"
#include "db/database.hpp"
#include "host_database.hpp"
#include "scheduled/automation.hpp"
#include "scheduled/schedule.hpp"
#include "scheduled/store.hpp"
#include "support/files.hpp"
#include "support/local_zone.hpp"
#include "support/logging.hpp"
#include "support/time.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using kivo::bench::median;

// Times each call of fn separately and returns the median in microseconds. The return value of fn
// is dropped, so a caller that needs a result captures a variable, as the scan does with next.
template <typename Fn>
double median_us(int rounds, Fn&& fn) {
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    fn();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return median(std::move(samples));
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = kivo::bench::parse_bench_args(argc, argv).smoke;
  kivo::log::set_filter("off");
  ::setenv("TZ", "America/New_York", 1);
  const int rounds = smoke ? 5 : 200;

  // Monday 09:00 just after the slot: the scan walks a whole week, across 2026-03-08.
  const kivo::scheduled::Schedule weekly{9, 0, 0, std::nullopt};
  const auto* zone = kivo::time::local_zone();
  // 2026-03-02 09:01 in New York is 14:01 UTC, as the offset is still -5 h. The same slot a week
  // later falls at 13:00 UTC, after the change to -4 h, so it is 166 h 59 min away.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          zone->to_sys(date::local_days{date::year{2026} / 3 / 2} + std::chrono::hours{9} + std::chrono::minutes{1})
              .time_since_epoch())
          .count();
  std::optional<int64_t> next;
  const double scan = median_us(rounds, [&] { next = weekly.next("weekly", now); });
  const double lookups = median_us(rounds, [&] {
    int64_t sum = 0;
    // 8 days x 24 hours x 60 minutes = 11,520 lookups, one per minute from now on.
    for (int64_t i = 0; i < 11'520; ++i) {
      sum += zone->get_info(date::sys_seconds(std::chrono::seconds(now / 1000 + i * 60))).offset.count();
    }
    // Using the sum keeps the compiler from dropping the loop. New York's offsets are negative, so
    // the sum never reaches 42 and nothing is printed.
    if (sum == 42) std::puts("");
  });
  std::printf("median: weekly next-run scan %.1f us, 11520 zone lookups %.1f us (ratio %.3fx), next = %s\n", scan,
              lookups, lookups > 0 ? scan / lookups : 0.0, next ? kivo::time::ms_to_ts(*next).c_str() : "none");

  const fs::path dir = kivo::files::make_private_temp_dir(fs::temp_directory_path(), "kivo-bench-scheduled-");
  {
    // The database lives in this inner block, so it is destroyed before its directory is removed.
    auto db = kivo::open_host_database(dir / "kivo.sqlite");
    auto& conn = db.conn();
    const int tasks = smoke ? 50 : 1000;
    // One transaction for all the inserts spares a commit per task.
    kivo::db::in_transaction(conn, [&] {
      for (int i = 0; i < tasks; ++i) {
        // Every third task is weekly and the rest daily, with times spread over the day: i = 25
        // gives a daily task with schedule {1, 25, 4}.
        kivo::scheduled::create_task(
            conn, kivo::Json{{"prompt", fmt::format("task {}", i)},
                             {"cadence", i % 3 ? "daily" : "weekly"},
                             {"schedule", {i % 24, i % 60, i % 7}}});
      }
    });
    // Taken once, so every round decides for the same instant.
    const int64_t at = kivo::time::now_ms();
    const double read = median_us(rounds, [&] { (void)kivo::scheduled::list_tasks(conn); });
    const double due = median_us(rounds, [&] { (void)kivo::scheduled::automation::due(conn, at); });
    std::printf("median: due over %d tasks %.1f us, reading them %.1f us (ratio %.2fx)\n", tasks, due, read,
                read > 0 ? due / read : 0.0);
  }
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing after the results are printed.
  fs::remove_all(dir, ec);
  return 0;
}
