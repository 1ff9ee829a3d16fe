#pragma once
// Standard base64 (RFC 4648: "+" and "/", padded with "=").
#include <expected>
#include <string>
#include <string_view>

namespace kivo::base64 {

// Padded, no line breaks.
std::string encode(std::string_view bytes);

// Strict decode: the length is a multiple of 4, padding only at the end and only as much as
// the data needs, and the unused bits of the last character are zero, so every byte string
// has exactly one accepted text. The error is a short description of the first problem.
std::expected<std::string, std::string> decode(std::string_view text);

}  // namespace kivo::base64
