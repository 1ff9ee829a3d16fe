/*
 * Answers which UTC offset holds at an instant, and which instants a local clock reading can mean.
 * from_tzif checks the bytes of a zone file and keeps its transitions, their offsets and, where
 * the footer has a readable one, a PosixZoneRule. period_at searches the transitions first and
 * turns to the rule only from the last transition on. at_local builds on period_at: it finds a
 * period near the reading and tests that one and its neighbours. The queries are const and store
 * nothing.
 */
#include "support/time_zone.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace kivo::time {
namespace {

constexpr int64_t kDay = 86400;
// Offsets of a zone file: a little over a day either way (RFC 8536 suggests -89999..93599).
constexpr int32_t kMaxOffset = 93599;
// Rule times of day: RFC 8536 allows -167h..167h.
constexpr int32_t kMaxRuleTime = 167 * 3600 + 59 * 60 + 59;
// Beyond about a billion years from 1970 a rule's changes are not computed: the offset of the
// nearest computed year holds.
constexpr int64_t kRuleLimit = int64_t{1} << 55;

// Rounds down for negative values too, so that the second before 1970 falls on day -1 and not on
// day 0.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and the year of a day count.
int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Undoes days_from_civil but keeps the year alone. The month is still worked out, because January
// and February belong to the next civil year in this March-based count.
int64_t year_of_day(int64_t z) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return yoe + era * 400 + (m <= 2 ? 1 : 0);
}

