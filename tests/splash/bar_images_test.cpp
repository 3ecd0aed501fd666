// Progress bar tiles: their colours and the pixel values they take per screen depth.
#include <gtest/gtest.h>

#include "splash/bar_images.h"

namespace {

using splash::BarImage;

// Each tile has kBarHeight rows of RGB triples, and each row is padded to stride bytes. A width of
// 4 needs 12 bytes, so stride 12 leaves no padding; a width of 10 needs 30 bytes, padded to 32.
TEST(BarImages, SizesAndRowPadding) {
  struct Case {
    const char* name;
    // The cases refer to the images the accessors return instead of holding their own copies.
    const BarImage& image;
    int width;
    int stride;
  };
  const Case cases[] = {
      {"progress", splash::ProgressBarImage(), 4, 12},
      {"track", splash::TrackBarImage(), 4, 12},
      {"indefinite", splash::IndefiniteBarImage(), 10, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.image.width, c.width);
    EXPECT_EQ(c.image.stride, c.stride);
    // The padding bytes after the last triple are zero in every row.
    for (int y = 0; y < splash::kBarHeight; ++y) {
      // i runs from width * 3, the first byte after the last triple, up to stride. For the 4-wide
      // tiles the range 12..11 is empty; for the stripes it covers bytes 30 and 31.
      for (int i = c.width * 3; i < c.stride; ++i) EXPECT_EQ(c.image.rows[y * c.stride + i], 0) << "row " << y;
    }
  }
}

TEST(BarImages, ColoursAtTheCornersAndEdges) {
  struct Case {
    const char* name;
    const BarImage& image;
    int x;
    int y;
    // The expected colour is 0xRRGGBB, with no alpha byte.
    uint32_t rgb;
  };
  const Case cases[] = {
      {"progress top left", splash::ProgressBarImage(), 0, 0, 0xBECDF5},
      {"progress right edge", splash::ProgressBarImage(), 3, 1, 0x5179E4},
      {"progress odd blue", splash::ProgressBarImage(), 2, 1, 0x83A0EC},
      {"progress bottom", splash::ProgressBarImage(), 2, 17, 0x103DB4},
      {"track top", splash::TrackBarImage(), 3, 0, 0xD9D9D9},
      {"track middle", splash::TrackBarImage(), 1, 9, 0xA6A6A6},
      {"track bottom right", splash::TrackBarImage(), 3, 17, 0x747474},
      {"stripes top right", splash::IndefiniteBarImage(), 9, 0, 0xBCCBF5},
      {"stripes middle", splash::IndefiniteBarImage(), 4, 8, 0x6D8FE8},
      {"stripes bottom left", splash::IndefiniteBarImage(), 0, 17, 0x3C69E0},
      {"stripes bottom right", splash::IndefiniteBarImage(), 9, 17, 0x3967E0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(splash::BarColour(c.image, c.x, c.y), c.rgb) << c.name;
  }
}

TEST(BarImages, PixelValuePerDepth) {
  struct Case {
    uint32_t rgb;
    int depth;
    uint32_t pixel;
  };
  // Depths 24 and 32 give the colour under an opaque 0xFF top byte. Depth 16 keeps the high bits
  // in 5-6-5: 0x83 >> 3 = 16, 0xA0 >> 2 = 40, 0xEB >> 3 = 29, so the pixel is 16 << 11 | 40 << 5 |
  // 29. Depths 8 and 15 give 0.
  const Case cases[] = {
      {0x83A0EB, 24, 0xFF83A0EB},
      {0x83A0EB, 32, 0xFF83A0EB},
      {0x83A0EB, 16, (0x83 >> 3) << 11 | (0xA0 >> 2) << 5 | (0xEB >> 3)},
      {0xFFFFFF, 16, 0xFFFF},
      {0x000000, 24, 0xFF000000},
      {0x83A0EB, 8, 0},
      {0x83A0EB, 15, 0},
  };
  for (const Case& c : cases) {
    // std::dec is restored after the colour so that the depth prints in decimal.
    EXPECT_EQ(splash::PixelForDepth(c.rgb, c.depth), c.pixel) << std::hex << c.rgb << " at depth " << std::dec << c.depth;
  }
}

}  // namespace
