#pragma once
// The machine's local time zone, for calendar buckets that must follow its clock changes.
#include <date/tz.h>

namespace kivo::time {

// The zone named by TZ (a zone name, optionally after ":" or as a path under a "zoneinfo"
// folder) when it names one, else the system's zone, else UTC.
const date::time_zone* local_zone();

}  // namespace kivo::time
