#pragma once
// Typed readers of JSON records, with the texts of a serde-style reader.
//
// A record type is described once, as its fields in declaration order. The same description
// reads the record from JSON text (a stored line: duplicate keys are seen there) and from a
// parsed value (a request parameter), from an object by key or, as the record's ordered
// form, from an array by position. Reading stops at the first fault:
//
//   missing field `createdAt`                       (first missing key in field order)
//   duplicate field `id`                            (a known key given twice)
//   invalid type: integer `5`, expected a string
//   invalid value: integer `-1`, expected u64        (an integer outside its type's range)
//   invalid length 8, expected struct UiMessage with 31 elements
//   invalid length 32, expected fewer elements in array
//   unknown field `x`, expected one of `a`, `b`      (a record that refuses unknown keys)
//   unknown variant `sideways`, expected `before` or `after`
//   recursion limit exceeded                         (read with ReadOptions::max_depth)
//
// Read from text, a refusal ends with its position (" at line 1 column 42"). Keys a record
// does not know are skipped whatever they hold, unless its shape refuses them; null is absence
// for optional fields; integer fields take JSON integers that fit, never 12.0 or 1e3. A reader
// told to conceal values names only the kind of a refused value ("invalid type: integer,
// expected a string"), for records that carry secrets.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/json.hpp"

namespace kivo::record {

enum class Kind : uint8_t {
  text,         // std::string
  opt_text,     // std::optional<std::string>
  i64,          // int64_t
  opt_i64,      // std::optional<int64_t>
  u64,          // uint64_t
  u32,          // uint32_t
  opt_u32_list, // std::optional<std::vector<uint32_t>>; null is absence
  opt_u32,      // std::optional<uint32_t>
  opt_u64,      // std::optional<uint64_t>
  opt_f64,      // std::optional<double>; integers are taken too
  flag,         // bool
  opt_flag,     // std::optional<bool>
  any,          // Json; null is a value here
  opt_any,      // std::optional<Json>; null is absence
  record,       // a nested record
  opt_record,   // std::optional of a nested record
  list,         // std::vector of a nested record
  opt_list,     // std::optional<std::vector> of a nested record
  text_map,     // std::map<std::string, std::string>; a repeated key keeps its last value
  opt_text_map, // std::optional of the same
  text_list,    // std::vector<std::string>
  opt_text_list,  // std::optional<std::vector<std::string>>
  variant,      // an enum whose values count from 0, written as one of its names
  byte_map,     // std::map<std::string, std::string> of byte strings, each a JSON array of
                // integers 0 to 255; a repeated key keeps its last value
  opt_record_map,  // std::optional<std::map<std::string, X>> of a nested record; null is
                   // absence and a repeated key keeps its last value
};

// The names of an enum's values, in value order, and how it is named in messages.
struct Variants {
  std::string_view name;  // "enum Placement"
  std::vector<std::string_view> names;
};

// How text is read. The default is what stored host records use.
struct ReadOptions {
  // Arrays and objects nested deeper than this fail with "recursion limit exceeded"; the
  // outermost counts as level 1. Values of unknown keys are skipped without counting.
  size_t max_depth = 160;
  // "-0" becomes the double -0.0 in free values instead of the integer 0.
  bool negative_zero_is_float = false;
  // false: refusals name the kind of the value only, never the value itself.
  bool quote_values = true;
  // true: a key repeated within an object of a free value (`any`) fails with "duplicate field
  // `key`" as a record's own keys do; false keeps its last value, as any map would.
  bool refuse_repeated_keys_in_values = false;
};

class Shape;

// How a field's member is reached, and how optional and list members are filled.
struct Access {
  void* (*member)(void* owner) = nullptr;
  void* (*emplace)(void* slot) = nullptr;  // std::optional<X>: emplace, returns the X
  void (*reset)(void* slot) = nullptr;     // std::optional<X>: reset
  void* (*append)(void* list) = nullptr;   // std::vector<X>: emplace_back, returns the X
  void (*set_variant)(void* slot, size_t index) = nullptr;  // an enum: the value of that index
  void* (*map_insert)(void* map, std::string&& key) = nullptr;  // std::map<std::string, X>: a fresh X
};

struct Field {
  std::string_view key;
  Kind kind = Kind::text;
  bool required = false;       // absent from an object: "missing field"
  bool may_end_early = false;  // may be missing at the end of the positional form
  const Shape* shape = nullptr;
  const Variants* variants = nullptr;
  Access access;

