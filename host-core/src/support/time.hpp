#pragma once
// Wall-clock time as integer milliseconds since 1970 (UTC) and its RFC 3339 text form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::time {

// Current UTC time: whole seconds * 1000 + sub-second nanoseconds / 1'000'000.
int64_t now_ms();

// "1970-01-01T00:00:00.000Z" form, always UTC with three fraction digits. Values whose year
// falls outside -262144..262143 are replaced by the current time. Years outside 0000..9999
// carry a sign ("+10000", "-0001").
std::string ms_to_ts(int64_t ms);

// Strict RFC 3339 parse (any offset, 'T'/'t'/' ' separator, 1+ fraction digits of which the
// first nine count). nullopt when the text is malformed or a field is out of range.
std::optional<int64_t> parse_rfc3339_ms(std::string_view text);
// The same parse to whole seconds since 1970 and the nanoseconds within that second.
struct Rfc3339Instant {
  int64_t seconds = 0;
  int64_t nanos = 0;
};
std::optional<Rfc3339Instant> parse_rfc3339(std::string_view text);

// parse_rfc3339_ms, falling back to now_ms() for text that does not parse.
int64_t ts_to_ms(std::string_view text);

}  // namespace kivo::time
