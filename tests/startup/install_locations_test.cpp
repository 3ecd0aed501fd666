// Install locations: folder-name grammar, newest-folder choice, temporary folders, clean-ups, lock.
#include "startup/install_locations.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <ctime>

#include "support/startup_fixtures.h"

namespace {

using startuptest::CaptureOutput;
using startuptest::ListFolder;
using startuptest::MakeFolders;
using startuptest::ScratchDir;

// FolderNameMatches needs the exact component between the prefix and the version. A missing
// "-complete" still matches but gives version -1, text with no digits gives 0, and leading zeros
// or a leading space are dropped. A component holding a hyphen does not match.
TEST(FolderNameTest, MatchesAndVersions) {
  struct Case {
    const char* entry;
    const char* component;
    bool matches;
    int64_t version;
  };
  const Case cases[] = {
      {"Vantorel-Vantorel-12-complete", "Vantorel", true, 12},
      {"Vantorel-Vantorel-00042-complete", "Vantorel", true, 42},
      {"Vantorel-Vantorel-7", "Vantorel", true, -1},
      {"Vantorel-Vantorel-x-complete", "Vantorel", true, 0},
      {"Vantorel-Vantorel-9-complete.plugin", "Vantorel", false, 9},
      {"Vantorel-Vantorelx-9-complete", "Vantorel", false, 9},
      {"Vantorel-Vant-9-complete", "Vantorel", false, 9},
      {"Vantorel-My-App-3-complete", "My-App", false, 0},
      {"Vantorel-JRE8-1.8.0_292-complete", "JRE8", true, 1},
      {"Vantorel-Demo- 15-complete", "Demo", true, 15},
      {"logs", "Vantorel", false, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FolderNameMatches(c.entry, c.component), c.matches) << c.entry;
    EXPECT_EQ(FolderVersion(c.entry), c.version) << c.entry;
  }
}

// PickFolder compares versions as numbers. A -1 version is never picked, and version 0 is picked
// when nothing higher exists. Temporary folders and other components are skipped.
TEST(PickFolderTest, ChoosesTheHighestVersion) {
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"numeric, not text order", {"Vantorel-Vantorel-5-complete", "Vantorel-Vantorel-12-complete"},
       "Vantorel-Vantorel-12-complete"},
      {"no version is never chosen", {"Vantorel-Vantorel-7"}, std::nullopt},
      {"version 0 when nothing higher", {"Vantorel-Vantorel-x-complete", "Vantorel-Vantorel-7"},
       "Vantorel-Vantorel-x-complete"},
      {"plugin names never match", {"Vantorel-Vantorel-9-complete.plugin", "Vantorel-Vantorel-2-complete"},
       "Vantorel-Vantorel-2-complete"},
      {"temporary and other components ignored",
       {"VantorelTemp-1-4-app", "Vantorel-Demo-99-complete", "logs", "Vantorel-Vantorel-3-complete"},
       "Vantorel-Vantorel-3-complete"},
      {"nothing installed", {"logs", "VTApps"}, std::nullopt},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    // Each entry becomes an empty directory inside a fresh scratch directory per row.
    for (const std::string& entry : c.entries) MakeFolders(dir / entry);
    std::optional<std::string> picked;
    CaptureOutput([&] { picked = PickFolder(dir.path(), "Vantorel"); });
    EXPECT_EQ(picked, c.expected) << c.what;
  }
}

// A plain file with a matching name is picked like a folder, and every match and each new latest
// is logged. A directory that does not exist gives no result.
TEST(PickFolderTest, LogsEveryMatchAndFilesCount) {
  ScratchDir dir;
  startuptest::WriteFile(dir / "Vantorel-Vantorel-4-complete", "a file matches too");
  std::optional<std::string> picked;
  std::string log = CaptureOutput([&] { picked = PickFolder(dir.path(), "Vantorel"); });
  EXPECT_EQ(picked, "Vantorel-Vantorel-4-complete");
  EXPECT_NE(log.find("[PickFolder] Folder Vantorel-Vantorel-4-complete matches Vantorel with version 4\n"),
            std::string::npos);
  EXPECT_NE(log.find("[PickFolder] Set latest to 4 Vantorel-Vantorel-4-complete\n"), std::string::npos);
  EXPECT_EQ(PickFolder(dir / "missing", "Vantorel"), std::nullopt);
}

TEST(FolderNamesTest, ComponentAndTemporaryNames) {
  // The version text is kept as given ("007" stays "007"), and a trailing slash on the master path
  // adds no second slash.
  EXPECT_EQ(ComponentFolderName("/opt/Vantorel-Demo", "Vantorel", "007"), "/opt/Vantorel-Demo/Vantorel-Vantorel-007-complete");
  EXPECT_EQ(ComponentFolderName("/opt/Vantorel-Demo/", "Demo", "2"), "/opt/Vantorel-Demo/Vantorel-Demo-2-complete");

  ScratchDir dir;
  MakeFolders(dir / "a");
  // The name embeds the current seconds, so the test accepts any second between the readings taken
  // before and after the call.
  long long before = static_cast<long long>(std::time(nullptr));
  std::string name = TempFolderName(dir.path());
  long long after = static_cast<long long>(std::time(nullptr));
  // ".", ".." and "a": three entries.
  bool matches = false;
  for (long long seconds = before; seconds <= after; ++seconds) {
    // The number before "-app" is the entry count of the folder, 3 here.
    matches = matches || name == dir / ("VantorelTemp-" + std::to_string(seconds) + "-3-app");
  }
  EXPECT_TRUE(matches) << name;
  // A missing folder counts as zero entries.
  EXPECT_EQ(CountFolderEntries(dir / "missing"), 0);
}

