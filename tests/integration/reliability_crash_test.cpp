// Crash safety of installs: kill -9 at random moments, a full disk, simultaneous first runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>

#include "jre/prepare.h"
#include "support/reliability_install.h"
#include "support/startup_fixtures.h"
#include "support/startup_launcher.h"

namespace {

using reltest::Outcome;
using reltest::PackedSources;

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "\n  " + line;
  return text;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ReliabilityCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the launcher as a throwaway user";
    if (!startuptest::Exists(startuptest::LauncherPath())) GTEST_SKIP() << "launcher not built";
    user_ = std::make_unique<startuptest::LauncherUser>();
    ASSERT_TRUE(user_->ready()) << "could not create a throwaway user";
    // The fake runtime records outside the home, which some tests replace by a tmpfs.
    ASSERT_EQ(chown(records_.path().c_str(), user_->uid(), user_->gid()), 0);
    master_ = user_->home() + "/.Vantorel/Vantorel-Demo";
  }

  startuptest::WrapperOptions Options() const {
    startuptest::WrapperOptions options;
    options.launch = startuptest::TestLaunchSpec();
    options.recordFolder = records_.path();
    return options;
  }

  // Removes everything the launcher installed, as root.
  void WipeInstall() const {
    std::error_code ignored;
    std::filesystem::remove_all(user_->home() + "/.Vantorel", ignored);
  }

  // Number of GU launches the fake runtime recorded.
  size_t GuLaunches() const {
    size_t count = 0;
    for (const std::string& record : startuptest::RecordedFiles(records_.path(), "args-")) {
      if (Has(record, "com.example.gu.Main")) ++count;
    }
    return count;
  }

  // A finished run installed everything intact and started the GU.
  void ExpectIntactAndLaunched(const Outcome& run, const PackedSources& packed, const std::string& when) {
    EXPECT_EQ(run.status, 0) << when << "\n" << run.output;
    EXPECT_FALSE(Has(run.output, "[ERROR] Attempt to launch app failed")) << when;
    EXPECT_TRUE(Has(run.output, "[Extractor] Attempting spawn launch\n")) << when;
    std::vector<std::string> problems = reltest::CompleteFolderProblems(master_, packed);
    EXPECT_TRUE(problems.empty()) << when << Joined(problems);
    EXPECT_EQ(reltest::NamesStartingWith(master_, "Vantorel-Vantorel-").size(), 1u) << when;
    EXPECT_EQ(reltest::NamesStartingWith(master_, "Vantorel-J-").size(), 1u) << when;
    EXPECT_EQ(reltest::NamesStartingWith(master_, "Vantorel-Demo-").size(), 1u) << when;
  }

  std::unique_ptr<startuptest::LauncherUser> user_;
  startuptest::ScratchDir wrappers_;
  startuptest::ScratchDir records_;
  std::string master_;
};

TEST_F(ReliabilityCrashTest, KilledAtRandomMomentsOfAFirstInstallTheNextRunInstallsAndLaunches) {
  PackedSources packed = reltest::BuildPacked(wrappers_.path(), "kill", Options());
  ASSERT_FALSE(packed.wrapper.empty());

  // The length of an undisturbed first install (the second one: the first warms caches).
  int64_t installMicros = 0;
  for (int round = 0; round < 2; ++round) {
    WipeInstall();
    auto start = std::chrono::steady_clock::now();
    Outcome run = reltest::RunWrapper(*user_, packed.wrapper);
    installMicros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                        .count();
    ExpectIntactAndLaunched(run, packed, "undisturbed install");
  }

  // Kill points spread evenly over the install, each at a random spot of its slice.
  constexpr int kPoints = 32;
  std::mt19937 random(20261215);
  std::uniform_real_distribution<double> within(0.0, 1.0);
  int killedRunning = 0;
  for (int point = 0; point < kPoints; ++point) {
    WipeInstall();
    auto delay = static_cast<int64_t>(installMicros * (point + within(random)) / kPoints);
    std::string when = "kill point " + std::to_string(point) + " at " + std::to_string(delay) + " us";
    bool running = false;
    Outcome killed = reltest::RunAndKill(*user_, packed.wrapper, delay, &running);
    if (running) ++killedRunning;
    // A run may also finish between the check and the kill.
    EXPECT_TRUE(killed.signal == SIGKILL || killed.status == 0) << when << "\n" << killed.output;
    // Whatever bears a "-complete" name must be whole, even right after the kill.
    std::vector<std::string> problems = reltest::CompleteFolderProblems(master_, packed);
    EXPECT_TRUE(problems.empty()) << when << Joined(problems);

    Outcome next = reltest::RunWrapper(*user_, packed.wrapper);
    ExpectIntactAndLaunched(next, packed, "run after " + when);
  }
  std::printf("[reliability] kill points: %d, killed while running: %d, install %lld us\n", kPoints, killedRunning,
              static_cast<long long>(installMicros));
  RecordProperty("kill_points", kPoints);
  RecordProperty("killed_while_running", killedRunning);
  // Enough points must fall inside the run, or the test proves little (a machine much
  // busier than during the calibration runs can shift some of them past its end).
  EXPECT_GE(killedRunning, kPoints / 4);
}