bool is_leap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int days_in_month(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// 0 for Sunday; 1970-01-01 was a Thursday.
int weekday_of_day(int64_t z) { return static_cast<int>(z + 4 - floor_div(z + 4, 7) * 7); }

// Turns a local reading into UTC. Where the subtraction would overflow, the result stays at the
// bound, the same value that marks an open side of a period.
int64_t sub_offset(int64_t t, int32_t offset) {
  if (offset > 0 && t < TimeZone::kMinTime + offset) return TimeZone::kMinTime;
  if (offset < 0 && t > TimeZone::kMaxTime + offset) return TimeZone::kMaxTime;
  return t - offset;
}

// A cursor over the text of a rule.
class RuleText {
 public:
  explicit RuleText(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  // A zone abbreviation: three or more letters, or <...> of letters, digits, '+' and '-'.
  bool name() {
    // The name is stepped over and not kept. Brackets do not count toward the three characters, so
    // "<+03>" just passes.
    size_t n = 0;
    if (take('<')) {
      while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '+' || s_[i_] == '-')) {
        ++i_;
        ++n;
      }
      return n >= 3 && take('>');
    }
    while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) {
      ++i_;
      ++n;
    }
    return n >= 3;
  }
  // Up to `max_digits` digits, at most `limit`.
  std::optional<int> number(int max_digits, int limit) {
    if (!digit()) return std::nullopt;
    int v = 0;
    for (int k = 0; k < max_digits && digit(); ++k) v = v * 10 + (s_[i_++] - '0');
    // A digit left over after the permitted number is an error, so "123" read with two digits is
    // refused and not split into 12 and 3.
    if (digit() || v > limit) return std::nullopt;
    return v;
  }
  // [+-]hh[:mm[:ss]] in seconds, hours up to `max_hours`.
  std::optional<int32_t> duration(int max_hours) {
    // The sign covers the whole duration, minutes and seconds included: "-1:30" gives -5400.
    const bool negative = take('-');
    if (!negative) take('+');
    auto h = number(3, max_hours);
    if (!h) return std::nullopt;
    int32_t v = *h * 3600;
    if (take(':')) {
      auto m = number(2, 59);
      if (!m) return std::nullopt;
      v += *m * 60;
      if (take(':')) {
        auto sec = number(2, 59);
        if (!sec) return std::nullopt;
        v += *sec;
      }
    }
    return negative ? -v : v;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Big-endian fields of a zone file.
class Bytes {
 public:
  explicit Bytes(std::string_view b) : b_(b) {}
  size_t left() const { return b_.size() - pos_; }
  bool skip(size_t n) {
    // Compares with what is left instead of adding to the position first, so a huge count cannot
    // wrap around, and pos_ never passes the end.
    if (n > left()) return false;
    pos_ += n;
    return true;
  }
  std::optional<std::string_view> take(size_t n) {
    if (n > left()) return std::nullopt;
    auto out = b_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  static uint64_t be(std::string_view s) {
    // Holds up to eight bytes. Reading them as unsigned keeps a byte of 0x80 or more from
    // spreading its sign bit: 01 80 gives 384.
    uint64_t v = 0;
    for (unsigned char c : s) v = (v << 8) | c;
    return v;
  }
  std::string_view rest() const { return b_.substr(pos_); }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

struct Header {
  char version = 0;
  uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
};

std::expected<Header, std::string> read_header(Bytes& in) {
  auto head = in.take(44);
  if (!head || head->substr(0, 4) != "TZif") return std::unexpected("not a TZif file");
  Header h;
  h.version = (*head)[4];
  uint32_t* counts[] = {&h.isutcnt, &h.isstdcnt, &h.leapcnt, &h.timecnt, &h.typecnt, &h.charcnt};
  // The six counts fill bytes 20 to 43 of the 44-byte header, in the order of the array above.
  for (size_t k = 0; k < 6; ++k) *counts[k] = static_cast<uint32_t>(Bytes::be(head->substr(20 + 4 * k, 4)));
  if (h.typecnt == 0 || h.charcnt == 0) return std::unexpected("TZif file without local time types");
  if ((h.isutcnt != 0 && h.isutcnt != h.typecnt) || (h.isstdcnt != 0 && h.isstdcnt != h.typecnt)) {
    return std::unexpected("TZif file with inconsistent counts");
  }
  return h;
}

// Bytes of a data block after its header: a time and a one-byte type index per transition, six
// bytes per type, the abbreviation text, the leap-second records and the two indicator lists. With
// 8-byte times, 2 transitions, 2 types and 8 characters take 16 + 2 + 12 + 8 = 38 bytes.
size_t block_size(const Header& h, size_t time_size) {
  return size_t{h.timecnt} * time_size + h.timecnt + size_t{h.typecnt} * 6 + h.charcnt +
         size_t{h.leapcnt} * (time_size + 4) + h.isstdcnt + h.isutcnt;
}

}  // namespace

std::expected<PosixZoneRule, std::string> PosixZoneRule::parse(std::string_view text) {
  RuleText in(text);
  PosixZoneRule r;
  if (!in.name()) return std::unexpected("zone rule without a standard name");
  auto std_west = in.duration(24);
  if (!std_west) return std::unexpected("zone rule without a standard offset");
  // The rule text counts offsets west of UTC as positive, the class counts east: "CET-1" reads as
  // -3600 and is stored as 3600.
  r.std_offset_ = -*std_west;
  if (in.done()) return r;
  if (!in.name()) return std::unexpected("zone rule with a bad daylight name");
  // A daylight name without an offset of its own means one hour ahead of standard time.
  int32_t dst = r.std_offset_ + 3600;
  if (!in.peek(',')) {
    auto dst_west = in.duration(24);
    if (!dst_west) return std::unexpected("zone rule with a bad daylight offset");
    dst = -*dst_west;
  }
  r.dst_offset_ = dst;
  // Reads one ",day[/time]" part. Without a time the Change keeps its default of 02:00. It is
  // called for the start first and then for the end, the order in which the text gives them.
  auto change = [&](Change& c) -> bool {
    if (!in.take(',')) return false;
    if (in.take('J')) {
      auto n = in.number(3, 365);
      if (!n || *n < 1) return false;
      c.day = Day{Day::Kind::julian1, *n};
    } else if (in.take('M')) {
      auto m = in.number(2, 12);
      if (!m || *m < 1 || !in.take('.')) return false;
      auto w = in.number(1, 5);
      if (!w || *w < 1 || !in.take('.')) return false;
      auto d = in.number(1, 6);
      if (!d) return false;
      c.day = Day{Day::Kind::month_week_day, 0, *m, *w, *d};
    } else {
      auto n = in.number(3, 365);
      if (!n) return false;
      c.day = Day{Day::Kind::julian0, *n};
    }
    if (in.take('/')) {
      auto t = in.duration(167);
      if (!t) return false;
      c.time = *t;
    }
    return true;
  };
  if (!change(r.start_) || !change(r.end_) || !in.done()) return std::unexpected("zone rule with bad change dates");
  return r;
}

int64_t PosixZoneRule::instant(const Change& c, int64_t year, int32_t offset) {
  int64_t day = 0;
  switch (c.day.kind) {
    case Day::Kind::julian1:
      // Jn skips February 29, so J60 is March 1 in every year. In a leap year 59 days after
      // January 1 is February 29, hence the extra day from 60 on.
      day = days_from_civil(year, 1, 1) + c.day.n - 1 + (is_leap(year) && c.day.n >= 60 ? 1 : 0);
      break;
    case Day::Kind::julian0:
      // Here February 29 does count, and n = 365 in a common year lands on January 1 of the next.
      day = days_from_civil(year, 1, 1) + c.day.n;
      break;
    case Day::Kind::month_week_day: {
      const int64_t first = days_from_civil(year, c.day.month, 1);
      // The distance to the first such weekday plus whole weeks; week 5 may overshoot and is
      // pulled back. M10.5.0 in 2024: October 1 is a Tuesday, so 5 + 28 = 33, which becomes 26 and
      // gives October 27.
      int into = (c.day.weekday - weekday_of_day(first) + 7) % 7 + (c.day.week - 1) * 7;
      while (into >= days_in_month(year, c.day.month)) into -= 7;
      day = first + into;
      break;
    }
  }
  // The time of day may be negative or exceed 24 hours, which moves the change to a neighbouring
  // day.
  return day * kDay + c.time - offset;
}

PosixZoneRule::At PosixZoneRule::at(int64_t utc) const {
  if (!dst_offset_) return At{std_offset_, std::nullopt, std::nullopt};
  // Limiting the instant before any date arithmetic keeps the products of days and seconds within
  // 64 bits.
  const int64_t t = std::clamp(utc, -kRuleLimit, kRuleLimit);
  // The standard offset is close enough for picking the year, since the changes of the years
  // before and after are computed as well.
  const int64_t year = year_of_day(floor_div(t + std_offset_, kDay));
  // The changes of the years around the instant, in time order; a change that leaves the
  // offset as it was (a daylight time all year) is no change.
  struct Mark {
    int64_t when;
    bool dst;
  };
  std::array<Mark, 6> marks{};
  size_t n = 0;
  for (int64_t y = year - 1; y <= year + 1; ++y) {
    // Each change is read on the clock in force just before it: standard for the start, daylight
    // for the end. For "CET-1CEST,M3.5.0,M10.5.0/3", 02:00 at +3600 and 03:00 at +7200 are both
    // 01:00 UTC.
    marks[n++] = {instant(start_, y, std_offset_), true};
    marks[n++] = {instant(end_, y, *dst_offset_), false};
  }
  std::stable_sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) { return a.when < b.when; });
  std::array<Mark, 6> changes{};
  size_t m = 0;
  for (const auto& mark : marks) {
    // Of two changes at one instant the later entry wins, which is why the sort must be stable.
    // When daylight time lasts all year, the end of one year meets the start of the next; the
    // start wins, equals the state before it, and the pair drops out.
    if (m > 0 && changes[m - 1].when == mark.when) {
      changes[m - 1].dst = mark.dst;
      if (m > 1 && changes[m - 2].dst == mark.dst) --m;
      continue;
    }
    if (m > 0 && changes[m - 1].dst == mark.dst) continue;
    changes[m++] = mark;
  }
  std::optional<int64_t> since, until;
  // Before the first change the opposite state was in force; the loop then applies each change up
  // to the instant.
  bool dst = m > 0 && !changes[0].dst;
  for (size_t k = 0; k < m; ++k) {
    if (changes[k].when <= t) {
      since = changes[k].when;
      dst = changes[k].dst;
    } else {
      until = changes[k].when;
      break;
    }
  }
  if (utc != t) {
    // Past the computed years: the nearest one's offset, with no end on that side.
    if (utc > t) until.reset();
    if (utc < t) since.reset();
  }
  return At{dst ? *dst_offset_ : std_offset_, since, until};
}

