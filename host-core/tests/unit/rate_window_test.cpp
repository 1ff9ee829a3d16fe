// The sliding one-minute window of the plugin session writes, on a clock moved by hand.
#include <gtest/gtest.h>

#include "support/rate_window.hpp"

namespace kivo {
namespace {

using namespace std::chrono_literals;

TEST(RateWindowTest, SlidesPerKeyAndForgetsRefusals) {
  RateWindow::Instant now = RateWindow::Instant{} + 1h;
  RateWindow window([&] { return now; });
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(window.allow("p1", 5)) << i;
    now += 1s;
  }
  EXPECT_FALSE(window.allow("p1", 5));
  EXPECT_TRUE(window.allow("p2", 5));  // each plugin has its own list
  // The first call is 59.999 s old: still counted; a refusal adds nothing.
  now += 54s + 999ms;
  EXPECT_FALSE(window.allow("p1", 5));
  now += 1ms;  // 60 s: the first call drops out, and only it
  EXPECT_TRUE(window.allow("p1", 5));
  EXPECT_FALSE(window.allow("p1", 5));
  now += 1s;
  EXPECT_TRUE(window.allow("p1", 5));
  // Limits are per call site: the same window with a larger limit lets more through.
  EXPECT_TRUE(window.allow("p1", 20));
}

}  // namespace
}  // namespace kivo
