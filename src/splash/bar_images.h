// The three 18-pixel-high tiles the splash progress bar is drawn from.
#pragma once

#include <cstdint>

namespace splash {

constexpr int kBarHeight = 18;

struct BarImage {
  int width;            // pixels in a row
  int stride;           // bytes in a row: blue, green, red triples padded to a multiple of 4
  const uint8_t* rows;  // kBarHeight rows of `stride` bytes, top row first
};

const BarImage& ProgressBarImage();    // 4 x 18, the filled part
const BarImage& TrackBarImage();       // 4 x 18, the empty part
const BarImage& IndefiniteBarImage();  // 10 x 18, diagonal stripes repeating every 10 pixels

// The colour of one pixel as 0xRRGGBB.
uint32_t BarColour(const BarImage& image, int x, int y);

// The pixel value of an opaque 0xRRGGBB colour on a screen of the given depth; 0 for
// depths other than 16, 24 and 32.
uint32_t PixelForDepth(uint32_t rgb, int depth);

}  // namespace splash