std::expected<TimeZone, std::string> TimeZone::from_tzif(std::string_view bytes) {
  Bytes in(bytes);
  auto h = read_header(in);
  if (!h) return std::unexpected(h.error());
  size_t time_size = 4;
  if (h->version != '\0') {
    // Version 2 and later repeat the data with 64-bit times, then give the footer.
    if (!in.skip(block_size(*h, 4))) return std::unexpected("TZif file is truncated");
    // The second block has a header of its own; from here on the counts in h describe that block.
    h = read_header(in);
    if (!h) return std::unexpected(h.error());
    time_size = 8;
  }
  // Everything taken or skipped below is covered by this check, so the optionals can be
  // dereferenced, and the counts are bounded by the input before memory is reserved for them.
  if (block_size(*h, time_size) > in.left()) return std::unexpected("TZif file is truncated");

  TimeZone z;
  // The order of these calls is the order of the fields in the file.
  auto times = *in.take(size_t{h->timecnt} * time_size);
  auto index = *in.take(h->timecnt);
  auto types = *in.take(size_t{h->typecnt} * 6);
  (void)in.skip(h->charcnt + size_t{h->leapcnt} * (time_size + 4) + h->isstdcnt + h->isutcnt);

  // A type record is a four-byte offset, a daylight flag and an abbreviation index. The last two
  // are checked but not kept.
  std::vector<int32_t> type_offsets(h->typecnt);
  for (size_t k = 0; k < h->typecnt; ++k) {
    const auto raw = static_cast<uint32_t>(Bytes::be(types.substr(6 * k, 4)));
    const auto offset = static_cast<int32_t>(raw);
    if (offset < -kMaxOffset || offset > kMaxOffset) return std::unexpected("TZif file with an offset out of range");
    if (static_cast<unsigned char>(types[6 * k + 4]) > 1) return std::unexpected("TZif file with a bad daylight flag");
    if (static_cast<unsigned char>(types[6 * k + 5]) >= h->charcnt) {
      return std::unexpected("TZif file with a bad abbreviation index");
    }
    type_offsets[k] = offset;
  }
  // Type 0 applies to the times before the first transition, and to all times when there are
  // neither transitions nor a rule.
  z.initial_offset_ = type_offsets[0];
  z.times_.reserve(h->timecnt);
  z.offsets_.reserve(h->timecnt);
  for (size_t k = 0; k < h->timecnt; ++k) {
    const uint64_t raw = Bytes::be(times.substr(k * time_size, time_size));
    // A four-byte time has to pass through int32_t to keep its sign: FF FF FF FF is -1, not
    // 4294967295.
    const int64_t t = time_size == 8 ? static_cast<int64_t>(raw) : static_cast<int64_t>(static_cast<int32_t>(raw));
    const auto type = static_cast<unsigned char>(index[k]);
    if (type >= h->typecnt) return std::unexpected("TZif file with a bad type index");
    // The binary search in period_at needs ascending times, and strict order also rules out empty
    // periods.
    if (!z.times_.empty() && t <= z.times_.back()) return std::unexpected("TZif file with transitions out of order");
    z.times_.push_back(t);
    z.offsets_.push_back(type_offsets[type]);
  }
  if (time_size == 8) {
    // The footer: the rule between two line feeds; one that cannot be read is ignored.
    const std::string_view rest = in.rest();
    if (rest.size() >= 2 && rest.front() == '\n') {
      const size_t end = rest.find('\n', 1);
      // Two line feeds in a row mean an empty rule, which leaves rule_ unset.
      if (end != std::string_view::npos && end > 1) {
        if (auto rule = PosixZoneRule::parse(rest.substr(1, end - 1))) z.rule_ = std::move(*rule);
      }
    }
  }
  return z;
}

