/*
 * Converts bytes to base64 text and back. The reverse table is computed at compile time from the
 * same alphabet the encoder indexes, so the two directions cannot disagree. Decoding shifts six
 * bits per symbol into an accumulator and emits a byte once eight are waiting; what remains at the
 * end shows whether the last group was well formed.
 */
#include "support/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace kivo::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Indexed by byte value; -1 marks a byte outside the alphabet, '=' included.
constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr auto kTable = make_table();

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The missing low bits are zero, as decode demands: "M" (0x4D) splits into 19 and 16, giving
    // "TQ==".
    const uint32_t v = uint32_t{p[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::expected<std::string, std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected(fmt::format("invalid base64 length {}", text.size()));
  }
  size_t pad = 0;
  // At most two '=' are taken off; a third stays in the data and fails in the loop, so "A===" is
  // refused at offset 1.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  const size_t data_len = text.size() - pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    const int8_t v = kTable[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      if (text[i] == '=') return std::unexpected(fmt::format("invalid base64 padding at offset {}", i));
      return std::unexpected(fmt::format("invalid base64 symbol {} at offset {}",
                                         static_cast<unsigned>(static_cast<unsigned char>(text[i])), i));
    }
    // Bytes already emitted are never cleared: they shift out at the top, and only the low bits
    // are read.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // A group of four with one data character cannot encode a byte.
  if (data_len % 4 == 1) return std::unexpected("invalid base64 padding");
  // "TR==" leaves four bits, 0001, so it is refused at offset 1, while "TQ==" leaves 0000 and
  // passes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return std::unexpected(fmt::format("invalid base64 last symbol at offset {}", data_len - 1));
  }
  return out;
}

}  // namespace kivo::base64