  // Absence, by key or at the end of the positional form, leaves the member as it was built.
  Field defaulted() const {
    Field f = *this;
    f.required = false;
    f.may_end_early = true;
    return f;
  }
};

// A record type as the reader sees it: a name ("struct <name>" in messages) and its fields.
class Shape {
 public:
  enum class UnknownKeys : uint8_t { skip, refuse };
  Shape(std::string_view name, std::vector<Field> fields, UnknownKeys unknown = UnknownKeys::skip);
  const std::string& expected() const { return expected_; }
  const std::vector<Field>& fields() const { return fields_; }
  bool refuses_unknown() const { return unknown_ == UnknownKeys::refuse; }
  // The field with this key, or nullptr.
  const Field* find(std::string_view key, size_t& index) const;
  // "unknown field `key`, expected one of `a`, `b`" (serde's wording for 0, 1 and 2 fields).
  std::string unknown_field(std::string_view key) const;

 private:
  std::string expected_;
  std::vector<Field> fields_;
  UnknownKeys unknown_;
};

namespace detail {

template <class>
struct member_traits;
template <class C, class V>
struct member_traits<V C::*> {
  using owner = C;
  using value = V;
};
template <auto M>
using member_t = typename member_traits<decltype(M)>::value;

template <auto M>
void* member_of(void* owner) {
  return &(static_cast<typename member_traits<decltype(M)>::owner*>(owner)->*M);
}
template <class X>
void* emplace_optional(void* slot) {
  return &static_cast<std::optional<X>*>(slot)->emplace();
}
template <class X>
void reset_optional(void* slot) {
  static_cast<std::optional<X>*>(slot)->reset();
}
template <class X>
void* append_to(void* list) {
  return &static_cast<std::vector<X>*>(list)->emplace_back();
}

template <class X>
void* insert_fresh(void* map, std::string&& key) {
  return &static_cast<std::map<std::string, X>*>(map)->insert_or_assign(std::move(key), X{}).first->second;
}

template <class E>
void set_enum(void* slot, size_t index) {
  *static_cast<E*>(slot) = static_cast<E>(index);
}

template <auto M, class Expected>
Field plain(std::string_view key, Kind kind, bool required) {
  static_assert(std::is_same_v<member_t<M>, Expected>, "member type does not match the field kind");
  Field f;
  f.key = key;
  f.kind = kind;
  f.required = required;
  f.access.member = &member_of<M>;
  return f;
}

template <auto M, class X>
Field optional_of(std::string_view key, Kind kind) {
  static_assert(std::is_same_v<member_t<M>, std::optional<X>>, "member type does not match the field kind");
  Field f;
  f.key = key;
  f.kind = kind;
  f.access.member = &member_of<M>;
  f.access.emplace = &emplace_optional<X>;
  f.access.reset = &reset_optional<X>;
  return f;
}

// Reads one value into `target` as `root` describes it (a record field kind).
std::expected<void, std::string> read_text(const Field& root, void* target, std::string_view text,
                                           const ReadOptions& options = {});
std::expected<void, std::string> read_value(const Field& root, void* target, Json&& value,
                                            const ReadOptions& options = {});

}  // namespace detail

// Field builders, one per kind: record::text<&MessageRecord::id>("id").
template <auto M>
Field text(std::string_view key) {
  return detail::plain<M, std::string>(key, Kind::text, true);
}
template <auto M>
Field optional_text(std::string_view key) {
  return detail::optional_of<M, std::string>(key, Kind::opt_text);
}
template <auto M>
Field int64(std::string_view key) {
  return detail::plain<M, int64_t>(key, Kind::i64, true);
}
template <auto M>
Field optional_int64(std::string_view key) {
  return detail::optional_of<M, int64_t>(key, Kind::opt_i64);
}
template <auto M>
Field uint64(std::string_view key) {
  return detail::plain<M, uint64_t>(key, Kind::u64, true);
}
template <auto M>
Field optional_uint64(std::string_view key) {
  return detail::optional_of<M, uint64_t>(key, Kind::opt_u64);
}
template <auto M>
Field uint32(std::string_view key) {
  return detail::plain<M, uint32_t>(key, Kind::u32, true);
}
template <auto M>
Field optional_uint32_list(std::string_view key) {
  return detail::optional_of<M, std::vector<uint32_t>>(key, Kind::opt_u32_list);
}
template <auto M>
Field optional_uint32(std::string_view key) {
  return detail::optional_of<M, uint32_t>(key, Kind::opt_u32);
}
template <auto M>
Field optional_float64(std::string_view key) {
  return detail::optional_of<M, double>(key, Kind::opt_f64);
}
template <auto M>
Field text_list(std::string_view key) {
  return detail::plain<M, std::vector<std::string>>(key, Kind::text_list, true);
}
template <auto M>
Field optional_text_list(std::string_view key) {
  return detail::optional_of<M, std::vector<std::string>>(key, Kind::opt_text_list);
}
template <auto M>
Field optional_text_map(std::string_view key) {
  return detail::optional_of<M, std::map<std::string, std::string>>(key, Kind::opt_text_map);
}
// An enum member read from one of `variants.names`; the i-th name sets the value i.
template <auto M>
Field variant(std::string_view key, const Variants& variants) {
  using E = detail::member_t<M>;
  static_assert(std::is_enum_v<E>, "a variant field holds an enum");
  Field f = detail::plain<M, E>(key, Kind::variant, true);
  f.variants = &variants;
  f.access.set_variant = &detail::set_enum<E>;
  return f;
}
template <auto M>
Field byte_map(std::string_view key) {
  return detail::plain<M, std::map<std::string, std::string>>(key, Kind::byte_map, true);
}
template <auto M>
Field flag(std::string_view key) {
  return detail::plain<M, bool>(key, Kind::flag, true);
}
template <auto M>
Field optional_flag(std::string_view key) {
  return detail::optional_of<M, bool>(key, Kind::opt_flag);
}
template <auto M>
Field any(std::string_view key) {
  return detail::plain<M, Json>(key, Kind::any, true);
}
template <auto M>
Field optional_any(std::string_view key) {
  return detail::optional_of<M, Json>(key, Kind::opt_any);
}
template <auto M>
Field text_map(std::string_view key) {
  return detail::plain<M, std::map<std::string, std::string>>(key, Kind::text_map, true);
}
template <auto M>
Field nested(std::string_view key, const Shape& shape) {
  Field f = detail::plain<M, detail::member_t<M>>(key, Kind::record, true);
  f.shape = &shape;
  return f;
}
template <auto M>
Field optional_nested(std::string_view key, const Shape& shape) {
  using X = typename detail::member_t<M>::value_type;
  Field f = detail::optional_of<M, X>(key, Kind::opt_record);
  f.shape = &shape;
  return f;
}
template <auto M>
Field list(std::string_view key, const Shape& shape) {
  using X = typename detail::member_t<M>::value_type;
  Field f = detail::plain<M, std::vector<X>>(key, Kind::list, true);
  f.shape = &shape;
  f.access.append = &detail::append_to<X>;
  return f;
}
template <auto M>
Field optional_list(std::string_view key, const Shape& shape) {
  using V = typename detail::member_t<M>::value_type;
  using X = typename V::value_type;
  Field f = detail::optional_of<M, V>(key, Kind::opt_list);
  f.shape = &shape;
  f.access.append = &detail::append_to<X>;
  return f;
}

// A map from text keys to records; the keys keep byte order.
template <auto M>
Field optional_record_map(std::string_view key, const Shape& shape) {
  using V = typename detail::member_t<M>::value_type;
  using X = typename V::mapped_type;
  Field f = detail::optional_of<M, V>(key, Kind::opt_record_map);
  f.shape = &shape;
  f.access.map_insert = &detail::insert_fresh<X>;
  return f;
}

// The description of record type T, and its readers.
template <class T>
class Record : public Shape {
 public:
  using Shape::Shape;

