/*
 * Makes random version 4 UUIDs with OpenSSL's generator and checks the 36-character hyphenated
 * form.
 */
#include "support/uuid.hpp"

#include <array>

#include <openssl/rand.h>

#include "support/error.hpp"

namespace kivo::uuid {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_hyphen_pos(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::string new_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    throw Error("failed to generate random bytes for a uuid");
  }
  // Fixed version and variant bits replace random ones, so the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

// Tests the shape only: other versions and variants pass, as do upper-case digits.
bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_hyphen_pos(i) ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

}  // namespace kivo::uuid
