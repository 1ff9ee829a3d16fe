#pragma once
// The connector's JSON reader and the decoding of records from it.
//
// Objects keep their members in input order, duplicates included, so that decoding can apply
// them one after the other: record fields are matched without regard to letter case, unknown
// keys are ignored, a later duplicate replaces an earlier value, and null leaves a field as it
// was. Strings are decoded leniently: a byte that is not valid UTF-8 and an unpaired surrogate
// escape each become U+FFFD, because the peers write JSON from languages whose strings allow
// both.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/errors.hpp"

namespace kivo::phone::json {

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's contents or a number's literal
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;
};

// Deeper nesting is refused; no record of the peers comes near it, and it bounds the recursion
// of reading and decoding.
inline constexpr size_t kMaxDepth = 512;

// Exactly one JSON value with optional white space around it.
Result<Value> parse(std::string_view input);

std::string_view kind_name(Value::Kind kind);

// Field decoding. A record is decoded with `decode_object`, which walks the members in order and
// hands each to the field whose name matches.
class Fields;

Status decode(const Value& v, std::string& out, std::string_view where);
Status decode(const Value& v, int64_t& out, std::string_view where);
Status decode(const Value& v, bool& out, std::string_view where);

// A record type R is decodable when a free function `Status decode(const Value&, R&,
// std::string_view)` exists; `decode_fields` below helps write it.
template <typename T>
Status decode(const Value& v, std::vector<T>& out, std::string_view where);
template <typename T>
Status decode(const Value& v, std::optional<T>& out, std::string_view where);
template <typename T>
Status decode(const Value& v, std::shared_ptr<T>& out, std::string_view where);

struct Field {
  std::string_view name;
  std::function<Status(const Value&)> apply;
};

template <typename T>
Field field(std::string_view record, std::string_view name, T& target) {
  return Field{name, [&target, record, name](const Value& v) {
                 if (v.kind == Value::Kind::Null) return Status{};
                 std::string where = std::string(record) + "." + std::string(name);
                 return decode(v, target, where);
               }};
}

// Decodes an object into the given fields; null is accepted and changes nothing.
Status decode_fields(const Value& v, std::string_view record, std::initializer_list<Field> fields);

Err type_error(const Value& v, std::string_view where, std::string_view expected);

template <typename T>
Status decode(const Value& v, std::vector<T>& out, std::string_view where) {
  if (v.kind == Value::Kind::Null) {
    out.clear();
    return {};
  }
  if (v.kind != Value::Kind::Array) return std::unexpected(type_error(v, where, "array"));
  std::vector<T> items(v.items.size());
  for (size_t i = 0; i < v.items.size(); ++i) {
    if (v.items[i].kind == Value::Kind::Null) continue;
    if (auto s = decode(v.items[i], items[i], where); !s) return s;
  }
  out = std::move(items);
  return {};
}

template <typename T>
Status decode(const Value& v, std::optional<T>& out, std::string_view where) {
  if (v.kind == Value::Kind::Null) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return decode(v, *out, where);
}

template <typename T>
Status decode(const Value& v, std::shared_ptr<T>& out, std::string_view where) {
  if (v.kind == Value::Kind::Null) {
    out.reset();
    return {};
  }
  auto fresh = out ? std::make_shared<T>(*out) : std::make_shared<T>();
  if (auto s = decode(v, *fresh, where); !s) return s;
  out = std::move(fresh);
  return {};
}

// Parses `input` and decodes it into `out` with `decode`.
template <typename T>
Status parse_into(std::string_view input, T& out) {
  auto v = parse(input);
  if (!v) return std::unexpected(v.error());
  if (v->kind == Value::Kind::Null) return {};
  return decode(*v, out, "");
}

}  // namespace kivo::phone::json