// The second CreateTempFolder finds its first candidate name already taken and must create a
// different, new folder. It is made with mode 0755. Parents are not created, so a missing parent
// gives no result.
TEST(FolderNamesTest, TemporaryFoldersAreNeverShared) {
  ScratchDir dir;
  std::optional<std::string> first;
  std::optional<std::string> second;
  CaptureOutput([&] {
    first = CreateTempFolder(dir.path());
    // Put the next name in the way: the creation must skip it.
    MakeFolders(TempFolderName(dir.path()));
    second = CreateTempFolder(dir.path());
  });
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(startuptest::ModeOf(*first), 0755);
  EXPECT_EQ(ListFolder(*second), std::vector<std::string>{}) << "a fresh folder, not one made before";
  EXPECT_EQ(CreateTempFolder(dir / "missing/deeper"), std::nullopt);
}

// Repair removes only component folders, together with their contents. Unknown folders, VTApps,
// logs and temporary folders stay.
TEST(RepairTest, RepairDeletesOnlyComponentFolders) {
  ScratchDir dir;
  std::string master = dir / "Vantorel-Demo";
  for (const char* name : {"logs", "VTApps", "Damaged", "Vantorel-Vantorel-3-complete", "VantorelTemp-1-4-app"}) {
    MakeFolders(master + "/" + name);
  }
  startuptest::WriteFile(master + "/Vantorel-Vantorel-3-complete/file", "x");
  std::string log = CaptureOutput([&] { RepairOrReinstall(master, false); });
  EXPECT_EQ(ListFolder(master), (std::vector<std::string>{"Damaged", "VTApps", "VantorelTemp-1-4-app", "logs"}));
  EXPECT_NE(log.find("[Extractor] Performing repair..."), std::string::npos);
}

// Reinstall removes the master folder and everything in it. A second call on the now missing
// folder must finish without error.
TEST(RepairTest, ReinstallDeletesTheMasterFolder) {
  ScratchDir dir;
  std::string master = dir / "Vantorel-Demo";
  MakeFolders(master + "/logs");
  MakeFolders(master + "/Vantorel-Vantorel-3-complete");
  std::string log = CaptureOutput([&] { RepairOrReinstall(master, true); });
  EXPECT_FALSE(startuptest::Exists(master));
  EXPECT_NE(log.find("[Extractor] Performing reinstall..."), std::string::npos);
  // A master folder that does not exist is left alone.
  CaptureOutput([&] { RepairOrReinstall(master, true); });
  EXPECT_FALSE(startuptest::Exists(master));
}

TEST(StandardFoldersTest, CreatesSubfoldersAndUnrestricted) {
  ScratchDir dir;
  std::string log = CaptureOutput([&] {
    CreateStandardSubfolders(dir.path());
    CreateUnrestrictedFolder(dir / "logs");
  });
  // The standard subfolders are VTApps, VTAppsSharedConfig and logs, and the unrestricted folder
  // goes inside the given folder with mode 0755.
  EXPECT_EQ(ListFolder(dir.path()), (std::vector<std::string>{"VTApps", "VTAppsSharedConfig", "logs"}));
  EXPECT_EQ(startuptest::ModeOf(dir / "logs/unrestricted"), 0755);
  EXPECT_NE(log.find("[Extractor] Creating " + (dir / "logs") + "\n"), std::string::npos);
  EXPECT_NE(log.find("[Extractor] Creating unrestricted directory under " + (dir / "logs") + "\n"),
            std::string::npos);
}

// Only the exact lowercase "perm_all" counts, and it resolves the shared directory to /opt.
TEST(SharedDirTest, PermAllUsesOpt) {
  EXPECT_TRUE(IsPermAll("perm_all"));
  EXPECT_FALSE(IsPermAll("Perm_All"));
  std::string shared;
  std::string log = CaptureOutput([&] { shared = ResolveSharedDir("perm_all"); });
  EXPECT_EQ(shared, "/opt");
  EXPECT_EQ(log.find("Permanent install for all users\n") != std::string::npos, true);
}

// The lock is an flock on the directory's descriptor, and it carries FD_CLOEXEC. Locks from flock
// belong to the open file description. A second open of the same directory in this process
// therefore cannot take the exclusive lock until UnlockMasterFolder releases the first.
TEST(MasterLockTest, SecondHolderIsKeptOutUntilRelease) {
  ScratchDir dir;
  int fd = -1;
  CaptureOutput([&] { fd = LockMasterFolder(dir.path()); });
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "the lock must not leak into launched programs";
  int other = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
  UnlockMasterFolder(fd);
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  close(other);
}

}  // namespace
