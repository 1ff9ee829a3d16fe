#pragma once
// JSON values and the strict reader.
//
// `Json` keeps object members in ascending byte order of their keys, which is the order the
// wire and the stored records use. The strict reader refuses what the default parser lets
// through: trailing text, nesting past a depth limit and (by default) duplicate keys; it
// keeps signed, unsigned and floating-point numbers apart so integer fields can refuse 12.0.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kivo {

using Json = nlohmann::json;

namespace json {

struct ParseOptions {
  // Containers nested deeper than this fail; the outermost container is level 1.
  size_t max_depth = 127;
  // Called for a key that repeats within one object, with the object's nesting level (1 for
  // the outermost) and the key. Returning true fails the parse with "duplicate field `key`";
  // returning false keeps the last value. Unset: every duplicate fails.
  std::function<bool(size_t depth, std::string_view key)> duplicate_is_error;
};

struct ParseError {
  std::string message;  // serde-like: "trailing characters at line 1 column 5"
};

std::expected<Json, ParseError> parse_strict(std::string_view text, const ParseOptions& options = {});

// Compact text: no white space, keys in byte order, non-ASCII unescaped. Invalid UTF-8 inside
// strings is replaced rather than thrown, so a response can always be written.
std::string dump(const Json& value);
void dump_to(std::string& out, const Json& value);

// How a value is named in "invalid type" messages: integer `5`, string "x", floating point
// `1.5`, boolean `true`, null, map, sequence.
std::string unexpected_text(const Json& value);

// Readers of optional members; a missing member or one of another type gives nullopt.
const Json* member(const Json& object, std::string_view key);
std::optional<std::string> string_member(const Json& object, std::string_view key);
std::optional<int64_t> i64_member(const Json& object, std::string_view key);
std::optional<bool> bool_member(const Json& object, std::string_view key);
// A JSON integer that fits i64 (signed or unsigned storage); floats never count.
std::optional<int64_t> as_i64(const Json& value);
std::optional<uint64_t> as_u64(const Json& value);

}  // namespace json
}  // namespace kivo
