// Cancellation flags and the one-shot channel the tool calls wait on.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/cancel.hpp"
#include "support/oneshot.hpp"

namespace kivo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(CancelSource, ListenersAndOneWayFlag) {
  CancelSource source;
  EXPECT_FALSE(source.has_listeners());
  {
    CancelToken token = source.token();
    CancelToken copy = token;
    EXPECT_TRUE(source.has_listeners());
    EXPECT_FALSE(copy.cancelled());
    source.cancel();
    EXPECT_TRUE(copy.cancelled());
  }
  EXPECT_FALSE(source.has_listeners());
  EXPECT_TRUE(source.token().cancelled());
  EXPECT_FALSE(CancelToken().cancelled());
  EXPECT_FALSE(static_cast<bool>(CancelToken()));
}

TEST(CancelAny, TurnsWithAnyJoinedFlag) {
  CancelSource a, b;
  CancelAny any;
  any.join(a.token());
  any.join(b.token());
  any.join(CancelToken());
  EXPECT_FALSE(any.cancelled());
  b.cancel();
  EXPECT_TRUE(any.cancelled());

  CancelSource set;
  set.cancel();
  CancelAny late;
  late.join(set.token());
  EXPECT_TRUE(late.cancelled());
}

TEST(OneShot, ValueClosedTimeoutAndStop) {
  {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_TRUE(tx.send(7));
    // The value wins over a deadline that has passed already.
    EXPECT_EQ(rx.wait(Clock::now() - 1s), OneShotWait::value);
    EXPECT_EQ(rx.take(), 7);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.wait(std::nullopt), OneShotWait::closed);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_EQ(rx.wait(Clock::now() + 20ms), OneShotWait::timed_out);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    CancelSource stop;
    std::thread later([&] {
      std::this_thread::sleep_for(20ms);
      stop.cancel();
    });
    const auto start = Clock::now();
    EXPECT_EQ(rx.wait(Clock::now() + 10s, stop.token().stop_token()), OneShotWait::stopped);
    EXPECT_LT(Clock::now() - start, 5s);
    later.join();
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto receiver = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    std::thread sender([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(10ms);
      tx.send(3);
    });
    EXPECT_EQ(rx.wait(Clock::now() + 10s), OneShotWait::value);
    EXPECT_EQ(rx.take(), 3);
    sender.join();
  }
}

}  // namespace
}  // namespace kivo
