// PNG decoding into RGBA rows and client-side X images, and the dynamic splash override.
#include "splash/png_image.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "splash/splash_internal.h"
#include "util/log.h"

namespace {

// Buffers that outlive a libpng error: they belong to the frame that set the jump
// point, so a longjmp out of libpng never skips their destructors.
struct RowBuffers {
  std::unique_ptr<uint8_t[]> pixels;  // one row, or the whole image when interlaced
  std::unique_ptr<png_bytep[]> rows;  // row pointers into `pixels` for interlaced reads
};

// Asks libpng for 8-bit RGBA whatever the file holds. Returns the number of passes.
int RequestRgba(png_structp png, png_infop info) {
  int bitDepth = png_get_bit_depth(png, info);
  int colorType = png_get_color_type(png, info);
  if (colorType == PNG_COLOR_TYPE_PALETTE) {
    png_set_palette_to_rgb(png);
    if (bitDepth < 8) png_set_packing(png);
  }
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_gray_to_rgb(png);  // also widens 1, 2 and 4-bit grey to 8 bits
  }
  if (colorType == PNG_COLOR_TYPE_RGB) std::printf("[HttpDownloader] RGB Image found\n");
  if (colorType == PNG_COLOR_TYPE_RGB_ALPHA) std::printf("[HttpDownloader] RGB - ALPHA Image found\n");
  if (bitDepth == 16) png_set_strip_16(png);
  bool hasTransparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (hasTransparency) png_set_tRNS_to_alpha(png);
  if ((colorType & PNG_COLOR_MASK_ALPHA) == 0 && !hasTransparency) {
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  }
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return passes;
}

// Everything between the jump point and the end of decoding. Holds nothing with a
// destructor of its own, since a libpng error leaves this frame by longjmp.
bool ReadRows(png_structp png, png_infop info, FILE* file, const PngReadHandlers& handlers,
              RowBuffers& buffers) {
  png_init_io(png, file);
  png_read_info(png, info);
  png_uint_32 width = png_get_image_width(png, info);
  png_uint_32 height = png_get_image_height(png, info);
  if (static_cast<uint64_t>(width) * height > kMaxPngPixels) {
    std::printf("[HttpDownloader] PNG of %u x %u pixels is too large\n", static_cast<unsigned>(width),
                static_cast<unsigned>(height));
    return false;
  }
  if (handlers.header) handlers.header(width, height);
  int passes = RequestRgba(png, info);
  if (png_get_rowbytes(png, info) != static_cast<size_t>(width) * 4) return false;
  if (handlers.start && !handlers.start()) return false;

  size_t rowBytes = static_cast<size_t>(width) * 4;
  if (passes <= 1) {
    buffers.pixels.reset(new (std::nothrow) uint8_t[rowBytes]);
    if (!buffers.pixels) return false;
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, buffers.pixels.get(), nullptr);
      if (handlers.row) handlers.row(y, buffers.pixels.get());
    }
    return true;
  }
  // Interlaced: every pass adds pixels to rows read before, so the whole image is
  // assembled before any row is handed on.
  buffers.pixels.reset(new (std::nothrow) uint8_t[rowBytes * height]());
  buffers.rows.reset(new (std::nothrow) png_bytep[height]);
  if (!buffers.pixels || !buffers.rows) return false;
  for (png_uint_32 y = 0; y < height; ++y) buffers.rows[y] = buffers.pixels.get() + rowBytes * y;
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, buffers.rows[y], nullptr);
  }
  if (handlers.row) {
    for (png_uint_32 y = 0; y < height; ++y) handlers.row(y, buffers.rows[y]);
  }
  return true;
}

}  // namespace

bool ReadPngRgba(const std::string& path, const PngReadHandlers& handlers) {
  FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) {
    std::printf("[HttpDownloader] Unable to open file for reading: %s\n", path.c_str());
    return false;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) {
    std::printf("[HttpDownloader] Failed to create PNG read struct: %s\n", path.c_str());
    std::fclose(file);
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    std::printf("[HttpDownloader] Failed to create PNG info struct: %s\n", path.c_str());
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::fclose(file);
    return false;
  }
  png_set_user_limits(png, kMaxPngSide, kMaxPngSide);
  RowBuffers buffers;
  if (setjmp(png_jmpbuf(png))) {
    std::printf("[HttpDownloader] Failed to load PNG: %s\n", path.c_str());
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return false;
  }
  bool complete = ReadRows(png, info, file, handlers, buffers);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return complete;
}

