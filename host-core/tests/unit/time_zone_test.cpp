// Time zones from the system's compiled zone files: offsets against the C library's reading of
// the same files over three centuries (fat files, and slim ones compiled here with zic whose
// later years come from the footer's rule), local readings around clock changes, the footer
// rules the format allows and refuses, and damaged files.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mutations.hpp"
#include "scoped_env.hpp"
#include "support/files.hpp"
#include "support/local_zone.hpp"
#include "support/time_zone.hpp"
#include "host_client.hpp"
#include "test_files.hpp"

namespace kivo::time {
namespace {

namespace fs = std::filesystem;
using Kind = TimeZone::LocalReading::Kind;

constexpr int64_t kHour = 3600;
const fs::path kZoneFolder = "/usr/share/zoneinfo";

// Zones with the awkward cases: southern and negative daylight time, half-hour and 30-minute
// daylight shifts, rule times past midnight and before it, offsets that changed for good.
const char* const kZones[] = {
    "America/New_York", "Europe/Berlin",       "Europe/Dublin",   "Australia/Sydney", "Australia/Lord_Howe",
    "Asia/Kolkata",     "America/Sao_Paulo",   "Pacific/Apia",    "America/Nuuk",     "Asia/Jerusalem",
    "Africa/Casablanca", "America/Santiago",   "Antarctica/Troll", "UTC",
};

// Unix seconds of a UTC date and time.
int64_t utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = static_cast<int>(m) - 1;
  t.tm_mday = static_cast<int>(d);
  t.tm_hour = h;
  t.tm_min = mi;
  return static_cast<int64_t>(::timegm(&t));
}

// The C library's offset of a zone file at an instant.
long libc_offset(const fs::path& file, int64_t t) {
  testing::ScopedEnv env("TZ", (":" + file.string()).c_str());
  ::tzset();
  const time_t tt = static_cast<time_t>(t);
  struct tm out {};
  ::localtime_r(&tt, &out);
  return out.tm_gmtoff;
}

TimeZone load(const fs::path& file) {
  auto zone = TimeZone::from_tzif(files::read_file(file));
  EXPECT_TRUE(zone) << file << ": " << zone.error();
  return zone ? std::move(*zone) : TimeZone::utc();
}

// Every few days from 1902 to 2120 (with a varying hour, so that clock changes are crossed at
// many times of day): the same offset as the C library, inside a period that holds the instant.
void expect_like_libc(const fs::path& file) {
  const TimeZone zone = load(file);
  int mismatches = 0;
  for (int64_t t = utc(1902, 1, 1), k = 0; t < utc(2120, 1, 1); t += 4 * 86400 + (k++ % 24) * kHour + 7) {
    const auto p = zone.period_at(t);
    ASSERT_LE(p.begin, t) << file;
    ASSERT_LT(t, p.end) << file;
    const long expected = libc_offset(file, t);
    if (p.offset != expected && ++mismatches <= 5) {
      ADD_FAILURE() << file << " at " << t << ": " << p.offset << " vs the C library's " << expected;
    }
    // The period's own edges: the same offset at its start, another period from its end.
    EXPECT_EQ(zone.period_at(p.begin).offset, p.offset);
    if (p.end != TimeZone::kMaxTime) EXPECT_EQ(zone.period_at(p.end).begin, p.end);
  }
}

std::vector<fs::path> system_zone_files() {
  std::vector<fs::path> out;
  for (const char* name : kZones) {
    if (fs::exists(kZoneFolder / name)) out.push_back(kZoneFolder / name);
  }
  return out;
}

TEST(TimeZone, SystemZonesAgreeWithTheCLibrary) {
  const auto files = system_zone_files();
  if (files.empty()) GTEST_SKIP() << "no zone files in " << kZoneFolder;
  for (const auto& f : files) expect_like_libc(f);
}

// Zone sources compiled here as slim files: few or no transitions, the rest from the footer.
TEST(TimeZone, SlimFilesFollowTheirFooterRule) {
  if (std::system("command -v zic >/dev/null 2>&1") != 0) GTEST_SKIP() << "zic is not installed";
  testing::TempDir dir;
  const std::string source =
      "Rule\tUS\t2007\tmax\t-\tMar\tSun>=8\t2:00\t1:00\tD\n"
      "Rule\tUS\t2007\tmax\t-\tNov\tSun>=1\t2:00\t0\tS\n"
      "Zone\tTest/Eastern\t-5:00\tUS\tE%sT\n"
      "Rule\tEU\t1981\tmax\t-\tMar\tlastSun\t1:00u\t1:00\tS\n"
      "Rule\tEU\t1996\tmax\t-\tOct\tlastSun\t1:00u\t0\t-\n"
      "Zone\tTest/Dublin\t1:00\tEU\tIST/GMT\n"
      "Rule\tAU\t2008\tmax\t-\tApr\tSun>=1\t2:00s\t0\tS\n"
      "Rule\tAU\t2008\tmax\t-\tOct\tSun>=1\t2:00s\t1:00\tD\n"
      "Zone\tTest/Sydney\t10:00\tAU\tAE%sT\n"
      "Zone\tTest/Fixed\t5:30\t-\tIST\n"
      "Rule\tWG\t2023\tmax\t-\tMar\tlastSat\t-2:00\t1:00\t-\n"
      "Rule\tWG\t2023\tmax\t-\tOct\tlastSat\t-1:00\t0\t-\n"
      "Zone\tTest/Negative\t-2:00\tWG\t-02/-01\n";
  testing::spit(dir.path() / "zones.txt", source);
  const std::string cmd = "zic -b slim -d '" + (dir.path() / "out").string() + "' '" + (dir.path() / "zones.txt").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  for (const char* name : {"Test/Eastern", "Test/Dublin", "Test/Sydney", "Test/Fixed", "Test/Negative"}) {
    expect_like_libc(dir.path() / "out" / name);
  }
  // The slim file's later years match the system's fat file of the same rules.
  if (fs::exists(kZoneFolder / "America/New_York")) {
    const TimeZone slim = load(dir.path() / "out" / "Test/Eastern");
    const TimeZone fat = load(kZoneFolder / "America/New_York");
    for (int64_t t = utc(2008, 1, 1); t < utc(2036, 1, 1); t += 86400 + 3 * kHour) {
      ASSERT_EQ(slim.period_at(t).offset, fat.period_at(t).offset) << t;
    }
  }
}

TEST(TimeZone, LocalReadingsAroundClockChanges) {
  const TimeZone* ny = find_zone("America/New_York");
  const TimeZone* dublin = find_zone("Europe/Dublin");
  const TimeZone* lord_howe = find_zone("Australia/Lord_Howe");
  if (!ny || !dublin || !lord_howe) GTEST_SKIP() << "zone files missing";
  struct Case {
    const TimeZone* zone;
    int64_t local;
    Kind kind;
    int32_t first, second;
  };
  const Case cases[] = {
      {ny, utc(2026, 6, 1, 12), Kind::unique, -4 * 3600, -4 * 3600},
      {ny, utc(2026, 3, 8, 2, 30), Kind::nonexistent, -5 * 3600, -4 * 3600},
      {ny, utc(2026, 3, 8, 3, 0), Kind::unique, -4 * 3600, -4 * 3600},
      {ny, utc(2026, 3, 8, 1, 59), Kind::unique, -5 * 3600, -5 * 3600},
      {ny, utc(2026, 11, 1, 1, 30), Kind::ambiguous, -4 * 3600, -5 * 3600},
      {ny, utc(2026, 11, 1, 2, 0), Kind::unique, -5 * 3600, -5 * 3600},
      {ny, utc(2080, 3, 10, 2, 30), Kind::nonexistent, -5 * 3600, -4 * 3600},  // from the footer
      // Dublin: winter is its "daylight" time, one hour behind summer.
      {dublin, utc(2026, 3, 29, 1, 30), Kind::nonexistent, 0, 3600},
      {dublin, utc(2026, 10, 25, 1, 30), Kind::ambiguous, 3600, 0},
      // Lord Howe moves by half an hour.
      {lord_howe, utc(2026, 10, 4, 2, 15), Kind::nonexistent, 10 * 3600 + 1800, 11 * 3600},
      {lord_howe, utc(2026, 4, 5, 1, 45), Kind::ambiguous, 11 * 3600, 10 * 3600 + 1800},
  };
  for (const auto& c : cases) {
    const auto r = c.zone->at_local(c.local);
    EXPECT_EQ(r.kind, c.kind) << c.local;
    EXPECT_EQ(r.first.offset, c.first) << c.local;
    EXPECT_EQ(r.second.offset, c.second) << c.local;
  }
  // Every reading of a week around each change is consistent with the UTC periods.
  for (const auto* zone : {ny, dublin, lord_howe}) {
    for (int64_t local = utc(2026, 1, 1); local < utc(2027, 1, 1); local += 900) {
      const auto r = zone->at_local(local);
      const auto at = [&](int32_t offset) { return zone->period_at(local - offset).offset == offset; };
      switch (r.kind) {
        case Kind::unique:
          ASSERT_TRUE(at(r.first.offset)) << local;
          break;
        case Kind::ambiguous:
          ASSERT_TRUE(at(r.first.offset) && at(r.second.offset) && r.first.offset > r.second.offset) << local;
          break;
        case Kind::nonexistent:
          ASSERT_TRUE(!at(r.first.offset) && !at(r.second.offset) && r.first.offset < r.second.offset) << local;
          break;
      }
    }
  }
}

TEST(TimeZone, FooterRules) {
  struct Case {
    const char* rule;
    bool reads;
    // Offsets expected in mid-January and mid-July 2030 (when the rule reads).
    int32_t january = 0, july = 0;
  };
  const Case cases[] = {
      {"EST5EDT,M3.2.0,M11.1.0", true, -5 * 3600, -4 * 3600},
      {"<+0330>-3:30", true, 12600, 12600},
      {"UTC0", true, 0, 0},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", true, 0, 3600},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", true, -2 * 3600, -3600},
      {"IST-2IDT,M3.4.4/26,M10.5.0", true, 2 * 3600, 3 * 3600},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", true, 11 * 3600, 10 * 3600},
      {"EST5EDT,0/0,J365/25", true, -4 * 3600, -4 * 3600},  // daylight time all year
      {"<-04>4<-03>,J60/0,300", true, -4 * 3600, -3 * 3600},
      {"XXX-1:30:15", true, 5415, 5415},
      {"", false},
      {"EST", false},
      {"EST5EDT", false},  // daylight time without its dates
      {"E5", false},
      {"<AB>5", false},
      {"EST25", false},
      {"EST5EDT,M13.1.0,M11.1.0", false},
      {"EST5EDT,M3.6.0,M11.1.0", false},
      {"EST5EDT,M3.2.7,M11.1.0", false},
      {"EST5EDT,J0,J365", false},
      {"EST5EDT,366,J1", false},
      {"EST5EDT,M3.2.0/168,M11.1.0", false},
      {"EST5EDT,M3.2.0,M11.1.0x", false},
      {"EST5EDT,M3.2.0", false},
      {"EST5:60", false},
  };
  for (const auto& c : cases) {
    auto rule = PosixZoneRule::parse(c.rule);
    ASSERT_EQ(rule.has_value(), c.reads) << c.rule;
    if (!rule) continue;
    EXPECT_EQ(rule->at(utc(2030, 1, 15)).offset, c.january) << c.rule;
    EXPECT_EQ(rule->at(utc(2030, 7, 15)).offset, c.july) << c.rule;
    // The changes it reports enclose the instant, and at the far ends nothing breaks.
    for (int64_t t : {utc(2030, 3, 10, 7), utc(1800, 1, 1), TimeZone::kMinTime, TimeZone::kMaxTime, int64_t{0}}) {
      const auto at = rule->at(t);
      if (at.since) EXPECT_LE(*at.since, t) << c.rule;
      if (at.until) EXPECT_GT(*at.until, t) << c.rule;
    }
  }
}

