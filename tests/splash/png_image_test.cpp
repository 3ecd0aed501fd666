// PNG decoding into RGBA rows, the per-depth pixel values and the dynamic splash override.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "splash/png_image.h"
#include "support/splash_child.h"
#include "support/splash_png.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh directory under /tmp, and the directory is removed with its contents
// afterwards.
class PngTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X's in place, so the template has to be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/vt-png-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string Path(const std::string& name) const { return (folder_ / name).string(); }
  fs::path folder_;
};

struct Decoded {
  bool ok = false;
  // The header fields stay 0 when decoding fails before the header handler runs; the failure test
  // reads this as "0x0".
  uint32_t headerWidth = 0;
  uint32_t headerHeight = 0;
  bool started = false;
  std::vector<uint32_t> rgba;  // 0xRRGGBBAA per pixel, rows top to bottom
};

// Decode registers all three handlers and records what they see: header stores the size, start
// notes that it ran and lets the read go on, and row unpacks each row into 0xRRGGBBAA words.
Decoded Decode(const std::string& path) {
  Decoded d;
  PngReadHandlers handlers;
  handlers.header = [&](uint32_t w, uint32_t h) {
    d.headerWidth = w;
    d.headerHeight = h;
  };
  // The value of the assignment, true, is what start returns, so the read continues.
  handlers.start = [&]() { return d.started = true; };
  handlers.row = [&](uint32_t, const uint8_t* row) {
    // The loop bound is headerWidth, so this relies on the header handler running before any row.
    // Each pixel takes 4 bytes, in the order R, G, B, A.
    for (uint32_t x = 0; x < d.headerWidth; ++x) {
      const uint8_t* p = row + 4 * x;
      d.rgba.push_back(static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]);
    }
  };
  // ok only records the loader's result; the header size can still be set when the read fails.
  d.ok = ReadPngRgba(path, handlers);
  return d;
}

TestPng Png(uint32_t w, uint32_t h, int colorType, int bitDepth, std::vector<uint8_t> samples) {
  TestPng png;
  png.width = w;
  png.height = h;
  png.colorType = colorType;
  png.bitDepth = bitDepth;
  png.samples = std::move(samples);
  return png;
}

// The 11x9 picture is not a multiple of the 8x8 interlace block, so some passes cover partial
// blocks. Every channel fits in a byte: 10 * 23 = 230, 8 * 27 = 216, (10 + 8) * 11 = 198.
std::vector<uint32_t> InterlacePattern() {
  std::vector<uint32_t> pixels;
  for (uint32_t y = 0; y < 9; ++y) {
    for (uint32_t x = 0; x < 11; ++x) pixels.push_back((x * 23) << 24 | (y * 27) << 16 | ((x + y) * 11) << 8 | 0xFF);
  }
  return pixels;
}

