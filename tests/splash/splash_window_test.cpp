// The splash window on a real X server: properties, geometry and what the screen shows.
// Google Test first: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "splash/bar_images.h"
#include "splash/splash.h"
#include "splash/splash_internal.h"
#include "support/splash_child.h"
#include "support/splash_png.h"
#include "support/splash_xserver.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLeft = 200;  // where the window is placed
constexpr int kTop = 200;
// Colour of the area between the frame and the picture, and of a bar with nothing to show.
constexpr uint32_t kWhite = 0xFFFFFF;
// Colour of the window's one-pixel frame.
constexpr uint32_t kFrame = 0xD2D2D2;

// Every case runs in a child of its own, so each one starts with fresh splash state;
// the X server is shared by the suite.
class SplashWindowTest : public ::testing::Test {
 protected:
  // One Xvfb at depth 24 is started for the whole suite and stopped after its last test.
  static void SetUpTestSuite() { server_ = StartXvfb(24); }
  static void TearDownTestSuite() { StopXvfb(server_); }

  void SetUp() override {
    // If Xvfb failed to start, pid is not positive and every test stops here.
    ASSERT_GT(server_.pid, 0) << "Xvfb did not start";
    char pattern[] = "/tmp/vt-splash-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Runs the body in a child whose DISPLAY is the test server.
  SplashChildRun Run(const std::function<std::string()>& body) {
    std::string display = server_.display;
    // The lambda captures display and body by value, so the child gets its own copies.
    return RunSplashChild([display, body]() {
      setenv("DISPLAY", display.c_str(), 1);
      return body();
    });
  }

  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
  // the path is returned even if writing failed.
  std::string WritePng(const std::string& name, const TestPng& png) {
    std::string path = (folder_ / name).string();
    EXPECT_TRUE(WriteTestPng(path, png));
    return path;
  }

  static XvfbServer server_;
  fs::path folder_;
};

XvfbServer SplashWindowTest::server_;

// Waits until the server has handled everything the splash sent so far.
void SyncSplash() {
  // display is null when the splash never connected. XSync with False waits until the server has
  // processed every request, without discarding queued events.
  splash::SplashSnapshot snapshot = splash::TakeSnapshot();
  if (snapshot.display != nullptr) XSync(snapshot.display, False);
}

// Draws now and waits until the frame reached the screen.
void DrawAndSync() {
  splash::drawSplash();
  SyncSplash();
}

// Syncing first makes sure the server has applied any pending map or resize before the window is
// described as "WxH+X+Y mapped" or "unmapped".
std::string Geometry() {
  SyncSplash();
  return DescribeWindow(getenv("DISPLAY"), splash::TakeSnapshot().window);
}

// x and y are relative to the window's top left corner at kLeft, kTop.
Screenshot Capture(int x, int y, int width, int height) {
  return CaptureScreen(getenv("DISPLAY"), kLeft + x, kTop + y, width, height);
}

std::string Hex(uint32_t rgb) {
  // Eight characters hold six hex digits and the terminator.
  char text[8];
  std::snprintf(text, sizeof text, "%06X", rgb);
  return text;
}

// A recognisable opaque picture: every pixel differs from its neighbours.
uint32_t Pattern(uint32_t x, uint32_t y) { return ((x * 5) & 0xFF) << 16 | ((y * 7) & 0xFF) << 8 | 0x40; }

TestPng PatternPng(uint32_t width, uint32_t height) {
  std::vector<uint32_t> pixels;
  for (uint32_t y = 0; y < height; ++y) {
    // Shifting the colour up 8 bits and adding 0xFF turns 0xRRGGBB into opaque 0xRRGGBBAA.
    for (uint32_t x = 0; x < width; ++x) pixels.push_back(Pattern(x, y) << 8 | 0xFF);
  }
  return RgbaPng(width, height, pixels);
}

TestPng PlainPng(uint32_t width, uint32_t height, uint32_t rgb) {
  return RgbaPng(width, height, std::vector<uint32_t>(width * height, rgb << 8 | 0xFF));
}

// Pixels of the picture that are not where the window should show them. With no margin
// the frame covers the picture's outer pixels, so those must show the frame instead.
int ImageMismatches(const Screenshot& shot, int margin, uint32_t width, uint32_t height) {
  // The window is the picture plus the margin on both sides: 200 + 2 * 10 = 220.
  int windowWidth = static_cast<int>(width) + 2 * margin;
  int wrong = 0;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      int wx = margin + static_cast<int>(x);
      int wy = margin + static_cast<int>(y);
      // The frame pixels checked are the top row and the left and right columns of the window.
      bool framed = wx == 0 || wy == 0 || wx == windowWidth - 1;
      if (shot.At(kLeft + wx, kTop + wy) != (framed ? kFrame : Pattern(x, y))) ++wrong;
    }
  }
  return wrong;
}

