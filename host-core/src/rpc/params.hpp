#pragma once
// Readers of request parameters.
//
// A params value that is not an object has no members. A required text that is absent or not
// a string fails with 1002 "<key> required"; optional members of the wrong type count as
// absent; integers must be JSON integers within the signed 64-bit range.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace kivo::rpc {

std::string require_str(const Json& params, std::string_view key);
std::string require_id(const Json& params);
// A required text that is not blank after trimming; returned as sent.
std::string require_nonblank(const Json& params, std::string_view key);
std::optional<std::string> opt_str(const Json& params, std::string_view key);
std::optional<int64_t> opt_i64(const Json& params, std::string_view key);
std::optional<bool> opt_bool(const Json& params, std::string_view key);
bool bool_or(const Json& params, std::string_view key, bool fallback);
// A list counts only when every item is a string.
std::optional<std::vector<std::string>> opt_str_list(const Json& params, std::string_view key);

}  // namespace kivo::rpc
