#pragma once
// Reads a QR code back out of a PNG image with zbarimg, an independent decoder.
#include <cstdio>
#include <optional>
#include <string>

#include "temp_dir.hpp"

namespace kivo::phone::testing {

inline std::optional<std::string> decode_qr_png(const std::string& png) {
  TempDir dir;
  auto path = dir.path() / "code.png";
  write_file(path, png);
  std::string command = "zbarimg --quiet --raw '" + path.string() + "' 2>/dev/null";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace kivo::phone::testing
