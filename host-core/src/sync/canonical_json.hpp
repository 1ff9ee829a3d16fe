#pragma once
// The canonical JSON text that config sync hashes, and the value equality it relies on.
//
// Canonical text: no white space; object members in ascending byte order of their keys (the
// order `Json` keeps them in); texts escaped only where JSON requires it (quote, backslash,
// \b \t \n \f \r, other controls as \u00xx) and otherwise written as their UTF-8 bytes;
// integers in plain decimal; doubles as the shortest digits that read back to the same value,
// laid out by their decimal exponent (0.0, 100.0, 12.5, 0.001, 1e16, 1.5e-7). The same text is
// what the portable records are written with, so a record's bytes never depend on a library's
// number formatting.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace kivo::sync {

std::string canonical_text(const Json& value);
void append_canonical(std::string& out, const Json& value);
void append_canonical_string(std::string& out, std::string_view text);
void append_canonical_double(std::string& out, double value);

// Writes one JSON object into `out` with its members in the order they are added (records
// that keep a declared key order), texts and numbers in canonical form.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ObjectWriter& text(std::string_view key, std::string_view value);
  ObjectWriter& number(std::string_view key, uint64_t value);
  ObjectWriter& flag(std::string_view key, bool value);
  ObjectWriter& value(std::string_view key, const Json& value);
  ObjectWriter& texts(std::string_view key, const std::vector<std::string>& values);
  // Writes the key and the colon; the caller appends the member's value to the returned text.
  std::string& member(std::string_view key);
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

// A JSON array of texts.
void append_canonical_texts(std::string& out, const std::vector<std::string>& values);

// Equality of JSON values as config sync compares them: objects member by member, arrays
// element by element, integers by value whatever their signedness, and an integer never
// equal to a double (1 and 1.0 differ).
bool portable_equal(const Json& a, const Json& b);

}  // namespace kivo::sync
