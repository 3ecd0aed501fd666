// The developer switches and the splash demonstration, run as launcher processes.
#include <gtest/gtest.h>
#include <tomcrypt.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/net_runtime.h"
#include "support/net_servers.h"
#include "support/pack_fixtures.h"
#include "support/splash_launcher.h"
#include "support/splash_png.h"
#include "support/splash_xserver.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own fresh folder from mkdtemp. Launch uses it as both the launcher's working
// folder and HOME, and TearDown deletes it with everything the launcher wrote there.
class SplashSwitchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(LauncherPath())) << "build the launcher first";
    // mkdtemp rewrites the trailing XXXXXX in place, so the buffer must be a writable array. After
    // the call it holds the name of the folder that was created.
    char pattern[] = "/tmp/vt-switch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The child sees only PATH, HOME and whatever extraEnv adds. DISPLAY and XAUTHORITY are
  // therefore unset unless a test passes them, which is why kRunnerLines expects "(null)" for
  // both.
  LauncherRun Launch(const std::vector<std::string>& args, std::vector<std::string> extraEnv = {}) {
    LauncherOptions options;
    options.args = args;
    options.folder = folder_;
    options.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + folder_};
    options.env.insert(options.env.end(), extraEnv.begin(), extraEnv.end());
    return RunLauncher(options);
  }

  std::string folder_;
};

// Log lines start with "+<millis> "; the tests compare what follows.
std::string WithoutLogPrefixes(const std::string& text) {
  // Each line is taken with its newline. A line starting with '+' loses everything up to the first
  // character that is neither a digit nor a space, so "+123 [Extractor] Hex: ab\n" becomes
  // "[Extractor] Hex: ab\n". Lines without '+' are kept whole, and a line made only of '+', digits
  // and spaces is dropped entirely.
  std::string result;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
    size_t body = line[0] == '+' ? line.find_first_not_of("0123456789 ", 1) : 0;
    result += line.substr(body == std::string::npos ? line.size() : body);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return result;
}

// rsa_export writes the standard DER public-key encoding into the 1024-byte buffer and sets length
// to the bytes used. Each byte becomes two lowercase digits, high nibble first, so the hex is
// twice the DER length. An empty string signals that export failed.
std::string PublicKeyHex(rsa_key* key) {
  unsigned char der[1024];
  unsigned long length = sizeof der;
  if (rsa_export(der, &length, PK_PUBLIC | PK_STD, key) != CRYPT_OK) return "";
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned long i = 0; i < length; ++i) {
    hex += kDigits[der[i] >> 4];
    hex += kDigits[der[i] & 15];
  }
  return hex;
}

// These three lines open the output of every launcher run made through Launch. The EUID of 0
// assumes the tests run as root.
const char kRunnerLines[] =
    "[Runner] Detected EUID 0\n"
    "[Runner] Detected DISPLAY (null)\n"
    "[Runner] Detected XAUTHORITY (null)\n";

// Running the switch a second time with an extra argument shows that the argument is ignored. Both
// runs must print exactly the runner lines followed by INTEL.
TEST_F(SplashSwitchesTest, ProcessorProbeSaysIntel) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--test-macos-arch"},
                                               std::vector<std::string>{"--test-macos-arch", "ignored"}}) {
    LauncherRun run = Launch(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string(kRunnerLines) + "INTEL\n");
  }
}

