/*
 * Turns text into a QR symbol with libqrencode, scales it into rows of one-bit pixels, and has
 * libpng write those rows into a string through a callback.
 */
#include "support/qr_png.hpp"

#include <csetjmp>
#include <memory>
#include <vector>

#include <png.h>
#include <qrencode.h>

namespace kivo::phone::qr {
namespace {

constexpr int kQuietZone = 4;

struct QrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

void on_write(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// Nothing to flush in memory, but a null callback would make libpng use its default, which expects
// a FILE.
void on_flush(png_structp) {}

}  // namespace

std::optional<std::string> encode_png(std::string_view text, int pixels_per_module) {
  if (text.empty() || pixels_per_module < 1) return std::nullopt;
  std::string data(text);
  std::unique_ptr<QRcode, QrFree> code;
  // The string encoder stops at a NUL, so text containing one goes to the encoder that takes a
  // length.
  if (data.find('\0') == std::string::npos) {
    // Mixed modes give the smallest code for texts such as URLs.
    code.reset(QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  } else {
    code.reset(QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.data()), 0,
                                 QR_ECLEVEL_M));
  }
  if (!code) return std::nullopt;

  const int modules = code->width;
  const int side = (modules + 2 * kQuietZone) * pixels_per_module;
  // One bit per pixel, 1 white and 0 black.
  const size_t row_bytes = (static_cast<size_t>(side) + 7) / 8;
  // All pixels start white, so the quiet zone needs no drawing. With 21 modules at 5 pixels, side
  // is (21 + 8) * 5 = 145 and a row takes 19 bytes.
  std::vector<std::vector<unsigned char>> rows(side, std::vector<unsigned char>(row_bytes, 0xFF));
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // The lowest bit of a module is its colour, 1 for black; the other bits are symbol details.
      if (!(code->data[y * modules + x] & 1)) continue;
      for (int dy = 0; dy < pixels_per_module; ++dy) {
        auto& row = rows[(y + kQuietZone) * pixels_per_module + dy];
        for (int dx = 0; dx < pixels_per_module; ++dx) {
          int px = (x + kQuietZone) * pixels_per_module + dx;
          // The leftmost pixel is the highest bit: pixel 10 clears 0x20 in byte 1.
          row[px / 8] &= static_cast<unsigned char>(~(0x80 >> (px % 8)));
        }
      }
    }
  }

  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::nullopt;
  }
  std::vector<png_bytep> pointers(side);
  for (int y = 0; y < side; ++y) pointers[y] = rows[y].data();
  // libpng reports errors by jumping back here. The rows and pointers are built before this point,
  // so the early return still releases them.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::nullopt;
  }
  png_set_write_fn(png, &out, on_write, on_flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(side), static_cast<png_uint_32>(side), 1, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace kivo::phone::qr
