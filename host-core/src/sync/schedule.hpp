#pragma once
// The background schedule of config sync: a ticker that looks at the settings every 30
// seconds and starts a sync run when automatic sync is on, nothing holds it back, and either
// a local change was first seen at least 30 seconds ago and is still there, or no run
// succeeded for 300 seconds.
//
// The first tick fires when the ticker starts ticking; later ticks fall on the 30-second grid
// counted from then, and ticks missed while a long run was under way are skipped. A tick holds the
// state lock for its decision (which includes a full capture) and starts the run after
// releasing it; the run itself is sync_now_with without progress notifications. Errors of a
// tick are dropped: the next tick tries again, and a run records its own failure.
//
// Time comes from a ScheduleClock, so tests drive the ticker and the decisions without
// sleeping.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include "outbox/line_queue.hpp"
#include "sync/settings.hpp"

namespace kivo {
class SharedState;
}

namespace kivo::sync {

inline constexpr std::chrono::seconds kTickInterval{30};
inline constexpr int64_t kChangeSettleSeconds = 30;
inline constexpr int64_t kPeriodicRunSeconds = 300;

class ScheduleClock {
 public:
  using Steady = std::chrono::steady_clock;
  virtual ~ScheduleClock() = default;
  // The current UTC time, in nanoseconds since 1970: what stored times are compared with.
  virtual int64_t utc_now_ns() = 0;
  // The clock of the tick grid.
  virtual Steady::time_point steady_now() = 0;
  // Waits until `deadline`; false when `stop` turned first (at once when it already has).
  virtual bool sleep_until(Steady::time_point deadline, std::stop_token stop) = 0;
};

// The real clocks, and a wait that wakes on the stop token.
ScheduleClock& system_schedule_clock();

// Whole seconds from a stored RFC 3339 time to `now_ns`, truncated toward zero; none when the
// text does not parse.
std::optional<int64_t> age_seconds(std::string_view stored, int64_t now_ns);

// The gates that come before any capture: enabled, automatic and not paused; no blocking error
// code ("UNSUPPORTED_SERVER", "AUTH_REQUIRED", "LOCKED"); no back-off that ends after now (a
// nextRetryAt that does not parse holds nothing back).
bool automatic_sync_allowed(const StoredConfig& config, int64_t now_ns);

struct TickDecision {
  bool save = false;  // localChangeSeenAt was set or cleared on the record
  bool run = false;
};
// The decision after the capture: a digest other than lastLocalDigest is a local change, due
// once localChangeSeenAt is 30 seconds old (and recorded as now when absent); otherwise
// localChangeSeenAt is cleared and a run is due when lastSuccessAt is absent, unreadable or
// 300 seconds old.
TickDecision decide_tick(StoredConfig& config, std::string_view digest, int64_t now_ns);

// One tick. Returns whether it started a run (the run's own outcome is recorded by the run
// and not returned); throws the errors of the decision (settings, vault key, capture).
bool sync_if_enabled(SharedState& shared, const outbox::LineSender& sender, ScheduleClock& clock);

// The index of the tick after tick `done` (due at start + done * interval) when it finished
// at `now`: the next grid point at or after now, and never `done` again.
int64_t next_tick_index(ScheduleClock::Steady::time_point start, int64_t done, ScheduleClock::Steady::time_point now,
                        ScheduleClock::Steady::duration interval = kTickInterval);
// The loop: `tick` at once, then on the grid, each waited for before the next; returns when
// `stop` turns.
void run_ticker(ScheduleClock& clock, std::stop_token stop, const std::function<void()>& tick,
                ScheduleClock::Steady::duration interval = kTickInterval);

// The host's ticker thread: started with the request loop, it waits for begin() (the request
// loop calls it once the handshake has been answered, so nothing it sends can precede that
// answer) and then ticks at once and on the grid from there. It stops on the host's shutdown
// flag, which also cancels a run it started; the flag is read in the thread, so starting never
// waits for the state lock. The destructor joins: the host must be shutting down.
class SyncTicker {
 public:
  SyncTicker(std::shared_ptr<SharedState> shared, outbox::LineSender sender);
  ~SyncTicker();
  SyncTicker(const SyncTicker&) = delete;
  SyncTicker& operator=(const SyncTicker&) = delete;

  // Lets the first tick come; later calls change nothing.
  void begin();

 private:
  std::mutex mu_;
  std::condition_variable_any begun_cv_;
  bool begun_ = false;
  std::thread thread_;  // last: it uses the members above
};

}  // namespace kivo::sync
