// PNG writer for splash test fixtures and saved screenshots.
#include "support/splash_png.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>

// Writes TestPng descriptions to disk through libpng, and builds 8-bit RGBA descriptions from
// packed 0xRRGGBBAA values. WriteTestPng turns the flat palette bytes into colour entries and sets
// the header, palette and transparency chunk. It checks that the sample buffer covers every row,
// then writes the rows. A libpng error longjmps back to the setjmp, which frees the writer and
// closes the file.
bool WriteTestPng(const std::string& path, const TestPng& png) {
  // Everything with a destructor is made before the jump point, so a libpng error
  // never skips one.
  std::vector<png_color> palette;
  // Trailing bytes that do not form a full R, G, B triple are dropped, so 7 bytes give 2 palette
  // entries.
  for (size_t i = 0; i + 2 < png.palette.size(); i += 3) {
    palette.push_back(png_color{png.palette[i], png.palette[i + 1], png.palette[i + 2]});
  }
  std::vector<png_bytep> rows(png.height);
  png_color_16 transparentColour{};
  FILE* file = std::fopen(path.c_str(), "wbe");
  if (file == nullptr) return false;
  png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = writer != nullptr ? png_create_info_struct(writer) : nullptr;
  // setjmp returns nonzero when libpng later reports an error, landing here to free the writer and
  // close the file.
  if (info == nullptr || setjmp(png_jmpbuf(writer))) {
    png_destroy_write_struct(&writer, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(writer, file);
  png_set_IHDR(writer, info, png.width, png.height, png.bitDepth, png.colorType,
               png.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) png_set_PLTE(writer, info, palette.data(), static_cast<int>(palette.size()));
  if (!png.transparency.empty()) {
    if (png.colorType == PNG_COLOR_TYPE_PALETTE) {
      png_set_tRNS(writer, info, png.transparency.data(), static_cast<int>(png.transparency.size()), nullptr);
    } else {
      // Grey or RGB: 16-bit big-endian values, grey first or red, green, blue.
      auto value = [&](size_t i) {
        // Each 16-bit value is two bytes, high byte first: bytes 0x01, 0x02 give 0x0102.
        return static_cast<png_uint_16>(png.transparency[2 * i] << 8 | png.transparency[2 * i + 1]);
      };
      if (png.colorType == PNG_COLOR_TYPE_GRAY) {
        transparentColour.gray = value(0);
      } else {
        transparentColour.red = value(0);
        transparentColour.green = value(1);
        transparentColour.blue = value(2);
      }
      png_set_tRNS(writer, info, nullptr, 0, &transparentColour);
    }
  }
  png_write_info(writer, info);
  size_t rowBytes = png_get_rowbytes(writer, info);
  // libpng gives the row size only after the header is set. For 8-bit RGBA 3 pixels wide it is 12
  // bytes, so a 2-row image needs at least 24 samples.
  if (png.samples.size() < rowBytes * png.height) {
    png_destroy_write_struct(&writer, &info);
    std::fclose(file);
    return false;
  }
  for (uint32_t y = 0; y < png.height; ++y) {
    // libpng takes non-const row pointers, but when writing it only reads the samples.
    rows[y] = const_cast<png_bytep>(png.samples.data() + rowBytes * y);
  }
  png_write_image(writer, rows.data());
  png_write_end(writer, nullptr);
  png_destroy_write_struct(&writer, &info);
  // Buffered bytes reach the file only at fclose, so its result decides success.
  return std::fclose(file) == 0;
}

TestPng RgbaPng(uint32_t width, uint32_t height, const std::vector<uint32_t>& pixels, bool interlaced) {
  TestPng png;
  png.width = width;
  png.height = height;
  png.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
  png.interlaced = interlaced;
  for (uint32_t pixel : pixels) {
    // The byte order follows the 0xRRGGBBAA layout: the top byte is red and the lowest is alpha.
    png.samples.push_back(static_cast<uint8_t>(pixel >> 24));
    png.samples.push_back(static_cast<uint8_t>(pixel >> 16));
    png.samples.push_back(static_cast<uint8_t>(pixel >> 8));
    png.samples.push_back(static_cast<uint8_t>(pixel));
  }
  return png;
}