  std::expected<T, std::string> from_text(std::string_view text, const ReadOptions& options = {}) const {
    T out{};
    if (auto r = detail::read_text(as_root(), &out, text, options); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return out;
  }
  std::expected<T, std::string> from_value(Json value, const ReadOptions& options = {}) const {
    T out{};
    if (auto r = detail::read_value(as_root(), &out, std::move(value), options); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return out;
  }
  // A JSON array of records read from text; a known key given twice in any record fails.
  std::expected<std::vector<T>, std::string> list_from_text(std::string_view text, const ReadOptions& options = {}) const {
    std::vector<T> out;
    Field root = as_root();
    root.kind = Kind::list;
    root.access.append = &detail::append_to<T>;
    if (auto r = detail::read_text(root, &out, text, options); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return out;
  }
  // A JSON array of records; anything else is "invalid type: ..., expected a sequence".
  std::expected<std::vector<T>, std::string> list_from_value(Json value, const ReadOptions& options = {}) const {
    std::vector<T> out;
    Field root = as_root();
    root.kind = Kind::list;
    root.access.append = &detail::append_to<T>;
    if (auto r = detail::read_value(root, &out, std::move(value), options); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return out;
  }

 private:
  Field as_root() const {
    Field f;
    f.kind = Kind::record;
    f.required = true;
    f.shape = this;
    return f;
  }
};

}  // namespace kivo::record
