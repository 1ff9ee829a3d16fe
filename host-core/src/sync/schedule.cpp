/*
 * Decides on a fixed time grid whether config sync should run, and starts the run. The ticker
 * thread waits for begin, then run_ticker calls sync_if_enabled for each tick. That call loads the
 * settings, applies the cheap gates, captures the local state and lets decide_tick weigh its
 * digest, all under one hold of the state lock. The run starts only after that hold ends, because
 * it needs the sync run lock, which must not be awaited under the state lock.
 */
#include "sync/schedule.hpp"

#include <condition_variable>
#include <mutex>

#include "platform/platform.hpp"
#include "state.hpp"
#include "support/rfc3339.hpp"
#include "support/time.hpp"
#include "sync/capture.hpp"
#include "sync/coordinator.hpp"
#include "sync/local_state.hpp"
#include "sync/portable.hpp"

namespace kivo::sync {
namespace {

class SystemScheduleClock final : public ScheduleClock {
 public:
  int64_t utc_now_ns() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  Steady::time_point steady_now() override { return Steady::now(); }
  // Nothing notifies this local condition variable and the predicate stays false, so a spurious
  // wakeup cannot end the wait; only the deadline or the stop token does.
  bool sleep_until(Steady::time_point deadline, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait_until(lk, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

// The other codes of error_code_for (CONFLICT, OFFLINE, ERROR) do not block; only next_retry_at
// can delay those.
bool blocking_code(const std::optional<std::string>& code) {
  return code && (*code == "UNSUPPORTED_SERVER" || *code == "AUTH_REQUIRED" || *code == "LOCKED");
}

}  // namespace

ScheduleClock& system_schedule_clock() {
  static SystemScheduleClock clock;
  return clock;
}

std::optional<int64_t> age_seconds(std::string_view stored, int64_t now_ns) {
  const auto t = time::parse_rfc3339(stored);
  if (!t) return std::nullopt;
  // Stored years reach 9999, past what nanoseconds in 64 bits can hold.
  const __int128 now = now_ns;
  // Year 9999 is about 2.5e20 ns, while 64 bits end near 9.2e18, so the product is widened before
  // it is multiplied.
  const __int128 then = static_cast<__int128>(t->seconds) * 1'000'000'000 + t->nanos;
  const __int128 seconds = (now - then) / 1'000'000'000;  // truncates toward zero
  if (seconds > INT64_MAX) return INT64_MAX;
  if (seconds < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(seconds);
}

bool automatic_sync_allowed(const StoredConfig& config, int64_t now_ns) {
  if (!config.enabled || !config.automatic_sync || config.paused) return false;
  if (blocking_code(config.last_error_code)) return false;
  if (config.next_retry_at) {
    const auto t = time::parse_rfc3339(*config.next_retry_at);
    if (t) {
      const __int128 retry = static_cast<__int128>(t->seconds) * 1'000'000'000 + t->nanos;
      if (retry > now_ns) return false;
    }
  }
  return true;
}

TickDecision decide_tick(StoredConfig& config, std::string_view digest, int64_t now_ns) {
  TickDecision d;
  // Without a stored digest nothing counts as a local change, and the periodic rule below decides.
  if (config.last_local_digest && *config.last_local_digest != digest) {
    if (config.local_change_seen_at) {
      // Later edits do not restart the wait, because the first-seen time is kept. Age is cut to
      // whole seconds: 29.9 gives 29 and waits, 30 runs.
      const auto age = age_seconds(*config.local_change_seen_at, now_ns);
      // An unreadable time never settles: only a matching digest or a manual run clears it.
      d.run = age && *age >= kChangeSettleSeconds;
    } else {
      config.local_change_seen_at = rfc3339_utc_from_ns(now_ns);
      d.save = true;
    }
    // While a change is pending the periodic rule is not consulted, even if the last success is
    // 400 seconds old.
    return d;
  }
  if (config.local_change_seen_at) {
    config.local_change_seen_at.reset();
    d.save = true;
  }
  if (!config.last_success_at) {
    d.run = true;
  } else {
    const auto age = age_seconds(*config.last_success_at, now_ns);
    d.run = !age || *age >= kPeriodicRunSeconds;
  }
  return d;
}

bool sync_if_enabled(SharedState& shared, const outbox::LineSender& sender, ScheduleClock& clock) {
  {
    auto guard = shared.lock();
    AppState& state = *guard;
    auto& conn = state.db->conn();
    auto config = load_config(conn);
    if (!config) return false;
    if (!automatic_sync_allowed(*config, clock.utc_now_ns())) return false;
    const auto key = local_vault_key(*state.secrets, *config);
    if (!key) return false;
    const LocalSnapshot local = capture(state, *key, selection(*config), config->include_secrets,
                                        config->plugin_intents, identity_overrides(*config));
    const std::string digest = snapshot_digest(local);
    const TickDecision d = decide_tick(*config, digest, clock.utc_now_ns());
    // Saved before the run check: if the first-seen time were lost on a tick that does not run,
    // every tick would record it anew and the change would never settle.
    if (d.save) save_config(conn, *config);
    if (!d.run) return false;
  }
  NoSyncProgress quiet;
  try {
    sync_now_with(shared, sender, quiet);
  } catch (const Error&) {
    // Recorded on the settings by the run; the back-off it set gates the next ticks.
  }
  return true;
}

int64_t next_tick_index(ScheduleClock::Steady::time_point start, int64_t done, ScheduleClock::Steady::time_point now,
                        ScheduleClock::Steady::duration interval) {
  // With 30-second steps and tick 1 done, finishing at 95 s gives 3 whole steps plus a remainder,
  // so index 4 (120 s); finishing at exactly 90 s gives 3, due at once. The interval must be
  // positive, as it is a divisor.
  const auto elapsed = now - start;
  if (elapsed.count() <= 0) return done + 1;
  const int64_t whole = elapsed / interval;
  const int64_t at_or_after = whole + (elapsed % interval != ScheduleClock::Steady::duration::zero() ? 1 : 0);
  return std::max(done + 1, at_or_after);
}

void run_ticker(ScheduleClock& clock, std::stop_token stop, const std::function<void()>& tick,
                ScheduleClock::Steady::duration interval) {
  const auto start = clock.steady_now();
  int64_t index = 0;
  while (clock.sleep_until(start + index * interval, stop)) {
    tick();
    if (stop.stop_requested()) return;
    index = next_tick_index(start, index, clock.steady_now(), interval);
  }
}

SyncTicker::SyncTicker(std::shared_ptr<SharedState> shared, outbox::LineSender sender)
    : thread_([this, shared = std::move(shared), sender = std::move(sender)] {
        platform::set_current_thread_name("kivo-sync-tick");
        CancelToken stop;
        {
          auto guard = shared->lock();
          stop = guard->shutdown_signal.token();
        }
        {
          std::unique_lock lk(mu_);
          // The wait returns the predicate's value, so a shutdown before begin() ends the thread
          // without a tick.
          if (!begun_cv_.wait(lk, stop.stop_token(), [&] { return begun_; })) return;
        }
        run_ticker(system_schedule_clock(), stop.stop_token(), [&] {
          // An exception leaving the thread function would terminate the process.
          try {
            sync_if_enabled(*shared, sender, system_schedule_clock());
          } catch (const std::exception&) {
            // A tick's error (or a run cancelled at shutdown) ends only that tick.
          }
        });
      }) {}

void SyncTicker::begin() {
  {
    std::lock_guard lk(mu_);
    begun_ = true;
  }
  begun_cv_.notify_all();
}

SyncTicker::~SyncTicker() {
  // Blocks until the shutdown signal has turned and any running tick has returned.
  if (thread_.joinable()) thread_.join();
}

}  // namespace kivo::sync
