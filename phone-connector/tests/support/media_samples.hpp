#pragma once
// Small files of each media type that pass the connector's content checks, and a few that
// must not.
#include <string>

namespace kivo::phone::testing {

inline std::string sample_png() {
  std::string s("\x89PNG\r\n\x1A\n", 8);
  s += std::string("\x00\x00\x00\x0DIHDR", 8);
  s += std::string("\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1F\x15\xC4\x89", 17);
  s += std::string("\x00\x00\x00\x0AIDATx\x9C\x63\x00\x01\x00\x00\x05\x00\x01\x0D\x0A\x2D\xB4", 22);
  s += std::string("\x00\x00\x00\x00IEND\xAE\x42\x60\x82", 12);
  return s;
}

inline std::string sample_jpeg() {
  std::string s("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
  s += std::string(64, '\x11');
  s += "\xFF\xD9";
  return s;
}

inline std::string sample_webp() {
  std::string s = "RIFF";
  s += std::string("\x24\x00\x00\x00", 4);
  s += "WEBPVP8 ";
  s += std::string(32, '\x22');
  return s;
}

// An MP4 that starts with an "ftyp" box of 32 bytes: major brand `major`, then a minor version
// and the compatible brands `compat`.
inline std::string sample_mp4(const std::string& major = "isom", const std::string& compat = "iso2avc1") {
  std::string box;
  box += "ftyp" + major + std::string("\x00\x00\x02\x00", 4) + compat;
  uint32_t size = static_cast<uint32_t>(box.size() + 4);
  std::string s;
  s.push_back(static_cast<char>(size >> 24));
  s.push_back(static_cast<char>(size >> 16));
  s.push_back(static_cast<char>(size >> 8));
  s.push_back(static_cast<char>(size));
  s += box;
  s += std::string("\x00\x00\x00\x08free", 8);
  s += std::string(200, '\x33');
  return s;
}

inline std::string sample_silk() { return std::string("\x02#!SILK_V3", 10) + std::string(40, '\x44'); }

inline std::string sample_gif() { return "GIF89a" + std::string(40, '\x55'); }

}  // namespace kivo::phone::testing
