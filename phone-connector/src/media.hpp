#pragma once
// The media types the connector passes in either direction, their limits and extensions, and
// the content checks of each.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::phone {

struct MediaKind {
  std::string_view mime;
  int64_t inbound_limit;
  int64_t outbound_limit;  // 0: not accepted outbound
  std::string_view extension;
};

// The kind of a MIME type, or none for a type refused both ways.
std::optional<MediaKind> media_kind(std::string_view mime);

inline constexpr size_t kMaxIncomingItems = 10;
inline constexpr int64_t kMaxIncomingTotal = 104857600;

// The minimal signature of each type: PNG with its IHDR, JPEG with start and end markers,
// WebP's RIFF container, MP4's ftyp box.
bool mediaSignature(std::string_view data, std::string_view mime);
// The stricter check of inbound data: SILK voices by their header, and MP4 by a plausible ftyp
// box with a known brand.
bool incomingSignature(std::string_view data, std::string_view mime);

// 8-4-4-4-12 lower-case hex digits.
bool is_lower_uuid(std::string_view text);

}  // namespace kivo::phone
