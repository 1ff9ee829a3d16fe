#pragma once
// scheduled.*: one entry for the whole family, which the dispatcher reaches by the
// "scheduled." prefix and runs under the state lock from the first check to the answer.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/envelope.hpp"
#include "state.hpp"
#include "support/json.hpp"

namespace kivo::rpc::scheduled_methods {

// Any method name that begins with "scheduled.", under the default workspace policy with the
// host's current workspace. The caller holds the state lock.
std::expected<Json, JsonRpcError> handle(AppState& state, std::string_view method, Json params);

// The whole names `handle` serves.
std::vector<std::string> method_names();

}  // namespace kivo::rpc::scheduled_methods