// The bar a person should see at a percentage: the filled tiles laid every 3 pixels up
// to the fill width, then the track tiles from there to the right edge.
uint32_t ExpectedPercentBar(int value, int width, int x, int row) {
  // Integer division sets the fill width: 50% of 301 is 150, so x 0..149 use the filled tile and
  // the track starts at x 150 with tile column 0. Only a value of 100 fills the full width.
  int fill = value == 100 ? width : width * value / 100;
  // The tiles are 4 wide, but x % 3 means only columns 0..2 of each tile ever show.
  if (x < fill) return splash::BarColour(splash::ProgressBarImage(), x % 3, row);
  return splash::BarColour(splash::TrackBarImage(), (x - fill) % 3, row);
}

// The stripes at animation step `phase`: they start at phase - 10 and repeat every 10.
uint32_t ExpectedStripes(int phase, int x, int row) {
  // C++ % keeps the sign, so adding 10 and taking % 10 again brings the index into 0..9: x = 2,
  // phase = 5 gives (-3 % 10 + 10) % 10 = 7.
  return splash::BarColour(splash::IndefiniteBarImage(), ((x - phase) % 10 + 10) % 10, row);
}

// The animation step a captured bar shows, or -1 when it shows none of them.
int StripePhase(const Screenshot& bar) {
  // Each of the 10 steps is tried against the whole bar. A capture taken mid-redraw can match none
  // of them, which gives -1.
  for (int phase = 0; phase < 10; ++phase) {
    bool all = true;
    // 18 rows is the bar's height.
    for (int row = 0; row < 18 && all; ++row) {
      for (int x = 0; x < bar.width && all; ++x) {
        all = bar.At(bar.x + x, bar.y + row) == ExpectedStripes(phase, x, row);
      }
    }
    if (all) return phase;
  }
  return -1;
}