TimeZone TimeZone::utc() { return TimeZone(); }

TimeZone::Period TimeZone::period_at(int64_t utc) const {
  const size_t n = times_.size();
  // Finds the first transition after the instant, so one exactly at the instant is already in
  // force. With transitions at 100 and 200, utc = 100 gives k = 1 and the period [100, 200).
  const size_t k = static_cast<size_t>(std::upper_bound(times_.begin(), times_.end(), utc) - times_.begin());
  if (k < n) {
    if (k == 0) return Period{kMinTime, times_[0], initial_offset_};
    return Period{times_[k - 1], times_[k], offsets_[k - 1]};
  }
  const int64_t last = n == 0 ? kMinTime : times_[n - 1];
  if (!rule_) return Period{last, kMaxTime, n == 0 ? initial_offset_ : offsets_[n - 1]};
  const auto at = rule_->at(utc);
  // The rule's latest change may lie before the last transition; the period must not reach back
  // past that, where the table decides.
  return Period{std::max(last, at.since.value_or(kMinTime)), at.until.value_or(kMaxTime), at.offset};
}

TimeZone::LocalReading TimeZone::at_local(int64_t local) const {
  // The first lookup treats the local reading as UTC just to get a nearby offset; the second uses
  // the instant that offset gives. The guess may be one period off near a change, so the
  // neighbours are tested too.
  const Period q = period_at(sub_offset(local, period_at(local).offset));
  std::array<Period, 3> near{};
  size_t n = 0;
  // Periods include their begin and exclude their end, so begin - 1 lies in the period before and
  // end in the one after. An open side has no neighbour.
  if (q.begin != kMinTime) near[n++] = period_at(q.begin - 1);
  near[n++] = q;
  if (q.end != kMaxTime) near[n++] = period_at(q.end);
  // A period holds the reading if its own offset puts the reading inside it. In central Europe,
  // 02:30 on 2024-10-27 is 00:30 UTC at +7200 and 01:30 UTC at +3600; the change is at 01:00 UTC,
  // so both periods hold it.
  auto holds = [&](const Period& p) {
    const int64_t u = sub_offset(local, p.offset);
    return p.begin <= u && u < p.end;
  };
  std::array<Period, 3> readings{};
  size_t r = 0;
  for (size_t k = 0; k < n; ++k) {
    if (holds(near[k])) readings[r++] = near[k];
  }
  if (r == 1) return LocalReading{LocalReading::Kind::unique, readings[0], readings[0]};
  // The periods were gathered in time order, so the first match is the earlier reading and the
  // last the later one.
  if (r >= 2) return LocalReading{LocalReading::Kind::ambiguous, readings[0], readings[r - 1]};
  // Skipped: the gap lies where a period ends before the reading and the next begins after it.
  for (size_t k = 0; k + 1 < n; ++k) {
    // For 02:30 on 2024-03-31 with a change at 01:00 UTC, +3600 gives 01:30, past the end of the
    // first period, and +7200 gives 00:30, before the second begins.
    if (sub_offset(local, near[k].offset) >= near[k].end && sub_offset(local, near[k + 1].offset) < near[k + 1].begin) {
      return LocalReading{LocalReading::Kind::nonexistent, near[k], near[k + 1]};
    }
  }
  return LocalReading{LocalReading::Kind::nonexistent, q, q};
}

}  // namespace kivo::time