TEST_F(PngTest, EveryColourTypeComesOutAsRgba) {
  // With 4-bit indices, two pixels share a byte, high nibble first: 0x21 gives indices 2 and 1,
  // and 0x00 gives index 0 plus a padding nibble. Index 2 is 0x708090, 1 is 0x405060 and 0 is
  // 0x102030.
  TestPng palette4 = Png(3, 1, PNG_COLOR_TYPE_PALETTE, 4, {0x21, 0x00});  // indices 2, 1, 0
  palette4.palette = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90};
  TestPng paletteAlpha = Png(2, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 1});
  paletteAlpha.palette = {0xFF, 0x00, 0x00, 0x00, 0xFF, 0x00};
  paletteAlpha.transparency = {0x80};  // only entry 0 gets an alpha
  TestPng greyKey = Png(2, 1, PNG_COLOR_TYPE_GRAY, 8, {0x00, 0x80});
  // A grey colour key is one 16-bit sample, here 0x0000, so only grey level 0 becomes transparent.
  greyKey.transparency = {0x00, 0x00};
  TestPng rgbKey = Png(2, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 4, 5, 6});
  // An RGB colour key is three 16-bit samples, here 4, 5 and 6, so only the second pixel (4, 5, 6)
  // becomes transparent.
  rgbKey.transparency = {0, 4, 0, 5, 0, 6};

  struct Case {
    const char* name;
    TestPng png;
    std::vector<uint32_t> expected;
    const char* message;  // the line the loader prints about the colour type, if any
  };
  // For 1-bit grey, 0xA0 is 1010 0000, so the three pixels are white, black, white. For 16-bit RGB
  // only the high bytes 0x12, 0xAB and 0xFF survive. The message column shows that only RGB and
  // RGBA inputs print a line.
  const Case cases[] = {
      {"grey 8-bit is opaque", Png(4, 1, PNG_COLOR_TYPE_GRAY, 8, {0, 85, 170, 255}),
       {0x000000FF, 0x555555FF, 0xAAAAAAFF, 0xFFFFFFFF}, ""},
      {"grey 1-bit widens to 8 bits", Png(3, 1, PNG_COLOR_TYPE_GRAY, 1, {0xA0}),
       {0xFFFFFFFF, 0x000000FF, 0xFFFFFFFF}, ""},
      {"grey with alpha", Png(2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {0x40, 0x80, 0xC0, 0xFF}),
       {0x40404080, 0xC0C0C0FF}, ""},
      {"palette with 4-bit indices is opaque", palette4, {0x708090FF, 0x405060FF, 0x102030FF}, ""},
      {"palette transparency becomes alpha", paletteAlpha, {0xFF000080, 0x00FF00FF}, ""},
      {"grey colour key becomes alpha", greyKey, {0x00000000, 0x808080FF}, ""},
      {"RGB colour key becomes alpha", rgbKey, {0x010203FF, 0x04050600}, "[HttpDownloader] RGB Image found\n"},
      {"RGB gets an opaque filler", Png(1, 1, PNG_COLOR_TYPE_RGB, 8, {9, 8, 7}), {0x090807FF},
       "[HttpDownloader] RGB Image found\n"},
      {"RGBA keeps its alpha", RgbaPng(2, 1, {0xFF000080, 0x00000000}), {0xFF000080, 0x00000000},
       "[HttpDownloader] RGB - ALPHA Image found\n"},
      {"16-bit samples keep their high bytes", Png(1, 1, PNG_COLOR_TYPE_RGB, 16, {0x12, 0x34, 0xAB, 0xCD, 0xFF, 0x00}),
       {0x12ABFFFF}, "[HttpDownloader] RGB Image found\n"},
      {"interlaced rows are assembled", RgbaPng(11, 9, InterlacePattern(), true), InterlacePattern(),
       "[HttpDownloader] RGB - ALPHA Image found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Path("image.png");
    ASSERT_TRUE(WriteTestPng(path, c.png));
    // The body runs in a child process; its returned string comes back as run.report and its
    // standard output as run.out.
    SplashChildRun run = RunSplashChild([&]() {
      Decoded d = Decode(path);
      // The bool ok prints as 0 or 1.
      std::string text = std::to_string(d.ok) + " " + std::to_string(d.headerWidth) + "x" +
                         std::to_string(d.headerHeight);
      for (uint32_t pixel : d.rgba) {
        char hex[12];
        // " %08X" writes nine characters plus the terminator, which fits in hex[12].
        std::snprintf(hex, sizeof hex, " %08X", pixel);
        text += hex;
      }
      return text;
    });
    // The expected report starts with "1 " and the PNG's own size, so both the success flag and
    // the header size are checked along with the pixels.
    std::string expected = "1 " + std::to_string(c.png.width) + "x" + std::to_string(c.png.height);
    for (uint32_t pixel : c.expected) {
      char hex[12];
      std::snprintf(hex, sizeof hex, " %08X", pixel);
      expected += hex;
    }
    EXPECT_EQ(run.report, expected);
    EXPECT_EQ(run.out, c.message);
  }
}

