#pragma once
// A QR code as a PNG image.
#include <optional>
#include <string>
#include <string_view>

namespace kivo::phone::qr {

// The text as a QR code with error correction level M, drawn black on white at
// `pixels_per_module` with a quiet zone of four modules, as PNG bytes. None when the text does
// not fit into a QR code or the image cannot be written.
std::optional<std::string> encode_png(std::string_view text, int pixels_per_module = 5);

}  // namespace kivo::phone::qr
