#pragma once
// RFC 3339 text of an instant in UTC as file times and config sync write it: "+00:00" as the
// offset and 0, 3, 6 or 9 fraction digits, as few as the instant needs.
#include <cstdint>
#include <string>

namespace kivo {

// Nanoseconds since 1970-01-01T00:00:00Z (negative before it).
std::string rfc3339_utc_from_ns(int64_t ns);
// The current time.
std::string rfc3339_utc_now();

}  // namespace kivo
