#pragma once
// The parameter reader of the collaboration methods.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace kivo::session_collaboration {

inline constexpr size_t kMaxIdChars = 256;
inline constexpr size_t kMaxContentChars = 65536;

// A JSON string, trimmed of white space. Absent, another type or empty after trimming fails
// with "INVALID_ARGUMENT: <key> required"; longer than `max_chars` characters with
// "LIMIT_EXCEEDED: <key> too long".
std::string required_text(const Json& params, std::string_view key, size_t max_chars = kMaxIdChars);

// An optional parameter: taken only when it is a JSON string, and used untrimmed.
std::optional<std::string> optional_text(const Json& params, std::string_view key);

}  // namespace kivo::session_collaboration
