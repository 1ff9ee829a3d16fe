#pragma once
// The machine's local time zone, and zones by name, for calendar buckets that must follow a
// zone's clock changes. Zones are read from the system's compiled zone files once per process
// and kept for its life.
#include <string_view>

#include "support/time_zone.hpp"

namespace kivo::time {

// The zone of an IANA name ("Europe/Berlin") in the system's zone folder; null when the name is
// not one or no readable zone file has it.
const TimeZone* find_zone(std::string_view name);

// The zone named by TZ (a zone name, optionally after ":" or as a path under a "zoneinfo"
// folder) when it names one, else the system's zone (/etc/localtime), else UTC. Never null.
const TimeZone* local_zone();

}  // namespace kivo::time