int ThreadCount() {
  int count = 0;
  // Each entry of /proc/self/task is one thread of this process; "." and ".." are skipped.
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

// A single child walks the window through each stage and records its geometry after every call.
TEST_F(SplashWindowTest, WindowTypeAndGeometryFollowTheBar) {
  std::string png = WritePng("logo.png", PatternPng(200, 100));
  SplashChildRun run = Run([&]() {
    std::string report;
    // The 10 is the margin seen below: the 200x100 picture gives a 220x120 window.
    splash::SetSplashBuffer(10);
    splash::init();
    // Before configureSplash the window is 100x100 and unmapped.
    report += "created " + Geometry() + "\n";
    splash::configureSplash(png);
    report += "configured " + Geometry() + "\n";
    report += RunTool({"xprop", "-id", std::to_string(splash::TakeSnapshot().window), "_NET_WM_WINDOW_TYPE"});
    splash::showSplash();
    report += "shown " + Geometry() + "\n";
    // -1 adds the 18-pixel bar, so the height goes from 120 to 138.
    splash::setProgress(-1);
    report += "indefinite " + Geometry() + "\n";
    // -100 keeps the bar's height, but the bar area stays white, as the "blank bar" pixel at row
    // 130 shows.
    splash::setProgress(-100);
    report += "hidden bar " + Geometry() + "\n";
    DrawAndSync();
    Screenshot shot = Capture(0, 0, 220, 138);
    report += "image mismatches " + std::to_string(ImageMismatches(shot, 10, 200, 100)) + "\n";
    // (219, 119) is the bottom right pixel above the bar, and it must be frame.
    report += "frame corners " + Hex(shot.At(kLeft, kTop)) + " " + Hex(shot.At(kLeft + 219, kTop + 119)) + "\n";
    report += "margin " + Hex(shot.At(kLeft + 5, kTop + 5)) + " blank bar " + Hex(shot.At(kLeft, kTop + 130)) + "\n";
    splash::setProgress(30);
    report += "percent " + Geometry() + "\n";
    splash::hideSplash();
    report += "hidden " + Geometry() + "\n";
    // Configuring again drops the bar's 18 rows and leaves the window unmapped.
    splash::configureSplash(png);
    report += "configured again " + Geometry() + "\n";
    return report;
  });
  EXPECT_EQ(run.report,
            "created 100x100+200+200 unmapped\n"
            "configured 220x120+200+200 unmapped\n"
            "_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_SPLASH\n"
            "shown 220x120+200+200 mapped\n"
            "indefinite 220x138+200+200 mapped\n"
            "hidden bar 220x138+200+200 mapped\n"
            "image mismatches 0\n"
            "frame corners D2D2D2 D2D2D2\n"
            "margin FFFFFF blank bar FFFFFF\n"
            "percent 220x138+200+200 mapped\n"
            "hidden 220x138+200+200 unmapped\n"
            "configured again 220x120+200+200 unmapped\n");
  // find checks that these lines appear together in this order, not that they are the whole
  // output.
  EXPECT_NE(run.out.find("[Splash] init()\n[Splash] Connecting to display " + server_.display +
                         "\n[Splash] Initialising X connection...\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("[Splash] configureSplash with URL " + png + "\n"), std::string::npos);
  EXPECT_NE(run.out.find("[Splash] Got image of size: 200 x 100\n"), std::string::npos);
  EXPECT_NE(run.out.find("[Splash] showSplash()\n[Splash] Creating splash thread\n"), std::string::npos);
  EXPECT_EQ(run.err, "");
}

TEST_F(SplashWindowTest, BarShowsThePercentage) {
  std::string png = WritePng("wide.png", PatternPng(301, 20));
  // The screenshot is kept in the build directory; the test only checks that it exists.
  std::string saved = std::string(VT_BINARY_DIR) + "/splash-progress-50.png";
  SplashChildRun run = Run([&]() {
    std::string report;
    splash::init();
    splash::configureSplash(png);
    splash::showSplash();
    struct Case {
      int given;
      int shown;
    };
    // 150 is clamped to 100 and -150 to 0. 7 and 99 give uneven fill widths: 301 * 7 / 100 = 21
    // and 301 * 99 / 100 = 297.
    const Case cases[] = {{0, 0}, {50, 50}, {100, 100}, {150, 100}, {-150, 0}, {7, 7}, {99, 99}};
    for (const Case& c : cases) {
      splash::setProgress(c.given);
      DrawAndSync();
      Screenshot bar = Capture(0, 20, 301, 18);
      int wrong = 0;
      for (int row = 0; row < 18; ++row) {
        // Each comparison adds 0 or 1 to the count of wrong pixels.
        for (int x = 0; x < 301; ++x) wrong += bar.At(kLeft + x, kTop + 20 + row) != ExpectedPercentBar(c.shown, 301, x, row);
      }
      report += std::to_string(c.given) + ": " + std::to_string(wrong) + " wrong\n";
      if (c.given == 50) {
        // The tiles' own colours where the fill ends and the track begins.
        report += "fill " + Hex(bar.At(kLeft + 149, kTop + 21)) + " track " + Hex(bar.At(kLeft + 150, kTop + 21)) +
                  " last " + Hex(bar.At(kLeft + 300, kTop + 37)) + "\n";
        SaveScreenshotPng(saved, Capture(0, 0, 301, 38));
      }
    }
    return report;
  });
  EXPECT_EQ(run.report,
            "0: 0 wrong\n"
            "50: 0 wrong\n"
            "fill 83A0EC track 929292 last 737373\n"
            "100: 0 wrong\n"
            "150: 0 wrong\n"
            "-150: 0 wrong\n"
            "7: 0 wrong\n"
            "99: 0 wrong\n");
  EXPECT_TRUE(fs::exists(saved));
}

TEST_F(SplashWindowTest, IndefiniteStripesMove) {
  std::string png = WritePng("wide.png", PatternPng(301, 20));
  std::string saved = std::string(VT_BINARY_DIR) + "/splash-indefinite.png";
  SplashChildRun run = Run([&]() {
    std::string report;
    splash::init();
    splash::configureSplash(png);
    int before = ThreadCount();
    splash::showSplash();
    // Repeated showSplash calls start threads only once: two threads appear in total.
    splash::showSplash();
    splash::showSplash();
    report += "threads started " + std::to_string(ThreadCount() - before) + "\n";
    splash::setProgress(-1);
    SyncSplash();
    Screenshot first = Capture(0, 20, 301, 18);
    int firstPhase = StripePhase(first);
    int laterPhase = firstPhase;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The loop polls for up to 10 seconds until the bar shows a different step.
    while (laterPhase == firstPhase && std::chrono::steady_clock::now() < deadline) {
      laterPhase = StripePhase(Capture(0, 20, 301, 18));
    }
    report += "first shows a step " + std::to_string(firstPhase >= 0) + "\n";
    report += "later shows another step " + std::to_string(laterPhase >= 0 && laterPhase != firstPhase) + "\n";
    // This child never calls SetSplashBuffer, and the picture check uses a margin of 0.
    report += "image mismatches " + std::to_string(ImageMismatches(Capture(0, 0, 301, 38), 0, 301, 20)) + "\n";
    SaveScreenshotPng(saved, Capture(0, 0, 301, 38));
    // The animation keeps stepping while the window is unmapped.
    splash::hideSplash();
    // animationCounter is read from the snapshot while the window is unmapped; a change shows the
    // animation is still stepping.
    int counter = splash::TakeSnapshot().animationCounter;
    bool stepped = false;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stepped && std::chrono::steady_clock::now() < deadline) {
      stepped = splash::TakeSnapshot().animationCounter != counter;
    }
    report += "steps while hidden " + std::to_string(stepped) + "\n";
    return report;
  });
  EXPECT_EQ(run.report,
            "threads started 2\n"
            "first shows a step 1\n"
            "later shows another step 1\n"
            "image mismatches 0\n"
            "steps while hidden 1\n");
  EXPECT_TRUE(fs::exists(saved));
}

TEST_F(SplashWindowTest, ProgressValuesBeforeTheThreadsRun) {
  std::string png = WritePng("small.png", PatternPng(30, 20));
  SplashChildRun run = Run([&]() {
    std::string report;
    splash::init();
    splash::configureSplash(png);
    // Without the animation thread only setProgress draws, so the counter shows
    // whether a call redrew.
    for (int value : {-1, -1, -100, -1, 150, 100, -150, 0, -7, -200}) {
      splash::setProgress(value);
      splash::SplashSnapshot s = splash::TakeSnapshot();
      report += std::to_string(value) + "->" + std::to_string(s.progress) + " step " +
                std::to_string(s.animationCounter) + "\n";
    }
    // The window already counts the bar's 18 rows (20 + 18 = 38) even though it was never shown.
    report += Geometry() + "\n";
    return report;
  });
  EXPECT_EQ(run.report,
            "-1->-1 step 1\n"
            "-1->-1 step 1\n"
            "-100->-100 step 1\n"
            "-1->-1 step 2\n"
            "150->100 step 2\n"
            "100->100 step 2\n"
            "-150->0 step 2\n"
            "0->0 step 2\n"
            "-7->-7 step 2\n"
            "-200->0 step 2\n"
            "30x38+200+200 unmapped\n");
}

struct ImageCase {
  const char* name;
  TestPng png;
  std::vector<uint32_t> shown;  // what the screen shows, rows top to bottom
};

TEST_F(SplashWindowTest, ImagesAsAPersonSeesThem) {
  std::vector<uint32_t> pattern;
  std::vector<uint32_t> patternShown;
  for (uint32_t y = 0; y < 13; ++y) {
    for (uint32_t x = 0; x < 17; ++x) {
      pattern.push_back(Pattern(x, y) << 8 | 0xFF);
      patternShown.push_back(Pattern(x, y));
    }
  }
  TestPng grey;
  grey.width = 4;
  // PNG colour type 0 is grey, 2 is RGB and 3 is palette.
  grey.colorType = 0;
  grey.samples = {0, 85, 170, 255};
  TestPng palette;
  palette.width = 3;
  palette.colorType = 3;
  palette.bitDepth = 4;
  palette.samples = {0x21, 0x00};
  palette.palette = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90};
  TestPng deep;
  deep.colorType = 2;
  deep.bitDepth = 16;
  deep.samples = {0x12, 0x34, 0xAB, 0xCD, 0xFF, 0x00};
  const ImageCase cases[] = {
      {"fully transparent is white", RgbaPng(1, 1, {0x00000000}), {kWhite}},
      {"half-transparent red over white", RgbaPng(1, 1, {0xFF000080}), {0xFE7E7E}},
      {"grey 8-bit", grey, {0x000000, 0x555555, 0xAAAAAA, 0xFFFFFF}},
      {"palette with 4-bit indices", palette, {0x708090, 0x405060, 0x102030}},
      {"16-bit samples cut to 8 bits", deep, {0x12ABFF}},
      {"interlaced", RgbaPng(17, 13, pattern, true), patternShown},
  };
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string png = WritePng("case.png", c.png);
    SplashChildRun run = Run([&]() {
      // With a margin of 2, capturing at (2, 2) with the picture's size lines the capture up with
      // the picture.
      splash::SetSplashBuffer(2);
      splash::init();
      splash::configureSplash(png);
      splash::showSplash();
      DrawAndSync();
      Screenshot shot = Capture(2, 2, static_cast<int>(c.png.width), static_cast<int>(c.png.height));
      std::string report;
      for (uint32_t rgb : shot.rgb) report += Hex(rgb) + " ";
      return report;
    });
    std::string expected;
    for (uint32_t rgb : c.shown) expected += Hex(rgb) + " ";
    EXPECT_EQ(run.report, expected);
  }
}