// The zone of TZ, by name or path, else the system's, else UTC; names that are no zone name
// are never looked up.
TEST(TimeZone, LocalAndNamedZones) {
  if (!find_zone("Europe/Berlin")) GTEST_SKIP() << "zone files missing";
  const int64_t summer = utc(2026, 7, 1);
  for (const char* tz : {"Europe/Berlin", ":Europe/Berlin", "/usr/share/zoneinfo/Europe/Berlin"}) {
    testing::ScopedEnv env("TZ", tz);
    EXPECT_EQ(local_zone()->period_at(summer).offset, 2 * 3600) << tz;
  }
  {
    testing::ScopedEnv env("TZ", "No/Such_Zone");
    ASSERT_NE(local_zone(), nullptr);
  }
  EXPECT_EQ(find_zone("Europe/Berlin"), find_zone("Europe/Berlin"));  // read once, kept
  for (const char* bad : {"", "/etc/passwd", "../zoneinfo/UTC", "Europe//Berlin", "Europe/", "Europe", "a b", "zone.tab"}) {
    EXPECT_EQ(find_zone(bad), nullptr) << bad;
  }
}

// Damaged zone files are refused or read into a zone whose every answer is a period that holds
// the instant; nothing crashes or loops.
TEST(TimeZone, ReaderSurvivesSeededMutations) {
  std::vector<std::string> seeds;
  for (const auto& f : system_zone_files()) seeds.push_back(files::read_file(f));
  if (seeds.empty()) GTEST_SKIP() << "no zone files";
  testing::Mutator m(20240917);
  const std::vector<std::string> tokens = {std::string("TZif2", 5), std::string(4, '\xff'), std::string(8, '\x7f'),
                                           "\n<+99>-99,M12.5.6/167,J365/-167\n", "\n"};
  std::vector<std::string> inputs = m.corpus(seeds, 3000);
  for (int i = 0; i < 500; ++i) inputs.push_back(m.insert(seeds[m.pick(seeds.size())], tokens));
  size_t read = 0;
  for (const auto& input : inputs) {
    auto zone = TimeZone::from_tzif(input);
    if (!zone) continue;
    ++read;
    for (int64_t t : {TimeZone::kMinTime, TimeZone::kMinTime + 1, utc(1800, 1, 1), int64_t{0}, utc(2026, 3, 8, 7),
                      utc(2300, 6, 1), int64_t{1} << 60, TimeZone::kMaxTime - 1}) {
      const auto p = zone->period_at(t);
      ASSERT_LE(p.begin, t);
      ASSERT_LT(t, p.end);
      (void)zone->at_local(t);
    }
  }
  EXPECT_GT(read, 0u);
}

}  // namespace
}  // namespace kivo::time