TEST_F(PngTest, FailuresReportThePathAndKeepTheHeaderSize) {
  std::string good = Path("good.png");
  ASSERT_TRUE(WriteTestPng(good, RgbaPng(30, 20, std::vector<uint32_t>(600, 0x336699FF))));
  std::string bytes = ReadSplashFile(good);
  std::string truncated = Path("truncated.png");
  {
    FILE* f = std::fopen(truncated.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Half the file still holds the signature and the header chunk, and the case expecting 30x20
    // relies on the header being reported before the data runs out.
    std::fwrite(bytes.data(), 1, bytes.size() / 2, f);  // header and part of the data
    std::fclose(f);
  }
  std::string notPng = Path("text.png");
  {
    FILE* f = std::fopen(notPng.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("this is not a picture", f);
    std::fclose(f);
  }
  struct Case {
    const char* name;
    std::string path;
    std::string header;   // the size reported before decoding failed
    std::string out;      // the loader's line on standard output
    bool libpngComplains; // libpng's own handler wrote to standard error
  };
  // A missing file fails before libpng is involved, so nothing reaches standard error. A truncated
  // file prints the colour type line before the failure line.
  const Case cases[] = {
      {"missing file", Path("absent.png"), "0x0",
       "[HttpDownloader] Unable to open file for reading: " + Path("absent.png") + "\n", false},
      {"truncated data", truncated, "30x20",
       "[HttpDownloader] RGB - ALPHA Image found\n[HttpDownloader] Failed to load PNG: " + truncated + "\n", true},
      {"not a PNG", notPng, "0x0", "[HttpDownloader] Failed to load PNG: " + notPng + "\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplashChildRun run = RunSplashChild([&]() {
      Decoded d = Decode(c.path);
      return std::to_string(d.ok) + " " + std::to_string(d.headerWidth) + "x" + std::to_string(d.headerHeight);
    });
    EXPECT_EQ(run.report, "0 " + c.header);
    EXPECT_EQ(run.out, c.out);
    // Only whether libpng wrote something is checked, not what it wrote.
    EXPECT_EQ(!run.err.empty(), c.libpngComplains) << run.err;
  }
}

TEST_F(PngTest, StartCanStopTheRead) {
  std::string path = Path("image.png");
  ASSERT_TRUE(WriteTestPng(path, RgbaPng(2, 2, {1, 2, 3, 4})));
  int rows = 0;
  PngReadHandlers handlers;
  // When start returns false, the read ends before any row handler is called, and ReadPngRgba
  // reports failure.
  handlers.start = []() { return false; };
  handlers.row = [&](uint32_t, const uint8_t*) { ++rows; };
  // Capturing standard output keeps the loader's lines out of the test log; the captured text is
  // thrown away.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ReadPngRgba(path, handlers));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(rows, 0);
}

TEST(PngPixel, CompositingAndPackingPerDepth) {
  struct Case {
    const char* name;
    uint8_t r, g, b, a;
    int depth;
    std::optional<uint32_t> pixel;
  };
  // At depths 24 and 16 the pixel is blended over white. The red case matches (255*128 + 255*127)
  // / 256 = 254 = 0xFE for red and 255*127 / 256 = 126 = 0x7E for green and blue. At depth 16
  // those give 0xFE >> 3 = 31, 0x7E >> 2 = 31 and 0x7E >> 3 = 15. At depth 32 alpha goes into the
  // top byte and the colour is left unblended.
  const Case cases[] = {
      {"opaque keeps its colour", 0x12, 0x34, 0x56, 255, 24, 0x123456},
      {"transparent is white", 0x12, 0x34, 0x56, 0, 24, 0xFFFFFF},
      {"half-transparent red", 255, 0, 0, 128, 24, 0xFE7E7E},
      {"half-transparent red at depth 16", 255, 0, 0, 128, 16, 31u << 11 | 31u << 5 | 15u},
      {"opaque blue at depth 16", 0, 0, 255, 255, 16, 0x001F},
      {"depth 32 is not blended", 255, 0, 0, 128, 32, 0x80FF0000},
      {"depth 32 transparent", 1, 2, 3, 0, 32, 0x00010203},
      {"other depths set nothing", 255, 0, 0, 255, 8, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PngPixelForDepth(c.r, c.g, c.b, c.a, c.depth), c.pixel) << c.name;
  }
}

TEST_F(PngTest, OverrideReplacesThePackagedImageOnlyWhenAllowed) {
  const std::string yes = "1";
  // Only the exact string "1" authorises an override; "01", "0", an empty string and words such as
  // "true" do not.
  const std::string no[] = {"true", "yes", "01", "", "0"};
  // The zero byte inside the image shows that the bytes are written by their size and not as a C
  // string.
  const std::vector<uint8_t> dynamic = {'d', 'y', 'n', 0, 'x'};
  const std::vector<uint8_t> empty;
  std::string path = Path("nativesplash.png");

  struct Case {
    const char* name;
    const std::string* flag;
    const std::vector<uint8_t>* bytes;
    std::string lines;     // the log lines without their time prefix
    std::string content;   // the file afterwards
  };
  // Authorisation alone is not enough. A null image logs "DynamicSplash is 0", an empty image logs
  // "DynamicSplash is 1, size is 0", and in both cases the packaged file stays as it was.
  std::vector<Case> cases = {
      {"no flag", nullptr, &dynamic, "", "packaged"},
      {"allowed, no image", &yes, nullptr,
       "[Extractor] Authorised to override the splash image.\n[Extractor] DynamicSplash is 0, size is 0\n", "packaged"},
      {"allowed, empty image", &yes, &empty,
       "[Extractor] Authorised to override the splash image.\n[Extractor] DynamicSplash is 1, size is 0\n", "packaged"},
      {"allowed with an image", &yes, &dynamic,
       "[Extractor] Authorised to override the splash image.\n[Extractor] DynamicSplash is 1, size is 5\n"
       "[Extractor] Overwriting splash image at " + path + "\n",
       std::string("dyn\0x", 5)},
  };
  // Each case points at an element of no, which outlives the cases vector.
  for (const std::string& flag : no) cases.push_back({"flag not exactly 1", &flag, &dynamic, "", "packaged"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The file is reset to "packaged" before every case, so an earlier overwrite cannot carry
      // over into the next case.
      FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fputs("packaged", f);
      std::fclose(f);
    }
    SplashChildRun run = RunSplashChild([&]() {
      OverrideSplashImage(c.flag, c.bytes, path);
      return std::string();
    });
    // Drop the "+<millis> " prefix the logger puts before every line.
    std::string lines;
    size_t start = 0;
    while (start < run.out.size()) {
      size_t end = run.out.find('\n', start);
      // end - start + 1 keeps the line's newline, so the joined lines keep their line breaks.
      std::string line = run.out.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
      // For a line such as "+123 [Extractor] x", the search from index 1 skips the digits and the
      // space and lands on '['. A line made only of digits and spaces yields npos and leaves
      // nothing.
      size_t text = line[0] == '+' ? line.find_first_not_of("0123456789 ", 1) : 0;
      lines += line.substr(text == std::string::npos ? line.size() : text);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    EXPECT_EQ(lines, c.lines);
    // The file is compared as a 5-byte string, so the embedded zero byte counts.
    EXPECT_EQ(ReadSplashFile(path), c.content);
  }
}

}  // namespace