TEST_F(SplashWindowTest, UnreadableImageStillShowsTheFrameAndBar) {
  std::string good = WritePng("good.png", PlainPng(30, 20, 0x000000));
  std::string bytes = ReadSplashFile(good);
  std::string corrupt = (folder_ / "corrupt.png").string();
  {
    FILE* f = std::fopen(corrupt.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Dropping the last 20 bytes removes the 12-byte IEND chunk and the end of the image data.
    std::fwrite(bytes.data(), 1, bytes.size() - 20, f);  // cut into the image data
    std::fclose(f);
  }
  struct Case {
    const char* name;
    std::string path;
    // Corrupt data keeps the size from the PNG header, while a missing file leaves the window at
    // the 100x100 it had before configuring.
    int width;   // the size the window keeps
    int height;
    const char* message;
  };
  const Case cases[] = {
      {"corrupt data", corrupt, 30, 20, "[HttpDownloader] Failed to load PNG: "},
      {"missing file", (folder_ / "absent.png").string(), 100, 100, "[HttpDownloader] Unable to open file for reading: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplashChildRun run = Run([&]() {
      splash::init();
      splash::configureSplash(c.path);
      splash::showSplash();
      splash::setProgress(-1);
      DrawAndSync();
      std::string report = Geometry() + "\n";
      Screenshot shot = Capture(0, 0, c.width, c.height + 18);
      int notWhite = 0;
      // Starting at 1 and stopping before width - 1 skips the frame's top row and side columns.
      for (int y = 1; y < c.height; ++y) {
        for (int x = 1; x < c.width - 1; ++x) notWhite += shot.At(kLeft + x, kTop + y) != kWhite;
      }
      report += "frame " + Hex(shot.At(kLeft, kTop)) + " inside not white " + std::to_string(notWhite) + "\n";
      // The bar starts right below the picture, at y = height, as the capture's offset shows.
      report += "bar step " + std::to_string(StripePhase(Capture(0, c.height, c.width, 18)) >= 0) + "\n";
      return report;
    });
    EXPECT_EQ(run.report, std::to_string(c.width) + "x" + std::to_string(c.height + 18) +
                              "+200+200 mapped\nframe D2D2D2 inside not white 0\nbar step 1\n");
    EXPECT_NE(run.out.find(c.message + c.path + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("[Splash] Got image of size: " + std::to_string(c.width) + " x " +
                           std::to_string(c.height) + "\n"),
              std::string::npos);
  }
}

TEST(SplashWindowDepth16, PixelsArePackedFiveSixFive) {
  XvfbServer server = StartXvfb(16);
  ASSERT_GT(server.pid, 0) << "Xvfb did not start";
  char pattern[] = "/tmp/vt-splash16-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string png = std::string(pattern) + "/logo.png";
  // Three rows of half-transparent red, opaque blue and transparent pixels.
  std::vector<uint32_t> pixels;
  // Every row holds the same three pixels: half-transparent red, opaque blue and transparent.
  for (int row = 0; row < 3; ++row) pixels.insert(pixels.end(), {0xFF000080, 0x0000FFFF, 0x00000000});
  ASSERT_TRUE(WriteTestPng(png, RgbaPng(3, 3, pixels)));
  std::string display = server.display;
  SplashChildRun run = RunSplashChild([&]() {
    setenv("DISPLAY", display.c_str(), 1);
    splash::SetSplashBuffer(2);
    splash::init();
    splash::configureSplash(png);
    splash::showSplash();
    splash::setProgress(100);
    DrawAndSync();
    std::string report;
    // With a margin of 2, kLeft + 2 and kTop + 3 is the picture's first column in its second row;
    // three pixels are read.
    for (unsigned long pixel : CaptureRawPixels(display, kLeft + 2, kTop + 3, 3, 1)) report += std::to_string(pixel) + " ";
    // Second column, second row of the full bar: 0x83A0EB.
    for (unsigned long pixel : CaptureRawPixels(display, kLeft + 1, kTop + 8, 1, 1)) report += std::to_string(pixel);
    return report;
  });
  // The server and the folder are cleaned up before the expectation, so a failed check does not
  // leave them behind.
  StopXvfb(server);
  fs::remove_all(pattern);
  // At depth 16 the blended red gives 31, 31, 15, opaque blue gives 0x001F, and transparent
  // becomes white at 0xFFFF.
  EXPECT_EQ(run.report, std::to_string(31 << 11 | 31 << 5 | 15) + " " + std::to_string(0x001F) + " " +
                            std::to_string(0xFFFF) + " " + std::to_string(16 << 11 | 40 << 5 | 29));
}

}  // namespace
