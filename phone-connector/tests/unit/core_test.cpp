/*
 * Checks the duplicate filter, the age test for messages and the allow list without any network.
 * The filter reads a fake clock that the tests move by hand, so its checks depend on the order of
 * the steps. The other two are plain calls on fixed values.
 */
#include <gtest/gtest.h>

#include "fake_clock.hpp"
#include "mervo/core.hpp"

namespace kivo::phone::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

TEST(MessageDedup, RemembersKeysForItsWindowOnly) {
  auto clock = std::make_shared<FakeClock>();
  MessageDedup d(300s, clock);
  EXPECT_FALSE(d.IsDuplicate("k"));
  clock->advance(299s);
  EXPECT_TRUE(d.IsDuplicate("k"));  // not renewed by the hit
  clock->advance(2s);
  EXPECT_FALSE(d.IsDuplicate("k"));  // 301 s after: new again, recorded anew
  EXPECT_TRUE(d.IsDuplicate("k"));
  // An empty key is not remembered, so it does not count as a duplicate.
  EXPECT_FALSE(d.IsDuplicate(""));
  EXPECT_FALSE(d.IsDuplicate(""));
}

TEST(MessageDedup, NonPositiveWindowMeansOneMinute) {
  auto clock = std::make_shared<FakeClock>();
  MessageDedup d(0s, clock);
  EXPECT_FALSE(d.IsDuplicate("k"));
  clock->advance(60s);
  // The window includes its end: 60 s is still a repeat, 61 s is not.
  EXPECT_TRUE(d.IsDuplicate("k"));
  clock->advance(1s);
  EXPECT_FALSE(d.IsDuplicate("k"));
}

TEST(OldMessage, TwoSecondsOfGrace) {
  WallTime start(std::chrono::seconds(1'000'000));
  EXPECT_FALSE(IsOldMessage(start - 2s, start));
  EXPECT_TRUE(IsOldMessage(start - 2s - 1ns, start));
  EXPECT_FALSE(IsOldMessage(start + 1h, start));
}

TEST(AllowList, Table) {
  struct Case {
    const char* list;
    const char* user;
    bool admitted;
  } cases[] = {
      {"", "anyone", true},        {"  ", "anyone", true},   {" * ", "anyone", true},
      {"a, B", "b", true},         {"a, B", "A", true},      {"a,b", "c", false},
      {"*,a", "b", false},         {"owner@im", "OWNER@IM", true}, {"a,,b", "", true},
      {"\xC3\x84", "\xC3\xA4", true},
  };
  // A star admits everyone only when it stands alone; in "*,a" it does not admit "b".
  for (const auto& c : cases) EXPECT_EQ(AllowList(c.list, c.user), c.admitted) << c.list << " / " << c.user;
}

}  // namespace
}  // namespace kivo::phone::core
