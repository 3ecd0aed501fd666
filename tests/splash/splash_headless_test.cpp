// The splash without an X display: every operation does nothing beyond its messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "splash/splash.h"
#include "splash/splash_internal.h"
#include "support/splash_child.h"

namespace {

// The snapshot fields are flattened into one line, so the child can report them as a string.
std::string Describe(const splash::SplashSnapshot& s) {
  return "display=" + std::to_string(s.hasDisplay) + " window=" + std::to_string(s.window) +
         " progress=" + std::to_string(s.progress) + " threads=" + std::to_string(s.threadsStarted) +
         " image=" + std::to_string(s.hasImage);
}

struct HeadlessCase {
  const char* name;
  const char* display;  // value of DISPLAY, or null to unset it
  const char* shown;    // how the messages show it
};

TEST(SplashHeadless, EveryOperationIsANoOpWithItsMessages) {
  const HeadlessCase cases[] = {
      {"unset", nullptr, "(null)"},
      {"unreachable", ":987654", ":987654"},
  };
  for (const HeadlessCase& c : cases) {
    SCOPED_TRACE(c.name);
    SplashChildRun run = RunSplashChild([&]() {
      // DISPLAY is changed inside the child, so the test process's own environment stays as it
      // was.
      if (c.display != nullptr) {
        setenv("DISPLAY", c.display, 1);
      } else {
        unsetenv("DISPLAY");
      }
      // Every operation is called once, in order, with init called again at the end. The expected
      // output shows that setProgress and drawSplash print nothing here.
      splash::SetSplashBuffer(10);
      splash::init();
      splash::configureSplash("missing.png");
      splash::showSplash();
      splash::setProgress(-1);
      splash::setProgress(50);
      splash::drawSplash();
      splash::hideSplash();
      splash::init();
      return Describe(splash::TakeSnapshot());
    });
    ASSERT_EQ(run.exitStatus, 0);
    std::string shown = c.shown;
    // configureSplash stops after "No active display.", so no image-loading line follows it.
    EXPECT_EQ(run.out,
              "[Splash] init()\n"
              "[Splash] Connecting to display " + shown + "\n"
              "[Splash] configureSplash with URL missing.png\n"
              "[Splash] No active display.\n"
              "[Splash] showSplash()\n"
              "[Splash] hideSplash()\n"
              "[Splash] init()\n"
              "[Splash] Connecting to display " + shown + "\n");
    // Each of the two init calls writes its own "Can't open display" line to standard error.
    EXPECT_EQ(run.err, "[Splash] Can't open display " + shown + "\n[Splash] Can't open display " + shown + "\n");
    // The progress value is not even stored without a display.
    EXPECT_EQ(run.report, "display=0 window=0 progress=0 threads=0 image=0");
  }
}

}  // namespace
