// A wrapper built around the AArch64 launcher: packaged, inspected and verified natively,
// then installed for the first time under qemu-user as a throwaway user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "support/pack_fixtures.h"
#include "support/startup_fixtures.h"
#include "support/startup_launcher.h"

namespace {

using startuptest::Exists;
using startuptest::ReadFile;

// ELF: e_machine is the little-endian 16-bit field at offset 18; 183 is AArch64.
constexpr size_t kElfMachineOffset = 18;
constexpr unsigned char kElfMachineAArch64[2] = {183, 0};

// Uses VT_AARCH64_LAUNCHER when it is set and non-empty, so an empty variable falls back to the
// build-aarch64 output under the source tree just as an unset one does.
std::string AArch64LauncherPath() {
  const char* fromEnv = std::getenv("VT_AARCH64_LAUNCHER");
  return fromEnv != nullptr && *fromEnv != '\0' ? fromEnv : VT_SOURCE_DIR "/build-aarch64/vantorel";
}

// Returns the first of the two usual emulator paths that the current user may execute. When
// neither can be executed it returns an empty string, which SetUp turns into a skip.
std::string QemuPath() {
  for (const char* path : {"/usr/bin/qemu-aarch64", "/usr/bin/qemu-aarch64-static"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Splits the text with getline, so a trailing newline adds no empty last element. The recorded
// args files hold one argument per line, and this gives one element per argument.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class AArch64WrapperTest : public ::testing::Test {
 protected:
  // Prerequisites that the host may lack make the test skip rather than fail: the cross-built
  // launcher, the emulator, the arm64 dynamic loader that the emulated launcher needs, and root to
  // create a user. Only a missing pack tool, which comes from this same build, counts as a
  // failure.
  void SetUp() override {
    if (!Exists(AArch64LauncherPath())) {
      GTEST_SKIP() << "no AArch64 launcher at " << AArch64LauncherPath()
                   << " (build it with scripts/aarch64.sh, or set VT_AARCH64_LAUNCHER)";
    }
    if (QemuPath().empty()) GTEST_SKIP() << "qemu-aarch64 is not installed (package qemu-user)";
    if (!Exists("/lib/ld-linux-aarch64.so.1")) GTEST_SKIP() << "no arm64 runtime for the emulator (libc6:arm64)";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the wrapper as a throwaway user";
    ASSERT_TRUE(Exists(PackTool())) << "vantorel-pack not built";
  }

  static std::string PackTool() { return VT_BINARY_DIR "/vantorel-pack"; }

  // Sources of a wrapper with a GU, a fake runtime and an application, signed with a
  // fresh key; returns the wrapper's path.
  std::string Wrap(const std::string& recordFolder) {
    const std::string gu = work_ / "gu";
    const std::string jre = work_ / "jre";
    const std::string app = work_ / "app";
    startuptest::MakeFolders(gu);
    startuptest::WriteFile(gu + "/gu.jar", "gu jar");
    startuptest::WriteFile(gu + "/gu.txt", "gu");
    // The fake runtime records its runs into recordFolder, and the test later scans that folder
    // for "args-" files.
    startuptest::MakeFakeRuntime(jre, recordFolder);
    startuptest::MakeFolders(app);
    startuptest::WriteFile(app + "/app.txt", "app");

    // The wrap step below reads the key as key.key, beside the --out base given here.
    packtest::RunResult key = packtest::RunProgram({PackTool(), "keygen", "--out", work_ / "key", "--bits", "2048"});
    EXPECT_EQ(key.status, 0) << key.output;
    const std::string wrapper = work_ / "demo-aarch64";
    packtest::RunResult wrap = packtest::RunProgram(
        {PackTool(), "wrap", "--launcher", AArch64LauncherPath(), "--out", wrapper, "--app-name", "Demo", "--gu", gu,
         "--gu-version", "3", "--key", work_ / "key.key", "--jre", jre, "--jre-version", "8", "--jre-name", "J",
         "--app", app, "--app-version", "1", "--update-url", "http://0.0.254.254", "--main-class",
         "com.example.gu.Main", "--classpath", "gu.jar", "--level", "1"});
    // EXPECT is used instead of ASSERT because gtest's ASSERT macros only work in functions
    // returning void. The caller checks HasFailure() afterwards.
    EXPECT_EQ(wrap.status, 0) << wrap.output;
    return wrapper;
  }

  startuptest::ScratchDir work_;
};

TEST_F(AArch64WrapperTest, WrapsInspectsVerifiesAndInstallsUnderEmulation) {
  startuptest::LauncherUser user;
  ASSERT_TRUE(user.ready()) << "could not create a throwaway user";
  // The record folder is owned by the throwaway user, because the fake runtime runs as that user
  // and must be able to write there.
  const std::string record = user.MakeOwnedFolder("record");
  const std::string wrapper = Wrap(record);
  // The EXPECTs inside Wrap do not end the test, so a failed keygen or wrap is caught here.
  ASSERT_FALSE(HasFailure());

  // The wrapper starts with the AArch64 launcher, byte for byte.
  const std::string launcher = ReadFile(AArch64LauncherPath());
  const std::string wrapped = ReadFile(wrapper);
  // The launcher must hold the two e_machine bytes. The wrapper must be strictly longer than the
  // launcher, because the packed archives follow it.
  ASSERT_GT(launcher.size(), kElfMachineOffset + 2);
  ASSERT_GT(wrapped.size(), launcher.size());
  EXPECT_TRUE(std::equal(launcher.begin(), launcher.end(), wrapped.begin())) << "launcher part differs";
  // The launcher prefix alone would match any launcher given. Checking bytes 18 and 19 against
  // {183, 0} proves the result is still an AArch64 ELF.
  EXPECT_EQ(wrapped.substr(kElfMachineOffset, 2),
            std::string(reinterpret_cast<const char*>(kElfMachineAArch64), 2));

  packtest::RunResult inspect = packtest::RunProgram({PackTool(), "inspect", wrapper});
  EXPECT_EQ(inspect.status, 0) << inspect.output;
  // inspect must report a launcher size equal to the byte count of the launcher file read above.
  EXPECT_TRUE(Has(inspect.output, "launcher: " + std::to_string(launcher.size()) + " bytes\n")) << inspect.output;
  EXPECT_TRUE(Has(inspect.output, "App Name:              Demo\n")) << inspect.output;
  EXPECT_TRUE(Has(inspect.output, "params (1):\n  jre_name=J\n")) << inspect.output;

  packtest::RunResult verify = packtest::RunProgram({PackTool(), "verify", wrapper});
  EXPECT_EQ(verify.status, 0) << verify.output;
  // The wrap was given a GU, a runtime and an application folder, and verify must count three
  // archives.
  EXPECT_TRUE(Has(verify.output, "all 3 archives verified\n")) << verify.output;

  // Under qemu-user the guest's argv[0] is the wrapper's path, which is how the
  // launcher finds its own file.
  startuptest::LauncherRun run = startuptest::RunWrapper(user, QemuPath(), {wrapper}, 600);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Has(run.output, "HomeDir is " + user.home() + "\n")) << run.output;
  EXPECT_TRUE(Has(run.output, "[Extractor] Will now run latest GU Vantorel-Vantorel-3-complete\n")) << run.output;

  // Installed folders follow the pattern Vantorel-<name>-<version>-complete. For example,
  // --jre-name J with --jre-version 8 gives Vantorel-J-8-complete.
  const std::string master = user.home() + "/.Vantorel/Vantorel-Demo";
  EXPECT_EQ(ReadFile(master + "/Vantorel-Vantorel-3-complete/gu.txt"), "gu");
  EXPECT_EQ(ReadFile(master + "/Vantorel-Demo-1-complete/app.txt"), "app");
  EXPECT_TRUE(Exists(master + "/Vantorel-J-8-complete/bin/java"));

  // The GU was started with the installed runtime's java.
  bool guLaunched = startuptest::WaitFor([&] {
    for (const std::string& args : startuptest::RecordedFiles(record, "args-")) {
      std::vector<std::string> lines = Lines(args);
      // The check needs an args file that names the GU main class and whose first line, the
      // program that was run, is the installed runtime's java.
      if (std::find(lines.begin(), lines.end(), "com.example.gu.Main") != lines.end() && !lines.empty() &&
          lines[0] == master + "/Vantorel-J-8-complete/bin/java") {
        return true;
      }
    }
    return false;
  });
  EXPECT_TRUE(guLaunched) << run.output;
}

}  // namespace
