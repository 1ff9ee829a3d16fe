// The per-session record of what each session saw of each file, with its bounds.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tools/hashline/store.hpp"

namespace kivo::tools::hashline {
namespace {

TEST(HashlineStore, RecordingTheSameSnapshotGrowsItsSeenSet) {
  HashlineStore s;
  // The text and tag identify a snapshot. Recording both again merges the new lines into the old
  // set, and the text is counted once: 4 bytes, not 8.
  EXPECT_EQ(s.record("s", "/a", "x\ny\n", "1111", {1, 2}), "1111");
  s.record("s", "/a", "x\ny\n", "1111", {5});
  EXPECT_EQ(s.snapshot_count("s", "/a"), 1u);
  EXPECT_EQ(s.latest_matching_text("s", "/a", "x\ny\n")->seen, (SeenLines{1, 2, 5}));
  EXPECT_EQ(s.text_bytes("s"), 4u);
  // Another text under the same tag (a collision) is a snapshot of its own.
  s.record("s", "/a", "other", "1111", {});
  EXPECT_EQ(s.snapshot_count("s", "/a"), 2u);
  // With two snapshots under one tag the lookup by tag returns the newer. Finding the older one
  // takes its text, which is why the next check goes by text.
  EXPECT_EQ(s.lookup_tag("s", "/a", "1111")->text, "other");
  EXPECT_EQ(s.latest_matching_text("s", "/a", "x\ny\n")->seen, (SeenLines{1, 2, 5}));
}

TEST(HashlineStore, HistoryKeepsTheNewestFour) {
  HashlineStore s;
  // Tags run from 0000 to 0004, and the fifth record pushes out the first. The four texts that
  // stay have 5 bytes each, which the byte count below has to reflect.
  for (int i = 0; i < 5; ++i) s.record("s", "/a", "text" + std::to_string(i), "000" + std::to_string(i), {});
  EXPECT_EQ(s.snapshot_count("s", "/a"), 4u);
  EXPECT_FALSE(s.lookup_tag("s", "/a", "0000"));
  EXPECT_TRUE(s.lookup_tag("s", "/a", "0001"));
  EXPECT_EQ(s.text_bytes("s"), 4u * 5);
  // Tags are compared ignoring ASCII case.
  s.record("s", "/b", "b", "00AF", {});
  EXPECT_TRUE(s.lookup_tag("s", "/b", "00af"));
  EXPECT_FALSE(s.lookup_tag("s", "/b", "00AE"));
  // Snapshots belong to one session; another session does not find them under the same path and
  // tag.
  EXPECT_FALSE(s.lookup_tag("t", "/b", "00AF"));
}

TEST(HashlineStore, LargeTextsAreRecordedByTagOnly) {
  HashlineStore s;
  const std::string big(3000000, 'x');
  s.record("s", "/big", big, "ABCD", {1});
  EXPECT_TRUE(s.lookup_tag("s", "/big", "ABCD"));
  // The tag is remembered so that an old one can still be recognised. Without the text a lookup by
  // text finds nothing, and the snapshot adds nothing to the byte count.
  EXPECT_FALSE(s.lookup_tag("s", "/big", "ABCD")->text_kept);
  EXPECT_FALSE(s.latest_matching_text("s", "/big", big));
  EXPECT_EQ(s.text_bytes("s"), 0u);
  // A text of exactly the limit is still kept; the bound is inclusive.
  const std::string edge(kMaxKeptTextBytes, 'y');
  s.record("s", "/edge", edge, "EEEE", {});
  EXPECT_TRUE(s.latest_matching_text("s", "/edge", edge));
  EXPECT_EQ(s.text_bytes("s"), kMaxKeptTextBytes);
}

TEST(HashlineStore, SessionBoundsDropTheLeastRecentlyRecordedFiles) {
  HashlineStore s;
  // 64 files fill the session, so the next new path has to push one out.
  for (int i = 0; i < 64; ++i) s.record("s", "/f" + std::to_string(i), "t", "0000", {});
  // Looking up does not count as use; recording does.
  EXPECT_TRUE(s.lookup_tag("s", "/f0", "0000"));
  // Recording /f1 again makes it recent and leaves /f0 as the oldest. That is why /f64 displaces
  // /f0, and why /f2 is still there afterwards.
  s.record("s", "/f1", "t", "0000", {});
  s.record("s", "/f64", "t", "0000", {});
  EXPECT_EQ(s.path_count("s"), 64u);
  EXPECT_FALSE(s.lookup_tag("s", "/f0", "0000"));
  EXPECT_TRUE(s.lookup_tag("s", "/f1", "0000"));
  EXPECT_TRUE(s.lookup_tag("s", "/f2", "0000"));

  HashlineStore bytes;
  const std::string two_mb(2000000, 'z');
  // Four texts of 2000000 bytes fit. A fifth would bring the total to 10000000, so the oldest file
  // goes and the total returns to 8000000.
  for (int i = 0; i < 4; ++i) bytes.record("s", "/p" + std::to_string(i), two_mb, "0000", {});
  EXPECT_EQ(bytes.text_bytes("s"), 8000000u);
  EXPECT_EQ(bytes.path_count("s"), 4u);
  bytes.record("s", "/p4", two_mb, "0000", {});
  EXPECT_EQ(bytes.path_count("s"), 4u);
  EXPECT_EQ(bytes.text_bytes("s"), 8000000u);
  EXPECT_FALSE(bytes.lookup_tag("s", "/p0", "0000"));
  EXPECT_TRUE(bytes.lookup_tag("s", "/p1", "0000"));
}

TEST(HashlineStore, Registers) {
  HashlineStore s;
  // 16 registers is the most a session holds, so r16 below has to displace one.
  for (int i = 0; i < 16; ++i) s.put_register("s", "r" + std::to_string(i), {std::to_string(i)});
  EXPECT_EQ(s.get_register("s", "r0"), std::vector<std::string>{"0"});  // reading does not save it
  s.put_register("s", "r1", {"again"});                                 // stored again: now the newest
  s.put_register("s", "r16", {"16"});
  EXPECT_FALSE(s.get_register("s", "r0"));
  EXPECT_EQ(s.get_register("s", "r1"), std::vector<std::string>{"again"});
  s.put_register("s", "r17", {"17"});
  // The order of age was r2, r3 and so on once r1 had been stored again, so r17 displaces r2 and
  // r1 stays.
  EXPECT_FALSE(s.get_register("s", "r2"));
  EXPECT_TRUE(s.get_register("s", "r1"));
  // Register names are case-sensitive, unlike tags.
  EXPECT_FALSE(s.get_register("s", "R1"));
  EXPECT_FALSE(s.get_register("t", "r1"));
}

TEST(HashlineStore, ForgettingPathsSessionsAndEverything) {
  HashlineStore s;
  s.record("s", "/a", "aa", "0001", {1});
  s.record("t", "/a", "aa", "0001", {1});
  s.put_register("s", "keep", {"k"});
  s.invalidate_path("s", "/a");
  EXPECT_FALSE(s.lookup_tag("s", "/a", "0001"));
  EXPECT_TRUE(s.lookup_tag("t", "/a", "0001"));
  EXPECT_EQ(s.text_bytes("s"), 0u);
  // Forgetting a file leaves the registers of the session alone, so rows cut from it can still be
  // pasted.
  EXPECT_TRUE(s.get_register("s", "keep"));
  // A session that does not exist is accepted without any effect.
  s.invalidate_path("nobody", "/a");

  // Lines are merged just into a snapshot with exactly this text. Marking them on another text
  // would count lines as seen that were not shown.
  s.merge_seen_lines("t", "/a", "not the text", {7});
  EXPECT_EQ(s.latest_matching_text("t", "/a", "aa")->seen, (SeenLines{1}));
  s.merge_seen_lines("t", "/a", "aa", {7});
  EXPECT_EQ(s.latest_matching_text("t", "/a", "aa")->seen, (SeenLines{1, 7}));

  s.drop_session("s");
  EXPECT_FALSE(s.get_register("s", "keep"));
  s.record("s", "/b", "b", "0002", {});
  // Recording after the drop starts the session afresh: the count is 1, with nothing left of the
  // old one.
  EXPECT_EQ(s.path_count("s"), 1u);
  s.drop_all();
  EXPECT_EQ(s.path_count("s"), 0u);
  EXPECT_FALSE(s.lookup_tag("t", "/a", "0001"));
}

TEST(HashlineStore, ConcurrentSessionsStayConsistent) {
  HashlineStore s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing it while the
    // threads run. The store is shared by reference and outlives them, since they are joined
    // below.
    threads.emplace_back([&s, t] {
      // Eight threads share two sessions, four on each, so there is contention inside a session as
      // well as between sessions.
      const std::string sid = "s" + std::to_string(t % 2);
      for (int i = 0; i < 2000; ++i) {
        // 80 paths are more than the 64 a session holds, so files are being displaced while other
        // threads record, look up and invalidate them.
        const std::string key = "/f" + std::to_string(i % 80);
        s.record(sid, key, std::string(static_cast<size_t>(i % 50), 'x'), "00" + std::to_string(10 + i % 50), {1});
        (void)s.lookup_tag(sid, key, "0010");
        if (i % 7 == 0) s.invalidate_path(sid, key);
        // 20 register names against a limit of 16 do the same for registers.
        if (i % 11 == 0) s.put_register(sid, "r" + std::to_string(i % 20), {"a"});
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const char* sid : {"s0", "s1"}) {
    // Which files remain depends on how the threads interleave, so just the bounds are checked.
    // They have to hold for any order.
    EXPECT_LE(s.path_count(sid), kPathsPerSession);
    EXPECT_LE(s.text_bytes(sid), kSessionTextBytes);
  }
}

}  // namespace
}  // namespace kivo::tools::hashline
