// Runtime preparation: intact check, java mode, class-data archive, trust store, unpack tool.
#include "jre/prepare.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/startup_fixtures.h"

namespace {

using startuptest::CaptureOutput;
using startuptest::MakeFolders;
using startuptest::ScratchDir;
using startuptest::WriteFile;

// Checks the runtime preparation steps against scratch folders: which file sets count as an intact
// runtime, the modes MakeJavaExecutable and LocateUnpack200 leave behind, the single java run
// RegenerateJsa makes, and how OverrideCACerts swaps the trust store. Each test builds its own
// ScratchDir, so tests share no state. CaptureOutput keeps the log out of the test output and
// returns it, so exact log lines can be matched.
TEST(RuntimeIntactTest, JavaAndAClassLibrary) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    bool intact;
  };
  // The cases show the rule: bin/java must exist together with one class library, either
  // lib/rt.jar, jre/lib/rt.jar or lib/modules, and either half alone fails.
  const Case cases[] = {
      {"java and lib/rt.jar", {"bin/java", "lib/rt.jar"}, true},
      {"java and jre/lib/rt.jar", {"bin/java", "jre/lib/rt.jar"}, true},
      {"java and a modules image", {"bin/java", "lib/modules"}, true},
      {"no java", {"lib/rt.jar", "lib/modules"}, false},
      {"java alone", {"bin/java"}, false},
      {"empty folder", {}, false},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    for (const std::string& file : c.files) {
      // The file's parent folder is made first by cutting the path at its last slash, so
      // dir/jre/lib/rt.jar gives dir/jre/lib and bin/java gives dir/bin.
      MakeFolders((dir / file).substr(0, (dir / file).rfind('/')));
      WriteFile(dir / file, "x");
    }
    bool intact = false;
    CaptureOutput([&] { intact = IsRuntimeIntact(dir.path()); });
    EXPECT_EQ(intact, c.intact) << c.what;
  }
}

TEST(PrepareTest, MakeJavaExecutableSetsMode755) {
  ScratchDir dir;
  MakeFolders(dir / "bin");
  // Starting at 0600 with no execute bits means a 0755 afterwards can only come from the call.
  WriteFile(dir / "bin/java", "x", 0600);
  EXPECT_EQ(MakeJavaExecutable(dir.path()), dir / "bin/java");
  EXPECT_EQ(startuptest::ModeOf(dir / "bin/java"), 0755);
  // The runtime's process helper needs its execute bit as well.
  MakeFolders(dir / "lib");
  WriteFile(dir / "lib/jspawnhelper", "x", 0644);
  MakeJavaExecutable(dir.path());
  EXPECT_EQ(startuptest::ModeOf(dir / "lib/jspawnhelper"), 0755);
  // A missing program is reported and its path still returned.
  std::string path;
  // dir/none has no bin/java, so changing its mode fails; the call logs the error but still
  // returns the path it built.
  std::string log = CaptureOutput([&] { path = MakeJavaExecutable(dir / "none"); });
  EXPECT_EQ(path, dir / "none/bin/java");
  EXPECT_NE(log.find("Error setting java to executable!\n"), std::string::npos);
}

TEST(PrepareTest, RegenerateJsaRunsJavaAndIgnoresItsStatus) {
  ScratchDir dir;
  ScratchDir record;
  startuptest::MakeFakeRuntime(dir.path(), record.path(), 3);
  // The run below still happens after the execute bit is removed, so RegenerateJsa cannot depend
  // on java already being executable.
  chmod((dir / "bin/java").c_str(), 0644);
  CaptureOutput([&] { RegenerateJsa(dir.path()); });
  std::vector<std::string> runs = startuptest::RecordedFiles(record.path(), "args-");
  ASSERT_EQ(runs.size(), 1u);
  // Exactly one run is recorded: the program path, then -Xshare:dump, one per line.
  EXPECT_EQ(runs[0], dir / "bin/java" + "\n-Xshare:dump\n");
}

TEST(PrepareTest, OverrideCACertsReplacesTheTrustStore) {
  ScratchDir dir;
  std::string jre = dir / "jre";
  MakeFolders(jre + "/lib/security");
  WriteFile(jre + "/lib/security/cacerts", "old store");

  // A missing override file only logs a line and leaves the existing store as it was.
  std::string log = CaptureOutput([&] { OverrideCACerts(dir / "no-cacerts", jre); });
  EXPECT_NE(log.find("[Extractor] Override CACerts does not exist.\n"), std::string::npos);
  EXPECT_EQ(startuptest::ReadFile(jre + "/lib/security/cacerts"), "old store");

  WriteFile(dir / "cacerts", "new store");
  log = CaptureOutput([&] { OverrideCACerts(dir / "cacerts", jre); });
  EXPECT_EQ(startuptest::ReadFile(jre + "/lib/security/cacerts"), "new store");
  EXPECT_NE(log.find("[Extractor] TargetCACerts path is " + jre + "/lib/security/cacerts\n"), std::string::npos);
  EXPECT_NE(log.find("[Extractor] Removing old cacerts file\n"), std::string::npos);
  EXPECT_NE(log.find("[Extractor] Result = 0\n"), std::string::npos);
}

TEST(PrepareTest, LocateUnpack200) {
  ScratchDir dir;
  std::string path;
  // With no unpack200 present, the default path under bin is still returned and logged.
  std::string log = CaptureOutput([&] { path = LocateUnpack200(false, dir.path()); });
  EXPECT_EQ(path, dir / "bin/unpack200");
  EXPECT_NE(log.find("[Locating UP200] Unable to locate a up200 binary yet. Defaulting to (" + path + ")\n"),
            std::string::npos);
  EXPECT_NE(log.find("[Locating UP200] Result is " + path + "\n"), std::string::npos);

  MakeFolders(dir / "bin");
  // 0600 makes any mode change visible; the non-all-users call that follows must leave it alone.
  WriteFile(path, "tool", 0600);
  CaptureOutput([&] { LocateUnpack200(false, dir.path()); });
  EXPECT_EQ(startuptest::ModeOf(path), 0600) << "only an all-users install changes the mode";
  CaptureOutput([&] { LocateUnpack200(true, dir.path()); });
  EXPECT_EQ(startuptest::ModeOf(path), 0755);
}

}  // namespace
