// Fuzz driver: the splash PNG loader on arbitrary file content.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "splash/png_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzzsupport::FreshFolder() + "/nativesplash.png";
  if (!fuzzsupport::WriteBytes(path, data, size)) return 0;

  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t rows = 0;
  uint32_t checksum = 0;
  PngReadHandlers handlers;
  handlers.header = [&](uint32_t w, uint32_t h) {
    width = w;
    height = h;
  };
  handlers.start = [] { return true; };
  handlers.row = [&](uint32_t y, const uint8_t* rgba) {
    if (y >= height) __builtin_trap();
    ++rows;
    // Touch every byte of the row so a short row shows as an out-of-bounds read.
    for (size_t i = 0; i < static_cast<size_t>(width) * 4; ++i) checksum += rgba[i];
  };
  bool complete = ReadPngRgba(path, handlers);
  if (complete && rows != height) __builtin_trap();
  (void)checksum;
  return 0;
}