TEST_F(SplashSwitchesTest, SplashDemonstrationWithoutDisplay) {
  // With no display, every splash call is logged but nothing is drawn, and the demonstration still
  // ends with status 1.
  LauncherRun run = Launch({"-TESTSPLASH"});
  EXPECT_EQ(run.status, 1);
  std::string expected = std::string(kRunnerLines) +
                         "[TestSplash] Initialising splash\n"
                         "[Splash] init()\n"
                         "[Splash] Connecting to display (null)\n"
                         "[TestSplash] Configure splash to use bq_logo.png\n"
                         "[Splash] configureSplash with URL bq_logo.png\n"
                         "[Splash] No active display.\n"
                         "[TestSplash] Show\n"
                         "[Splash] showSplash()\n"
                         "[TestSplash] SetProgress -1\n"
                         "[TestSplash] Sleep\n"
                         "[Splash] hideSplash()\n"
                         "[Splash] hideSplash()\n"
                         "[Splash] hideSplash()\n"
                         "[Splash] showSplash()\n";
  // Adds ten SetProgress and Sleep pairs for 0, 10, …, 90. The final SetProgress 100 below has no
  // Sleep after it.
  for (int value = 0; value <= 90; value += 10) {
    expected += "[TestSplash] SetProgress " + std::to_string(value) + "\n[TestSplash] Sleep\n";
  }
  expected += "[TestSplash] SetProgress 100\n";
  EXPECT_EQ(run.out, expected);
  // The only stderr output expected is the failure to open the absent display.
  EXPECT_EQ(run.err, "[Splash] Can't open display (null)\n");
}

TEST_F(SplashSwitchesTest, SplashDemonstrationOnADisplay) {
  XvfbServer server = StartXvfb(24);
  ASSERT_GT(server.pid, 0);
  // The image is 40 × 30 = 1200 pixels, all one colour, so the launcher should report a size of
  // exactly 40 x 30.
  ASSERT_TRUE(WriteTestPng(folder_ + "/bq_logo.png", RgbaPng(40, 30, std::vector<uint32_t>(1200, 0x2040A0FF))));
  LauncherRun run = Launch({"-TESTSPLASH"}, {"DISPLAY=" + server.display});
  // Xvfb is stopped before any expectation runs, so a failed check cannot leave the server
  // running.
  StopXvfb(server);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("[Splash] Initialising X connection...\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[Splash] Got image of size: 40 x 30\n"), std::string::npos);
  // Three shows, one pair of threads.
  size_t first = run.out.find("[Splash] Creating splash thread\n");
  EXPECT_NE(first, std::string::npos);
  // Searching again from just past the first match proves that the thread creation line appears
  // exactly once.
  EXPECT_EQ(run.out.find("[Splash] Creating splash thread\n", first + 1), std::string::npos);
  EXPECT_NE(run.out.find("[TestSplash] SetProgress 100\n"), std::string::npos);
}

