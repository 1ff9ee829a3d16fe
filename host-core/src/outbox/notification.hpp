#pragma once
// The notification line every producer queues: {"jsonrpc":"2.0","method":…,"params":…} with
// its line feed, members in that order (written by hand, as `Json` would sort them).
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace kivo::outbox {

std::string notification_line(std::string_view method, const Json& params);

}  // namespace kivo::outbox
