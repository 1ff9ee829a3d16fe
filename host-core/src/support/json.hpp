#pragma once
// JSON values and the strict reader.
//
// `Json` keeps object members in ascending byte order of their keys, which is the order the
// wire and the stored records use. The strict reader refuses what the default parser lets
// through: trailing text, nesting past a depth limit and (by default) duplicate keys; it
// keeps signed, unsigned and floating-point numbers apart so integer fields can refuse 12.0.
//
// Below the DOM reader sits an event layer: the same strict lexer hands each value to an
// `EventSink` as it goes, so a typed reader (support/record_reader.hpp) can refuse a record
// at the first fault without building a DOM, and a parsed value can be replayed to the same
// sink.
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

// Sets `key` only when the value is present (Json or ordered_json objects alike).
template <class J, class T>
void put_optional(J& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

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

// parse_strict as a stored value is read back: a key repeated within an object keeps its last
// value, as any plain JSON reader would.
std::expected<Json, ParseError> parse_keep_last(std::string_view text);

// Compact text: no white space, keys in byte order, non-ASCII unescaped. Invalid UTF-8 inside
// strings is replaced rather than thrown, so a response can always be written.
std::string dump(const Json& value);
void dump_to(std::string& out, const Json& value);

// Receives compact text in pieces. A sink that takes no more throws; the exception leaves
// the writer, so a measuring sink can stop a large value early.
class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual void write(std::string_view bytes) = 0;
};

// The same bytes as dump(value), handed over as they are produced.
void dump_to(TextSink& sink, const Json& value);
// A string literal exactly as dump() writes one (quotes included), without building a Json.
void write_string(std::string& out, std::string_view text);
void write_string(TextSink& sink, std::string_view text);

// How a value is named in "invalid type" messages: integer `5`, string "x", floating point
// `1.5`, boolean `true`, null, map, sequence. A float is written in plain decimal with the
// shortest digits that read back to it and always a fraction: 1e20 is `100000000000000000000.0`.
std::string unexpected_text(const Json& value);
std::string float_text(double value);

// One step of a JSON value as the strict reader sees it.
struct Event {
  enum class Kind : uint8_t {
    null,
    boolean,
    integer,           // a negative integer from text; any signed integer from a value
    unsigned_integer,  // a non-negative integer from text
    floating,          // a fraction or exponent, or an integer outside both 64-bit ranges
    string,
    begin_object,
    key,
    end_object,
    begin_array,
    end_array,
  };
  static constexpr size_t kUnknownSize = SIZE_MAX;

  Kind kind = Kind::null;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string* text = nullptr;  // string and key; the sink may move from it
  size_t size = kUnknownSize;   // begin_array and begin_object, when the source knows it
};

// unexpected_text for the value an event starts ("map" for begin_object, and so on).
std::string unexpected_text(const Event& event);

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Returning false stops the reading; `error` then says why.
  virtual bool on(Event& event, std::string& error) = 0;
};

// Reads `text` as exactly one JSON value (white space around it allowed) and hands every event
// to `sink`. Syntax errors read as parse_strict's do; a refusal of the sink and the depth limit
// come back with the position appended, " at line 1 column 42".
std::expected<void, ParseError> parse_events(std::string_view text, EventSink& sink,
                                             size_t max_depth = 127);

// Replays a parsed value to `sink`, objects in their key order; strings are moved out of the
// value. A refusal of the sink comes back as it is: a value has no position.
std::expected<void, std::string> value_events(Json&& value, EventSink& sink);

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
