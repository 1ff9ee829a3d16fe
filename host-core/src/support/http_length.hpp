#pragma once
// The declared length of an HTTP answer, read the same way by every HTTP client of the host
// and of the phone connector.
//
// Each Content-Length header goes through `add`. A value that is not one plain decimal number
// (after optional blanks around it), or a second value that differs from the first, makes the
// answer malformed. All digits beyond 64 bits read as UINT64_MAX: too large for any cap, so
// the answer is refused as too large rather than read without a bound.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kivo::http_length {

class DeclaredLength {
 public:
  void add(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty()) {
      malformed_ = true;
      return;
    }
    uint64_t n = 0;
    for (const char c : value) {
      if (c < '0' || c > '9') {
        malformed_ = true;
        return;
      }
      const auto digit = static_cast<uint64_t>(c - '0');
      n = n > (UINT64_MAX - digit) / 10 ? UINT64_MAX : n * 10 + digit;
    }
    if (value_ && *value_ != n) malformed_ = true;
    value_ = n;
  }

  bool malformed() const { return malformed_; }
  // The declared length when there is one and the answer is not malformed.
  std::optional<uint64_t> value() const { return malformed_ ? std::nullopt : value_; }

 private:
  std::optional<uint64_t> value_;
  bool malformed_ = false;
};

}  // namespace kivo::http_length