std::optional<uint32_t> PngPixelForDepth(uint8_t r, uint8_t g, uint8_t b, uint8_t a, int depth) {
  if (depth == 32) {
    return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(r) << 16 |
           static_cast<uint32_t>(g) << 8 | b;
  }
  if (depth != 24 && depth != 16) return std::nullopt;
  // Composited over white. The mixed precision is deliberate: the opacity and the
  // product are single precision, the sum double, and the result is cut, so a
  // half-transparent red shows as (254, 126, 126).
  float opacity = a / 255.0f;
  float whitePart = (1 - opacity) * 255;
  auto blend = [&](uint8_t v) {
    return static_cast<uint32_t>(static_cast<int>(whitePart + static_cast<double>(v * opacity)));
  };
  uint32_t red = blend(r);
  uint32_t green = blend(g);
  uint32_t blue = blend(b);
  if (depth == 24) return red << 16 | green << 8 | blue;
  return (red >> 3) << 11 | (green >> 2) << 5 | (blue >> 3);
}

namespace splash {

XImage* LoadPngImage(const std::string& path, const PngTarget& target, int* width, int* height) {
  XImage* image = nullptr;
  uint32_t imageWidth = 0;
  uint32_t imageHeight = 0;
  PngReadHandlers handlers;
  handlers.header = [&](uint32_t w, uint32_t h) {
    imageWidth = w;
    imageHeight = h;
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
  };
  handlers.start = [&]() {
    image = XCreateImage(target.display, target.visual, static_cast<unsigned>(target.depth), ZPixmap,
                         0, nullptr, imageWidth, imageHeight, 32, 0);
    if (image == nullptr) {
      std::printf("[HttpDownloader] Failed to create XImage for PNG: %s\n", path.c_str());
      return false;
    }
    std::printf("Byte order is %d (LSB=%d)\n", image->byte_order, LSBFirst);
    image->data = static_cast<char*>(std::calloc(imageHeight, static_cast<size_t>(image->bytes_per_line)));
    if (image->data == nullptr) {
      std::printf("[HttpDownloader] Failed to create XImage for PNG: %s\n", path.c_str());
      XDestroyImage(image);
      image = nullptr;
      return false;
    }
    return true;
  };
  handlers.row = [&](uint32_t y, const uint8_t* rgba) {
    for (uint32_t x = 0; x < imageWidth; ++x) {
      const uint8_t* p = rgba + x * 4;
      std::optional<uint32_t> pixel = PngPixelForDepth(p[0], p[1], p[2], p[3], target.depth);
      if (pixel) XPutPixel(image, static_cast<int>(x), static_cast<int>(y), *pixel);
    }
  };
  if (!ReadPngRgba(path, handlers)) {
    if (image != nullptr) XDestroyImage(image);
    return nullptr;
  }
  return image;
}

}  // namespace splash

void OverrideSplashImage(const std::string* canOverrideSplash, const std::vector<uint8_t>* bytes,
                         const std::string& path) {
  if (canOverrideSplash == nullptr || *canOverrideSplash != "1") return;
  int count = bytes != nullptr ? static_cast<int>(bytes->size()) : 0;
  LogLine("[Extractor] Authorised to override the splash image.\n");
  LogLine("[Extractor] DynamicSplash is %d, size is %d\n", bytes != nullptr ? 1 : 0, count);
  if (bytes == nullptr || count == 0) return;
  LogLine("[Extractor] Overwriting splash image at %s\n", path.c_str());
  FILE* file = std::fopen(path.c_str(), "wbe");
  if (file == nullptr) return;
  std::fwrite(bytes->data(), 1, bytes->size(), file);
  std::fclose(file);
}
