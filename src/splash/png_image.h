// Splash images: PNG decoding for the splash window and the dynamic image override.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The largest splash image the loader takes: a header that claims more is refused before
// any pixel memory is taken (a few bytes of file could otherwise ask for gigabytes).
constexpr uint32_t kMaxPngSide = 8192;
constexpr uint64_t kMaxPngPixels = 4096ull * 4096ull;

// What ReadPngRgba reports while it decodes.
struct PngReadHandlers {
  // Called as soon as the header has been read, also when decoding fails later.
  std::function<void(uint32_t width, uint32_t height)> header;
  // Called once the row format is settled (8-bit RGBA); returning false stops the read.
  std::function<bool()> start;
  // Called once per row, top to bottom, with width * 4 bytes of R, G, B, A.
  std::function<void(uint32_t y, const uint8_t* rgba)> row;
};

// Decodes a PNG file of any colour type, bit depth and interlacing into 8-bit RGBA rows.
// Prints its own "[HttpDownloader]" lines; false when the file could not be read whole
// or its size is beyond the limits above (then without calling any handler).
bool ReadPngRgba(const std::string& path, const PngReadHandlers& handlers);

// The pixel an RGBA sample becomes on a screen of the given depth: unblended ARGB at
// depth 32, composited over white at depths 24 and 16; none for other depths.
std::optional<uint32_t> PngPixelForDepth(uint8_t r, uint8_t g, uint8_t b, uint8_t a, int depth);

// Replaces the packaged splash file with the dynamic image when the wrapper allows it
// (flag exactly "1").
void OverrideSplashImage(const std::string* canOverrideSplash, const std::vector<uint8_t>* bytes,
                         const std::string& path);
