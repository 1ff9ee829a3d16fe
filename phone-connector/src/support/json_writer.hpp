#pragma once
// Compact JSON in the order the caller writes it. Strings are made safe to embed: "<", ">" and
// "&" become \u003c, \u003e and \u0026, U+2028 and U+2029 are escaped, and every byte that is
// not valid UTF-8 becomes \ufffd.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::phone::json {

class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& string(std::string_view value);
  Writer& integer(int64_t value);
  Writer& boolean(bool value);
  // A pre-encoded JSON value, written as it stands.
  Writer& raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  // For each open container: whether it already holds an element.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

void append_string(std::string& out, std::string_view value);

}  // namespace kivo::phone::json