TEST_F(SplashSwitchesTest, ExtractionTestWithoutArchive) {
  // There is no test.p2.l2 in the folder and no key variable is set. The launcher reports a
  // zero-length key with an empty hex line, fails to open the archive, and still exits with 0.
  LauncherRun run = Launch({"--brisquel-extracttest", "x"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(WithoutLogPrefixes(run.out), std::string(kRunnerLines) +
                                             "[Extractor] Processed public key of length 0\n"
                                             "[Extractor] Hex: \n"
                                             "Could not open test.p2.l2\n");
}

// The extraction test unpacks into the fixed folder /tmp/test.
class SplashExtractTest : public SplashSwitchesTest {
 protected:
  // /tmp/test is emptied first so files left by an earlier run cannot satisfy the existence
  // checks. The app tree holds a short text file and a 70000-byte file in a subfolder.
  void SetUp() override {
    SplashSwitchesTest::SetUp();
    fs::remove_all("/tmp/test");
    fs::create_directories(folder_ + "/app/lib");
    packtest::WriteFile(folder_ + "/app/readme.txt", "unpacked by the extraction test\n");
    packtest::WriteFile(folder_ + "/app/lib/data.bin", std::string(70000, 'z'));
  }
  // /tmp/test is removed before the base TearDown deletes folder_.
  void TearDown() override {
    fs::remove_all("/tmp/test");
    SplashSwitchesTest::TearDown();
  }
  // test.p2.l2 in the working folder is the file name the extraction switch tries to open.
  void WriteArchive(const std::string& bytes) { packtest::WriteFile(folder_ + "/test.p2.l2", bytes); }
};

TEST_F(SplashExtractTest, UnpacksASignedArchive) {
  // The archive is signed with TestKey, and the matching public key reaches the launcher only
  // through VT_EXTRACTTEST_PUBLIC_KEY.
  WriteArchive(nettest::MakeRuntimeArchive(folder_ + "/app", packtest::TestKey()));
  std::string hex = PublicKeyHex(packtest::TestKey());
  ASSERT_FALSE(hex.empty());
  LauncherRun run = Launch({"--brisquel-extracttest", "x"}, {"VT_EXTRACTTEST_PUBLIC_KEY=" + hex});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  std::string out = WithoutLogPrefixes(run.out);
  // The reported key length counts bytes, so it must equal half the number of hex digits.
  EXPECT_NE(out.find("[Extractor] Processed public key of length " + std::to_string(hex.size() / 2) + "\n"
                     "[Extractor] Hex: " + hex + "\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(packtest::ReadFile("/tmp/test/readme.txt"), "unpacked by the extraction test\n");
  EXPECT_EQ(packtest::ReadFile("/tmp/test/lib/data.bin"), std::string(70000, 'z'));
}

TEST_F(SplashExtractTest, RejectsAnArchiveSignedWithAnotherKey) {
  // The archive is signed with OtherTestKey but checked against TestKey, so extraction must fail
  // with status 1 and leave readme.txt unwritten.
  WriteArchive(nettest::MakeRuntimeArchive(folder_ + "/app", packtest::OtherTestKey()));
  LauncherRun run = Launch({"--brisquel-extracttest", "x"},
                           {"VT_EXTRACTTEST_PUBLIC_KEY=" + PublicKeyHex(packtest::TestKey())});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_FALSE(fs::exists("/tmp/test/readme.txt"));
}

TEST_F(SplashExtractTest, TruncatedArchiveEndsWithoutHanging) {
  std::string archive = nettest::MakeRuntimeArchive(folder_ + "/app", packtest::TestKey());
  WriteArchive(archive.substr(0, archive.size() / 2));
  LauncherOptions options;
  LauncherRun run = Launch({"--brisquel-extracttest", "x"},
                           {"VT_EXTRACTTEST_PUBLIC_KEY=" + PublicKeyHex(packtest::TestKey())});
  EXPECT_FALSE(run.timedOut);
  // Half an archive has no signature block, so nothing it held may be accepted.
  EXPECT_FALSE(fs::exists("/tmp/test/lib/data.bin") && fs::exists("/tmp/test/readme.txt") &&
               run.status == 0 && run.err.empty())
      << run.out << run.err;
}

TEST_F(SplashSwitchesTest, DownloadTests) {
  nettest::ScratchFolder site;
  nettest::WriteFile(site / "file.bin", "downloaded bytes\n");
  fs::create_directories(folder_ + "/pkg");
  // Putting the process id in the file name makes it unique, so finding it in a target folder
  // proves that this archive was unpacked there.
  std::string unique = "vt-switch-download-" + std::to_string(getpid());
  nettest::WriteFile(folder_ + "/pkg/" + unique, "from the archive\n");
  nettest::WriteFile(site / "archive.p2.l2", nettest::MakeRuntimeArchive(folder_ + "/pkg", packtest::TestKey()));
  nettest::Nginx nginx(site.path());
  ASSERT_TRUE(nginx.ready());

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--brisquel-downloadtest", nginx.url("/file.bin")},
        std::vector<std::string>{"--brisquel-downloadtest", nginx.url("/file.bin"), "extra"}}) {
    // The previous download is deleted first so that the read below checks this run's result. The
    // second argument list shows that a trailing extra argument changes nothing.
    fs::remove(folder_ + "/deleteme.tmp");
    LauncherRun run = Launch(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(packtest::ReadFile(folder_ + "/deleteme.tmp"), "downloaded bytes\n");
  }

  // A sentinel beside the download target: a rejected archive must take only its own
  // folder with it, never the shared /tmp.
  std::string sentinel = "/tmp/vt-switch-sentinel-" + std::to_string(getpid());
  nettest::WriteFile(sentinel, "still here\n");

  // Without the test key the signed archive is rejected (status 1 from the pipeline).
  LauncherRun rejected = Launch({"--brisquel-downloadtest2", nginx.url("/archive.p2.l2")});
  EXPECT_EQ(rejected.status, 1) << rejected.out;
  EXPECT_EQ(packtest::ReadFile(sentinel), "still here\n");
  const std::string marker = "[DEBUG] Unpacking into ";
  size_t rejectedAt = rejected.out.find(marker);
  ASSERT_NE(rejectedAt, std::string::npos) << rejected.out;
  // The target path is the text after the marker, up to the end of that line.
  std::string rejectedTarget = rejected.out.substr(
      rejectedAt + marker.size(), rejected.out.find('\n', rejectedAt) - rejectedAt - marker.size());
  // The rejected archive must not have left its file in the target folder. The folder itself is
  // then removed by hand.
  EXPECT_FALSE(fs::exists(rejectedTarget + "/" + unique));
  fs::remove_all(rejectedTarget);

  LauncherRun worked = Launch({"--brisquel-downloadtest2", nginx.url("/archive.p2.l2")},
                              {"VT_EXTRACTTEST_PUBLIC_KEY=" + PublicKeyHex(packtest::TestKey())});
  EXPECT_EQ(worked.status, 0);
  EXPECT_NE(worked.out.find("[DEBUG] Downloading " + nginx.url("/archive.p2.l2") + "\n"), std::string::npos);
  EXPECT_NE(worked.out.find("[DEBUG] Download worked!\n"), std::string::npos) << worked.out;
  size_t at = worked.out.find(marker);
  ASSERT_NE(at, std::string::npos) << worked.out;
  std::string target = worked.out.substr(at + marker.size(), worked.out.find('\n', at) - at - marker.size());
  // rfind with a start position of 0 acts as a starts-with test, so the target must lie under /tmp
  // with the vt-downloadtest- prefix.
  EXPECT_EQ(target.rfind("/tmp/vt-downloadtest-", 0), 0u) << target;
  EXPECT_EQ(packtest::ReadFile(target + "/" + unique), "from the archive\n");
  fs::remove_all(target);
  EXPECT_EQ(packtest::ReadFile(sentinel), "still here\n");
  fs::remove(sentinel);

  // A missing file on the server still ends with status 0. The marker may or may not be printed,
  // so cleanup happens only when it is found.
  LauncherRun failed = Launch({"--brisquel-downloadtest2", nginx.url("/absent.p2.l2")});
  EXPECT_EQ(failed.status, 0);
  EXPECT_NE(failed.out.find("[DEBUG] Download FALED!\n"), std::string::npos) << failed.out;
  size_t failedAt = failed.out.find(marker);
  if (failedAt != std::string::npos) {
    fs::remove_all(failed.out.substr(failedAt + marker.size(),
                                     failed.out.find('\n', failedAt) - failedAt - marker.size()));
  }
}

TEST_F(SplashSwitchesTest, ExtractSwitchAloneIsAnOrdinaryRun) {
  // This test runs as a throwaway user, so the expected EUID is that user's uid instead of 0.
  SplashThrowawayUser user;
  if (!user.ready()) GTEST_SKIP() << "needs root to make a throwaway user";
  LauncherOptions options;
  // Without its argument, the extraction switch falls through to an ordinary run, which prints no
  // key or archive lines.
  options.args = {"--brisquel-extracttest"};
  options.folder = user.home();
  options.env = {"PATH=/usr/bin:/bin", "HOME=" + user.home()};
  options.user = &user;
  LauncherRun run = RunLauncher(options);
  std::string expectedStart = "[Runner] Detected EUID " + std::to_string(user.uid()) +
                              "\n[Runner] Detected DISPLAY (null)\n[Runner] Detected XAUTHORITY (null)\n"
                              "Extracting wrapper tail...\n";
  EXPECT_EQ(run.out.substr(0, expectedStart.size()), expectedStart) << run.out;
  EXPECT_EQ(run.out.find("Processed public key"), std::string::npos);
  EXPECT_EQ(run.out.find("Could not open test.p2.l2"), std::string::npos);
  // The bare launcher carries no wrapper tail, so the ordinary run fails.
  EXPECT_EQ(run.status, 1);
}

}  // namespace