// Mounts a small tmpfs over a folder for one test and removes it afterwards.
class SmallDisk {
 public:
  SmallDisk(const std::string& folder, uid_t uid, gid_t gid, const std::string& size) : folder_(folder) {
    std::string options = "size=" + size + ",mode=0755,uid=" + std::to_string(uid) + ",gid=" + std::to_string(gid);
    mounted_ = mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  bool Resize(const std::string& size) {
    return mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
  }

 private:
  std::string folder_;
  bool mounted_ = false;
};

TEST_F(ReliabilityCrashTest, FullDiskFailsClearlyAndTheNextRunInstallsOnceThereIsRoom) {
  // An application of 3 MiB of random bytes (LZMA cannot shrink them) for a 1.5 MiB home.
  startuptest::WrapperOptions options = Options();
  std::mt19937 random(7);
  options.appMarker.resize(3 << 20);
  for (char& c : options.appMarker) c = static_cast<char>(random());
  PackedSources packed = reltest::BuildPacked(wrappers_.path(), "full", options);
  ASSERT_FALSE(packed.wrapper.empty());

  SmallDisk disk(user_->home(), user_->uid(), user_->gid(), "1536k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  Outcome full = reltest::RunWrapper(*user_, packed.wrapper);
  EXPECT_EQ(full.signal, 0);
  EXPECT_NE(full.status, 0) << full.output;
  EXPECT_TRUE(Has(full.output, "[Unarchiver] ERROR - unable to extract ")) << full.output;
  EXPECT_TRUE(Has(full.output, "No space left on device")) << full.output;
  std::vector<std::string> problems = reltest::CompleteFolderProblems(master_, packed);
  EXPECT_TRUE(problems.empty()) << "after the full disk" << Joined(problems);
  EXPECT_TRUE(reltest::NamesStartingWith(master_, "Vantorel-Demo-").empty()) << "the application did not fit";
  std::printf("[reliability] disk full: status %d, \"No space left on device\" %s\n", full.status,
              Has(full.output, "No space left on device") ? "reported" : "missing");

  ASSERT_TRUE(disk.Resize("64m"));
  Outcome next = reltest::RunWrapper(*user_, packed.wrapper);
  ExpectIntactAndLaunched(next, packed, "run after space was freed");
  EXPECT_TRUE(reltest::NamesStartingWith(master_, "VantorelTemp-").empty())
      << "the failed run took its temporary folder with it";
}

TEST_F(ReliabilityCrashTest, EightSimultaneousFirstRunsMakeOneIntactInstall) {
  PackedSources packed = reltest::BuildPacked(wrappers_.path(), "together", Options());
  ASSERT_FALSE(packed.wrapper.empty());
  std::vector<startuptest::LauncherRun> runs = startuptest::RunWrappersTogether(*user_, packed.wrapper, 8);
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].status, 0) << "run " << i << "\n" << runs[i].output;
  std::vector<std::string> problems = reltest::CompleteFolderProblems(master_, packed);
  EXPECT_TRUE(problems.empty()) << Joined(problems);
  EXPECT_EQ(reltest::NamesStartingWith(master_, "Vantorel-Vantorel-").size(), 1u);
  EXPECT_EQ(reltest::NamesStartingWith(master_, "Vantorel-J-").size(), 1u);
  EXPECT_EQ(reltest::NamesStartingWith(master_, "Vantorel-Demo-").size(), 1u);
  EXPECT_TRUE(reltest::NamesStartingWith(master_, "VantorelTemp-").empty()) << "no run was interrupted";
  EXPECT_TRUE(startuptest::WaitFor([&] { return GuLaunches() >= 8; })) << GuLaunches() << " GU launches";
  std::printf("[reliability] simultaneous first runs: %zu, GU launches: %zu\n", runs.size(), GuLaunches());
}

// The trust store of a runtime that already bears its "-complete" name is replaced in
// one step: a copy that fails half-way (here: the override cannot be read) must leave the
// runtime with its own store, as a kill in the middle would.
TEST(ReliabilityTrustStoreTest, AFailedReplacementKeepsTheRuntimesOwnStore) {
  startuptest::ScratchDir dir;
  std::string jre = dir / "Vantorel-J-8-complete";
  startuptest::MakeFolders(jre + "/lib/security");
  startuptest::WriteFile(jre + "/lib/security/cacerts", "runtime trust store");
  std::string unreadable = dir / "cacerts";
  startuptest::MakeFolders(unreadable);  // exists, but no bytes can be read from it
  startuptest::CaptureOutput([&] { OverrideCACerts(unreadable, jre); });
  EXPECT_EQ(startuptest::ReadFile(jre + "/lib/security/cacerts"), "runtime trust store");
  EXPECT_EQ(startuptest::ListFolder(jre + "/lib/security"), std::vector<std::string>{"cacerts"});
}

}  // namespace
