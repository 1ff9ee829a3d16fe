// The background schedule of config sync: the gates and the decision of one tick, the tick
// grid with missed ticks skipped, whole ticks against a real state and the in-memory WebDAV
// server, and a run cancelled by the host's shutdown. A virtual clock drives every wait.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "db/settings.hpp"
#include "fake_webdav.hpp"
#include "scoped_env.hpp"
#include "state.hpp"
#include "support/base64.hpp"
#include "support/rfc3339.hpp"
#include "sync/coordinator.hpp"
#include "sync/http.hpp"
#include "sync/local_state.hpp"
#include "sync/schedule.hpp"
#include "sync_state_fixture.hpp"

namespace kivo::sync {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
// 2026-12-15T10:00:00Z
constexpr int64_t kNow = 1'797'328'800LL * kSecond;

std::string at(int64_t offset_seconds) { return rfc3339_utc_from_ns(kNow + offset_seconds * kSecond); }

// Virtual time: a wait returns at once with the clock moved to its deadline.
class FakeClock final : public ScheduleClock {
 public:
  explicit FakeClock(int64_t utc_ns = kNow) : utc_(utc_ns) {}
  int64_t utc_now_ns() override { return utc_ + elapsed().count(); }
  Steady::time_point steady_now() override { return steady_; }
  bool sleep_until(Steady::time_point deadline, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    steady_ = std::max(steady_, deadline);
    return !stop.stop_requested();
  }
  void advance(std::chrono::nanoseconds d) { steady_ += std::chrono::duration_cast<Steady::duration>(d); }
  std::chrono::nanoseconds elapsed() const { return steady_ - origin_; }

