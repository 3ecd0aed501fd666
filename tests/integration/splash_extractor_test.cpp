// The Extractor's splash on a real X server: shown while the runtime is prepared, never in a silent run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/splash_xserver.h"
#include "support/startup_fixtures.h"
#include "support/startup_launcher.h"

namespace fs = std::filesystem;
using namespace startuptest;

namespace {

// A runtime whose java, when asked to regenerate its class-data archive (which happens
// while the runtime is being prepared), records every mapped top-level window.
std::string WindowRecordingJava(const std::string& recordFolder) {
  return "#!/bin/sh\n"
         "rec='" + recordFolder + "'\n"
         "if [ \"$1\" = -Xshare:dump ]; then\n"
         "  for id in $(xwininfo -root -children | sed -n 's/^ *\\(0x[0-9a-f]*\\) .*/\\1/p'); do\n"
         "    xwininfo -id \"$id\" | grep -q 'IsViewable' && xwininfo -id \"$id\" | grep -E 'Width|Height' >> \"$rec/windows\"\n"
         "  done\n"
         "  touch \"$rec/dumped\"\n"
         "fi\n"
         "exit 0\n";
}

class SplashExtractorTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!user_.ready()) GTEST_SKIP() << "needs root to make a throwaway user";
    server_ = StartXvfb(24);
    if (server_.pid <= 0) GTEST_SKIP() << "Xvfb did not start";
    record_ = user_.MakeOwnedFolder("record");
  }
  void TearDown() override { StopXvfb(server_); }

  LauncherRun Install(const std::vector<std::string>& words) {
    WrapperOptions options;
    options.launch = TestLaunchSpec();
    options.recordFolder = record_;
    options.javaOverride = WindowRecordingJava(record_);
    std::string wrapper = BuildWrapper(user_.MakeOwnedFolder("build"), "splash-wrapper", options);
    EXPECT_FALSE(wrapper.empty());
    return RunWrapper(user_, wrapper, words, 120, {"DISPLAY=" + server_.display});
  }

  LauncherUser user_;
  XvfbServer server_;
  std::string record_;
};

TEST_F(SplashExtractorTest, WindowIsMappedWhileTheRuntimeIsPrepared) {
  LauncherRun run = Install({});
  ASSERT_EQ(run.status, 0) << run.output;
  ASSERT_TRUE(fs::exists(record_ + "/dumped")) << run.output;
  // The test GU's splash is the packager's default image; whatever its size, the window
  // is mapped and already has its 18-row bar area.
  std::string windows = ReadFile(record_ + "/windows");
  EXPECT_NE(windows.find("Width:"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("[Splash] showSplash()"), std::string::npos);
  EXPECT_NE(run.output.find("[Splash] Creating splash thread"), std::string::npos);
}

TEST_F(SplashExtractorTest, SilentRunMapsNoWindow) {
  LauncherRun run = Install({"/s"});
  ASSERT_EQ(run.status, 0) << run.output;
  ASSERT_TRUE(fs::exists(record_ + "/dumped")) << run.output;
  EXPECT_FALSE(fs::exists(record_ + "/windows")) << ReadFile(record_ + "/windows");
  EXPECT_NE(run.output.find("[Extractor] Silent install is 1"), std::string::npos);
  EXPECT_EQ(run.output.find("[Splash] Creating splash thread"), std::string::npos);
}

}  // namespace