 private:
  int64_t utc_;
  Steady::time_point origin_{};
  Steady::time_point steady_{};
};

StoredConfig automatic() {
  StoredConfig c = testing::test_config();
  c.enabled = true;
  c.automatic_sync = true;
  return c;
}

TEST(SyncScheduleGates, WhatHoldsAutomaticRunsBack) {
  struct Case {
    const char* name;
    std::function<void(StoredConfig&)> edit;
    bool allowed;
  };
  const Case cases[] = {
      {"all on", [](StoredConfig&) {}, true},
      {"disabled", [](StoredConfig& c) { c.enabled = false; }, false},
      {"manual only", [](StoredConfig& c) { c.automatic_sync = false; }, false},
      {"paused", [](StoredConfig& c) { c.paused = true; }, false},
      {"locked", [](StoredConfig& c) { c.last_error_code = "LOCKED"; }, false},
      {"auth", [](StoredConfig& c) { c.last_error_code = "AUTH_REQUIRED"; }, false},
      {"unsupported", [](StoredConfig& c) { c.last_error_code = "UNSUPPORTED_SERVER"; }, false},
      {"conflict waits only for the back-off", [](StoredConfig& c) { c.last_error_code = "CONFLICT"; }, true},
      {"offline", [](StoredConfig& c) { c.last_error_code = "OFFLINE"; }, true},
      {"error", [](StoredConfig& c) { c.last_error_code = "ERROR"; }, true},
      {"a code in another case", [](StoredConfig& c) { c.last_error_code = "locked"; }, true},
      {"back-off ahead", [](StoredConfig& c) { c.next_retry_at = at(1); }, false},
      {"back-off ahead by a nanosecond", [](StoredConfig& c) { c.next_retry_at = rfc3339_utc_from_ns(kNow + 1); }, false},
      {"back-off ending now", [](StoredConfig& c) { c.next_retry_at = at(0); }, true},
      {"back-off over", [](StoredConfig& c) { c.next_retry_at = at(-5); }, true},
      {"back-off unreadable", [](StoredConfig& c) { c.next_retry_at = "soon"; }, true},
      {"back-off in another offset", [](StoredConfig& c) { c.next_retry_at = "2026-12-15T11:00:10+01:00"; }, false},
  };
  for (const auto& c : cases) {
    StoredConfig config = automatic();
    c.edit(config);
    EXPECT_EQ(automatic_sync_allowed(config, kNow), c.allowed) << c.name;
  }
}

TEST(SyncScheduleDecision, SettleAndPeriodicRules) {
  struct Case {
    const char* name;
    std::optional<std::string> last_digest;
    std::optional<std::string> seen;
    std::optional<std::string> success;
    bool save;
    bool run;
    std::optional<std::string> seen_after;
  };
  const std::string kNowText = at(0);
  const Case cases[] = {
      // No recorded digest counts as no change.
      {"fresh device", std::nullopt, std::nullopt, std::nullopt, false, true, std::nullopt},
      {"unchanged, success 299 s ago", "same", std::nullopt, at(-299), false, false, std::nullopt},
      {"unchanged, success 300 s ago", "same", std::nullopt, at(-300), false, true, std::nullopt},
      {"unchanged, success 299.9 s ago", "same", std::nullopt, rfc3339_utc_from_ns(kNow - 299'900'000'000), false,
       false, std::nullopt},
      {"unchanged, success unreadable", "same", std::nullopt, "yesterday", false, true, std::nullopt},
      {"unchanged, success in the future", "same", std::nullopt, at(400), false, false, std::nullopt},
      {"change back clears the seen time", "same", at(-10), at(-10), true, false, std::nullopt},
      {"change back, periodic due", "same", at(-10), at(-301), true, true, std::nullopt},
      {"first sight of a change", "other", std::nullopt, at(-1000), true, false, kNowText},
      {"change seen 29 s ago", "other", at(-29), at(-1000), false, false, at(-29)},
      {"change seen 29.999 s ago", "other", rfc3339_utc_from_ns(kNow - 29'999'000'000), std::nullopt, false, false,
       rfc3339_utc_from_ns(kNow - 29'999'000'000)},
      {"change seen 30 s ago", "other", at(-30), at(-1000), false, true, at(-30)},
      {"change seen time unreadable", "other", "garbage", std::nullopt, false, false, "garbage"},
  };
  for (const auto& c : cases) {
    StoredConfig config = automatic();
    config.last_local_digest = c.last_digest;
    config.local_change_seen_at = c.seen;
    config.last_success_at = c.success;
    const TickDecision d = decide_tick(config, "same", kNow);
    EXPECT_EQ(d.save, c.save) << c.name;
    EXPECT_EQ(d.run, c.run) << c.name;
    EXPECT_EQ(config.local_change_seen_at, c.seen_after) << c.name;
  }
}

TEST(SyncScheduleDecision, AgesAreWholeSecondsTowardZero) {
  EXPECT_EQ(age_seconds(at(-30), kNow), 30);
  EXPECT_EQ(age_seconds(rfc3339_utc_from_ns(kNow - 1), kNow), 0);
  EXPECT_EQ(age_seconds(rfc3339_utc_from_ns(kNow + 1'500'000'000), kNow), -1);
  EXPECT_EQ(age_seconds("2026-12-15T10:00:00.000000001Z", kNow + 30 * kSecond), 29);
  EXPECT_GT(*age_seconds("0001-01-01T00:00:00Z", kNow), 60'000'000'000LL);
  EXPECT_LT(*age_seconds("9999-12-31T23:59:59+00:00", kNow), -200'000'000'000LL);
  EXPECT_EQ(age_seconds("2026-12-15 10:00:00", kNow), std::nullopt);
  EXPECT_EQ(age_seconds("", kNow), std::nullopt);
}

TEST(SyncScheduleTicker, FirstTickAtOnceThenTheGridSkippingMissedTicks) {
  FakeClock clock;
  std::stop_source stop;
  std::vector<int64_t> ticks;  // seconds after the start
  // Run lengths of the ticks: the third takes 75 s, so the ticks due at 90 and 120 s are
  // missed and the next comes at 150 s; the fifth ends exactly on the grid.
  const std::vector<int64_t> lengths = {1, 0, 75, 2, 28, 0};
  run_ticker(clock, stop.get_token(), [&] {
    ticks.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.elapsed()).count());
    clock.advance(std::chrono::seconds(lengths[ticks.size() - 1]));
    if (ticks.size() == lengths.size()) stop.request_stop();
  });
  EXPECT_EQ(ticks, (std::vector<int64_t>{0, 30, 60, 150, 180, 210}));
}

TEST(SyncScheduleTicker, NextTickIndex) {
  using namespace std::chrono;
  const ScheduleClock::Steady::time_point start{};
  EXPECT_EQ(next_tick_index(start, 0, start + seconds(1)), 1);
  EXPECT_EQ(next_tick_index(start, 0, start), 1);               // a tick never repeats
  EXPECT_EQ(next_tick_index(start, 1, start + seconds(60)), 2);  // ends on the grid
  EXPECT_EQ(next_tick_index(start, 1, start + seconds(61)), 3);
  EXPECT_EQ(next_tick_index(start, 2, start + seconds(3600)), 120);
}

TEST(SyncScheduleTicker, TheRealClockWakesOnStop) {
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] {
    int ticks = 0;
    run_ticker(system_schedule_clock(), stop.get_token(), [&] { ++ticks; });
    return ticks;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop.request_stop();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(done.get(), 1);  // the immediate tick, then the wait for the next one
}

// A configured device over the in-memory WebDAV server.
class SyncTicks : public testing::SyncTempRoot {
 protected:
  SyncTicks() : home_("HOME", (root_ / "home").c_str()), agents_("KIVO_DESKTOP_AGENTS_DIR", (root_ / "agents").c_str()) {
    std::filesystem::create_directories(root_ / "home");
  }
  StoredConfig config() { return peer_.config(); }
  void edit(const std::function<void(StoredConfig&)>& f) { peer_.edit(f); }
  void set_theme(const std::string& theme) { peer_.set_theme(theme); }
  bool tick(FakeClock& clock) { return sync_if_enabled(*shared_, sender_, clock); }
  size_t requests() { return dav_.server().requests().size(); }

  testing::ScopedEnv home_;
  testing::ScopedEnv agents_;
  testing::FakeWebDav dav_;
  testing::SyncPeer peer_{root_ / "data", dav_.base_url() + "/dav"};
  SharedState* shared_ = &peer_.shared();
  const outbox::LineSender& sender_ = peer_.sender();
};

int64_t real_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(SyncTicks, ARunAtOnceThenASettledChange) {
  FakeClock clock(real_now_ns());
  ASSERT_TRUE(tick(clock));  // nothing recorded yet: the first tick runs
  const StoredConfig first = config();
  ASSERT_TRUE(first.last_success_at && first.last_local_digest) << first.last_error.value_or("");
  const size_t after_first = requests();

  // Nothing changed and the last success is fresh: no run, no request, nothing saved.
  EXPECT_FALSE(tick(clock));
  EXPECT_EQ(requests(), after_first);
  EXPECT_EQ(config(), first);

  set_theme("dark");
  EXPECT_FALSE(tick(clock));  // seen now
  const StoredConfig seen = config();
  ASSERT_TRUE(seen.local_change_seen_at);
  clock.advance(std::chrono::seconds(29));
  EXPECT_FALSE(tick(clock));
  EXPECT_EQ(config(), seen);
  EXPECT_EQ(requests(), after_first);
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(tick(clock));
  const StoredConfig synced = config();
  EXPECT_NE(synced.last_local_digest, first.last_local_digest);
  EXPECT_FALSE(synced.local_change_seen_at);
  EXPECT_NE(synced.last_revision_id, first.last_revision_id);

  // 300 s after the last success the periodic run comes, with nothing to upload.
  edit([&](StoredConfig& c) { c.last_success_at = rfc3339_utc_from_ns(clock.utc_now_ns() - 300 * kSecond); });
  const size_t before_periodic = requests();
  EXPECT_TRUE(tick(clock));
  size_t puts = 0;
  const auto all = dav_.server().requests();
  for (size_t i = before_periodic; i < all.size(); ++i) puts += all[i].method == "PUT";
  EXPECT_EQ(puts, 0u);
}

TEST_F(SyncTicks, GatesEndTheTickBeforeAnyCapture) {
  FakeClock clock(real_now_ns());
  edit([](StoredConfig& c) { c.paused = true; });
  const StoredConfig paused = config();
  EXPECT_FALSE(tick(clock));
  EXPECT_EQ(config(), paused);
  EXPECT_EQ(requests(), 0u);

  // Without the vault key the tick ends quietly.
  edit([](StoredConfig& c) { c.paused = false; });
  {
    auto g = shared_->lock();
    g->secrets->remove(vault_key_ref("vault-1"));
  }
  EXPECT_FALSE(tick(clock));
  EXPECT_EQ(requests(), 0u);
}

TEST_F(SyncTicks, AFailedRunBacksOffTheNextTicks) {
  FakeClock clock(real_now_ns());
  testing::FakeDavOptions o;
  o.intercept = [](const testing::FakeRequest&) -> std::optional<testing::FakeResponse> {
    return testing::FakeResponse{503, {}, "busy"};
  };
  dav_.set_options(o);
  EXPECT_TRUE(tick(clock));  // the run fails and records its back-off
  const StoredConfig failed = config();
  ASSERT_TRUE(failed.next_retry_at);
  EXPECT_EQ(failed.retry_count, 1u);
  const size_t after = requests();
  EXPECT_FALSE(tick(clock));
  EXPECT_EQ(requests(), after);
  clock.advance(std::chrono::seconds(9));  // the first back-off is 2 to 8 seconds
  dav_.set_options({});
  EXPECT_TRUE(tick(clock));
  EXPECT_EQ(config().retry_count, 0u);
}

TEST_F(SyncTicks, ShutdownCancelsARunAtItsCurrentRequest) {
  // The server holds every upload until the test lets it go. The gate outlives this body (the
  // server's thread may still be in it when an assertion ends the test), and is opened on every
  // way out.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool stalled = false, release = false;
    void open() {
      {
        std::lock_guard lk(mu);
        release = true;
      }
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  testing::FakeDavOptions o;
  o.intercept = [gate](const testing::FakeRequest& r) -> std::optional<testing::FakeResponse> {
    if (r.method != "PUT") return std::nullopt;
    std::unique_lock lk(gate->mu);
    gate->stalled = true;
    gate->cv.notify_all();
    gate->cv.wait(lk, [&] { return gate->release; });
    return testing::FakeResponse{503, {}, ""};
  };
  dav_.set_options(o);
  set_theme("dark");
  const StoredConfig before = config();
  auto run = std::async(std::launch::async, [&] {
    NoSyncProgress quiet;
    try {
      sync_now_with(*shared_, sender_, quiet);
    } catch (const Cancelled&) {
      return std::string("cancelled");
    } catch (const Error& e) {
      return e.message();
    }
    return std::string("finished");
  });
  // Left before the run's future, which waits for the run.
  struct Opener {
    std::shared_ptr<Gate> gate;
    ~Opener() { gate->open(); }
  } opener{gate};
  {
    std::unique_lock lk(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lk, std::chrono::seconds(10), [&] { return gate->stalled; }));
  }
  const auto t0 = std::chrono::steady_clock::now();
  {
    auto g = shared_->lock();
    g->shutdown();
  }
  const auto status = run.wait_for(std::chrono::seconds(5));
  gate->open();
  ASSERT_EQ(status, std::future_status::ready);
  EXPECT_EQ(run.get(), "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  // Nothing recorded, nothing published: only lastRunAt of the local phase moved.
  StoredConfig after = config();
  EXPECT_FALSE(after.last_error_code);
  EXPECT_EQ(after.retry_count, 0u);
  EXPECT_FALSE(dav_.object("/dav/vault/vault-1/head"));
  after.last_run_at = before.last_run_at;
  EXPECT_EQ(after, before);
  // A run that starts after shutdown stops before it reads anything.
  NoSyncProgress quiet;
  const size_t n = requests();
  EXPECT_THROW(sync_once(*shared_, sender_, quiet), Cancelled);
  EXPECT_EQ(requests(), n);
}

}  // namespace
}  // namespace kivo::sync
