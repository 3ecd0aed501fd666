// Offline wrappers installed and launched by the real launcher as a throwaway user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>

#include "pack/signer.h"
#include "support/pack_fixtures.h"
#include "support/startup_fixtures.h"
#include "support/startup_launcher.h"
#include "support/startup_wrapper.h"

namespace {

using startuptest::Exists;
using startuptest::LauncherRun;
using startuptest::ListFolder;
using startuptest::ReadFile;
using startuptest::WrapperOptions;

// These are the installed folder names the default wrapper options are expected to produce: GU
// version 3 under the name Vantorel, runtime J version 8, and application Demo version 1.
const char kGuFolder[] = "Vantorel-Vantorel-3-complete";
const char kJreFolder[] = "Vantorel-J-8-complete";
const char kAppFolder[] = "Vantorel-Demo-1-complete";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Has(const std::string& output, const std::string& text) { return output.find(text) != std::string::npos; }

class OfflineInstallTest : public ::testing::Test {
 protected:
  // Each test gets a new throwaway user, so every test starts with an empty home. master_ is where
  // the launcher is expected to install for the app name Demo.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the launcher as a throwaway user";
    if (!Exists(startuptest::LauncherPath())) GTEST_SKIP() << "launcher not built";
    user_ = std::make_unique<startuptest::LauncherUser>();
    ASSERT_TRUE(user_->ready()) << "could not create a throwaway user";
    record_ = user_->MakeOwnedFolder("record");
    master_ = user_->home() + "/.Vantorel/Vantorel-Demo";
  }

  WrapperOptions Options() const {
    WrapperOptions options;
    options.launch = startuptest::TestLaunchSpec();
    options.recordFolder = record_;
    return options;
  }

  // A failed build is only an EXPECT failure. The caller then receives an empty path, and its
  // later run fails.
  std::string Build(const std::string& name, const WrapperOptions& options) {
    std::string path = startuptest::BuildWrapper(wrappers_.path(), name, options);
    EXPECT_FALSE(path.empty());
    return path;
  }

  // The words are passed to the wrapper as its command-line arguments, after the wrapper path.
  LauncherRun Run(const std::string& wrapper, const std::vector<std::string>& words = {}) {
    LauncherRun run = startuptest::RunWrapper(*user_, wrapper, words);
    return run;
  }

  // Argument lists of the GU launches recorded so far (the class-data runs left out).
  std::vector<std::vector<std::string>> GuLaunches() const {
    std::vector<std::vector<std::string>> launches;
    for (const std::string& record : startuptest::RecordedFiles(record_, "args-")) {
      std::vector<std::string> args = Lines(record);
      if (std::find(args.begin(), args.end(), "com.example.gu.Main") != args.end()) launches.push_back(args);
    }
    return launches;
  }

  // This waits for at least count launches, because every run within one test adds to the same
  // record folder. For example, a second run waits for 2.
  bool WaitForGuLaunches(size_t count) const {
    return startuptest::WaitFor([&] { return GuLaunches().size() >= count; });
  }

  // The launch properties file the GU received (the one named in its arguments).
  std::string PropertiesOf(const std::vector<std::string>& args) const {
    for (const std::string& arg : args) {
      if (arg.find("/VTLaunchProperties-") != std::string::npos) return ReadFile(arg);
    }
    return "";
  }

  // With no name this gives the folder itself. For example, In(kGuFolder) is master_ +
  // "/Vantorel-Vantorel-3-complete".
  std::string In(const std::string& folder, const std::string& name = "") const {
    return name.empty() ? master_ + "/" + folder : master_ + "/" + folder + "/" + name;
  }

  // Creates the master folder's VTApps folder ahead of the first run, owned by the user.
  void PrepareVtApps() {
    user_->MakeOwnedFolder(".Vantorel");
    user_->MakeOwnedFolder(".Vantorel/Vantorel-Demo");
    user_->MakeOwnedFolder(".Vantorel/Vantorel-Demo/VTApps");
  }

  // The user is held by pointer so that it is only created in SetUp after the root check. A
  // skipped test never creates a user.
  std::unique_ptr<startuptest::LauncherUser> user_;
  startuptest::ScratchDir wrappers_;
  std::string record_;
  std::string master_;
};

// A first run on an empty home must install all three parts, lay down the folder set, launch the
// GU with the expected arguments, and regenerate the class-data archive.
TEST_F(OfflineInstallTest, FirstRunInstallsEverythingAndLaunchesTheGu) {
  std::string wrapper = Build("first", Options());
  LauncherRun run = Run(wrapper);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Has(run.output, "[Extractor] No latest GU or JRE version exists, will check tail for online/offline info\n"));
  EXPECT_TRUE(Has(run.output, "[Extractor] Note: No latest JRE version exists\n"));
  EXPECT_TRUE(Has(run.output, "HomeDir is " + user_->home() + "\n")) << "the home comes from the user database";
  EXPECT_TRUE(Has(run.output, std::string("[Extractor] Will now run latest GU ") + kGuFolder + "\n"));

  // Exactly six entries are expected, so no extraction or temporary folder may be left over.
  EXPECT_EQ(ListFolder(master_), (std::vector<std::string>{"VTApps", "VTAppsSharedConfig", kAppFolder, kJreFolder,
                                                           kGuFolder, "logs"}));
  EXPECT_EQ(ReadFile(In(kGuFolder, "gu.txt")), "gu");
  EXPECT_TRUE(Exists(In(kGuFolder, "unrestricted")));
  EXPECT_EQ(ReadFile(In(kAppFolder, "app.txt")), "app");
  EXPECT_TRUE(Exists(In(kAppFolder, "unrestricted")));
  EXPECT_EQ(ReadFile(In(kJreFolder, "lib/security/cacerts")), "gu trust store") << "the GU's trust store replaces the runtime's";
  // Extraction must leave the runtime's java executable with mode 0755.
  EXPECT_EQ(startuptest::ModeOf(In(kJreFolder, "bin/java")), 0755);
  // A single run writes exactly one log file.
  EXPECT_EQ(ListFolder(In("logs")).size(), 1u);

  ASSERT_TRUE(WaitForGuLaunches(1));
  std::vector<std::string> args = GuLaunches()[0];
  // The eight arguments are: java, two JVM options, -cp, the GU jar path, the main class, the
  // properties file, and --from-launch-file. args[6] is reused in the expected vector because its
  // suffix varies per launch.
  ASSERT_EQ(args.size(), 8u);
  std::string guFolder = In(kGuFolder);
  EXPECT_EQ(args, (std::vector<std::string>{In(kJreFolder, "bin/java"), "-Xmx256m", "-Dgu.option=1", "-cp",
                                            guFolder + "/gu.jar", "com.example.gu.Main", args[6],
                                            "--from-launch-file"}));
  // rfind(prefix, 0) == 0 is a prefix test. It requires the properties file to sit in the GU
  // folder's unrestricted subfolder.
  EXPECT_EQ(args[6].rfind(guFolder + "/unrestricted/VTLaunchProperties-", 0), 0u);
  // The dynamic parameter comes first as vtdyna_jre_name, followed by the static values. The
  // update URL appears once as given and again with a trailing slash.
  // vtstat_launched_from_dynprops holds the wrapper's own path.
  std::string expected = startuptest::PropertyBytes({
      {"vtdyna_jre_name", "J"},
      {"vtstat_update_url", "http://0.0.254.254"},
      {"vtstat_install_type", "perm_user"},
      {"vtstat_min_splash_ms", "1000"},
      {"vtstat_vtsig_public_key", PublicKeyHex(packtest::TestKey())},
      {"vtstat_can_override_splash", "0"},
      {"vtstat_app_name", "Demo"},
      {"vtstat_wrapper_app_version", "1"},
      {"vtstat_wrapper_gu_version", "3"},
      {"vtstat_silent_parameter", "/S"},
      {"vtstat_java_version", ""},
      {"vtstat_skip_system_jre", ""},
      {"vtstat_update_url", "http://0.0.254.254/"},
      {"vtstat_app_dir", guFolder},
      {"vtstat_jre_name", "J"},
      {"vtstat_launched_from_dynprops", wrapper},
  });
  EXPECT_EQ(PropertiesOf(args), expected);
  // The class-data archive was regenerated with the embedded runtime's java.
  bool dumped = false;
  // This scans every recorded run, including the class-data runs that GuLaunches leaves out.
  for (const std::string& record : startuptest::RecordedFiles(record_, "args-")) {
    dumped = dumped || Has(record, "-Xshare:dump");
  }
  EXPECT_TRUE(dumped);
}

// The same wrapper is run twice. The second run must find its versions installed, skip extraction,
// and still forward its argument to the GU.
TEST_F(OfflineInstallTest, SecondRunRunsWithoutExtraction) {
  std::string wrapper = Build("same", Options());
  ASSERT_EQ(Run(wrapper).status, 0);
  LauncherRun second = Run(wrapper, {"word"});
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_TRUE(Has(second.output, "[Extractor] Latest App version is newer or same as our version so will just run\n"));
  EXPECT_TRUE(Has(second.output, "[Extractor] Running without extraction now\n"));
  EXPECT_FALSE(Has(second.output, "Extracting App"));
  ASSERT_TRUE(WaitForGuLaunches(2));
  bool passed = false;
  // Two launches are recorded and their order is not relied on, so any launch ending in the word
  // is accepted.
  for (const auto& args : GuLaunches()) passed = passed || args.back() == "word";
  EXPECT_TRUE(passed) << "the pass-through word reaches the GU";
}

TEST_F(OfflineInstallTest, HigherAppVersionExtractsAgainAndReusesTheRuntime) {
  ASSERT_EQ(Run(Build("v1", Options())).status, 0);
  WrapperOptions newer = Options();
  // Only the application version rises, from 1 to 2. The GU keeps version 3 with new content, and
  // the runtime options are unchanged.
  newer.appVersion = "2";
  newer.guMarker = "gu rebuilt";
  newer.appMarker = "app 2";
  LauncherRun run = Run(Build("v2", newer));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Has(run.output, "[Extractor] Our App version is newer than existing latest version so will extract and run\n"));
  EXPECT_TRUE(Has(run.output, "[Extractor] Using existing JRE of " + In(kJreFolder) + "\n"));
  EXPECT_EQ(ReadFile(In(kGuFolder, "gu.txt")), "gu rebuilt") << "the GU of the same version is replaced";
  // The runtime entry in between is passed over, so the application gets its own entries.
  EXPECT_EQ(ListFolder(In("Vantorel-Demo-2-complete")),
            (std::vector<std::string>{"Vantorel-Demo-version.txt", "app.txt", "unrestricted"}));
  EXPECT_EQ(ReadFile(In("Vantorel-Demo-2-complete", "app.txt")), "app 2");
  EXPECT_EQ(ReadFile(In(kAppFolder, "app.txt")), "app");
  // Seven entries are expected: the six from the first run plus Vantorel-Demo-2-complete.
  EXPECT_EQ(ListFolder(master_).size(), 7u) << "no temporary folder is left behind";
}

// A wrapper carrying GU version 2 must not replace the installed version 3, and must run the
// installed GU instead.
TEST_F(OfflineInstallTest, OlderGuThanInstalledRunsTheInstalledOne) {
  ASSERT_EQ(Run(Build("new", Options())).status, 0);
  WrapperOptions older = Options();
  older.guVersion = "2";
  older.guMarker = "old gu";
  LauncherRun run = Run(Build("old", older));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Has(run.output, "[Extractor] Latest GUversion is newer or same as our version so will just run\n"));
  EXPECT_TRUE(Has(run.output, "[Extractor] Running without extraction now\n"));
  EXPECT_FALSE(Exists(In("Vantorel-Vantorel-2-complete")));
  EXPECT_EQ(ReadFile(In(kGuFolder, "gu.txt")), "gu");
}

TEST_F(OfflineInstallTest, LauncherOnlyWrapperNeedsAnInstalledGu) {
  // The wrapper is assembled by hand from the launcher bytes, static fields and a jre_name
  // parameter. Its first run finds nothing embedded to install.
  std::vector<std::string> fields = {"Demo", "", "", "", "1000", "", "0", "perm_user", "/S", "", "http://0.0.254.254",
                                     "", "/R", "/I"};
  std::string wrapper = wrappers_ / "launcher-only";
  startuptest::WriteFile(wrapper,
                         startuptest::WrapperBytes(ReadFile(startuptest::LauncherPath()), fields, "", {{"jre_name", "J"}}),
                         0755);
  LauncherRun alone = Run(wrapper);
  // With no installation present, the launcher-only wrapper exits with status 1.
  EXPECT_EQ(alone.status, 1);
  EXPECT_TRUE(Has(alone.output, "[Extractor] No DeruvezUviroro embedded, we are just a launcher\n"));
  EXPECT_TRUE(Has(alone.output, "[Extractor] Unable to run (we are just a launcher)\n"));

  // Once a full wrapper has installed everything, the same launcher-only wrapper runs the
  // installed GU. That makes two GU launches in total.
  ASSERT_EQ(Run(Build("full", Options())).status, 0);
  LauncherRun launcher = Run(wrapper);
  ASSERT_EQ(launcher.status, 0) << launcher.output;
  EXPECT_TRUE(Has(launcher.output, "[Extractor] Running without extraction now\n"));
  EXPECT_TRUE(WaitForGuLaunches(2));
}

TEST_F(OfflineInstallTest, BrokenRuntimeIsMovedToDamagedAndReplaced) {
  std::string wrapper = Build("w", Options());
  ASSERT_EQ(Run(wrapper).status, 0);
  // Removing lib/modules is what makes the installed runtime count as broken on the next run.
  ASSERT_EQ(std::remove(In(kJreFolder, "lib/modules").c_str()), 0);
  LauncherRun run = Run(wrapper);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Has(run.output, "[Extractor] The existing JRE is broken. Instructing the wrapper to update.\n"));
  // The whole broken folder is moved under Damaged. It is recognised there as the copy without
  // lib/modules, while a new runtime is extracted under the usual name.
  EXPECT_TRUE(Exists(In("Damaged", kJreFolder)));
  EXPECT_FALSE(Exists(In("Damaged/" + std::string(kJreFolder), "lib/modules")));
  EXPECT_TRUE(Exists(In(kJreFolder, "lib/modules"))) << "a fresh runtime in the same run";
}

// The lowercase /s matches the /S silent parameter. The word is still passed through to the GU,
// and vtstat_show_no_ui=true appears between the skip_system_jre and update_url entries.
TEST_F(OfflineInstallTest, SilentWordMatchesIgnoringCase) {
  LauncherRun run = Run(Build("w", Options()), {"/s"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Has(run.output, "[Extractor] Silent install is 1\n"));
  ASSERT_TRUE(WaitForGuLaunches(1));
  std::vector<std::string> args = GuLaunches()[0];
  EXPECT_EQ(args.back(), "/s");
  EXPECT_TRUE(Has(PropertiesOf(args), startuptest::PropertyBytes({{"vtstat_skip_system_jre", ""},
                                                                   {"vtstat_show_no_ui", "true"},
                                                                   {"vtstat_update_url", "http://0.0.254.254/"}})));
}

// VTPREPARE_FOR_LAUNCH_ONLY installs the GU and the application, but no launch or spawn line may
// be printed.
TEST_F(OfflineInstallTest, PrepareOnlyInstallsWithoutLaunching) {
  LauncherRun run = Run(Build("w", Options()), {"VTPREPARE_FOR_LAUNCH_ONLY"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Has(run.output,
                  "[Extractor] This is an elevated run purely to prepare an installation. Will not show UI or launch an app\n"));
  EXPECT_TRUE(Exists(In(kGuFolder, "gu.txt")));
  EXPECT_TRUE(Exists(In(kAppFolder, "app.txt")));
  EXPECT_FALSE(Has(run.output, "Launching"));
  EXPECT_FALSE(Has(run.output, "Attempting spawn launch"));
}

// A repair must remove the stray file in the GU folder and reinstall the GU, while keeping
// VTApps/keep and the VantorelTemp folder. A reinstall must remove those two as well.
TEST_F(OfflineInstallTest, RepairAndReinstall) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<std::string> words;
    bool reinstall;
  };
  const Case cases[] = {
      {"repair by word", {}, {"/r"}, false},
      {"repair by dynamic property", {{"repair", "true"}}, {}, false},
      {"reinstall by word", {}, {"/I"}, true},
      {"reinstall by dynamic property", {{"reinstall", "true"}}, {}, true},
  };
  for (const Case& c : cases) {
    WrapperOptions options = Options();
    options.params = c.params;
    // The name is w, then r or i, then the parameter count, giving wr0, wr1, wi0 and wi1. Each
    // case therefore gets its own wrapper file.
    std::string wrapper = Build(std::string("w") + (c.reinstall ? "i" : "r") + std::to_string(c.params.size()), options);
    ASSERT_EQ(Run(wrapper, {}).status, 0) << c.what;  // also the repair itself on later cases
    // These markers are planted after the install run so the next run's effect on each of them can
    // be checked.
    startuptest::WriteFile(In("VTApps", "keep"), "kept");
    startuptest::WriteFile(In(kGuFolder, "stale"), "left over");
    startuptest::MakeFolders(In("VantorelTemp-1-4-app"));
    LauncherRun run = Run(wrapper, c.words);
    ASSERT_EQ(run.status, 0) << c.what << run.output;
    EXPECT_TRUE(Has(run.output, c.reinstall ? "[Extractor] Performing reinstall..." : "[Extractor] Performing repair..."))
        << c.what;
    EXPECT_FALSE(Exists(In(kGuFolder, "stale"))) << c.what;
    EXPECT_TRUE(Exists(In(kGuFolder, "gu.txt"))) << c.what << ": installed again";
    // The kept file survives exactly when the case is not a reinstall.
    EXPECT_EQ(Exists(In("VTApps", "keep")), !c.reinstall) << c.what;
    EXPECT_EQ(Exists(In("VantorelTemp-1-4-app")), !c.reinstall) << c.what;
    startuptest::MakeFolders(In("VantorelTemp-1-4-app"));
  }
}

// Each case deletes .Vantorel so it starts from a first run. Any override file is written into
// VTApps before that first run.
TEST_F(OfflineInstallTest, JreNameOverride) {
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no override file
    std::string line;
    std::string runtimeFolder;
  };
  const Case cases[] = {
      {"no file", std::nullopt, "[JREOverride] No JRE name override, will continue to use J\n", kJreFolder},
      {"a dash keeps the name", "-", "[JREOverride] Ignoring JRE name -, keeping J\n", kJreFolder},
      {"empty keeps the name", "", "[JREOverride] Ignoring empty JRE name, keeping J\n", kJreFolder},
      {"a name replaces it", std::string("K\0ignored", 9), "[JREOverride] JRE name overriden to K\n",
       "Vantorel-K-8-complete"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(user_->home() + "/.Vantorel");
    if (c.content) {
      PrepareVtApps();
      startuptest::WriteFile(In("VTApps", "JreNameOverride"), *c.content);
    }
    LauncherRun run = Run(Build("w", Options()));
    ASSERT_EQ(run.status, 0) << c.what << run.output;
    EXPECT_TRUE(Has(run.output, c.line)) << c.what;
    EXPECT_TRUE(Exists(In(c.runtimeFolder, "bin/java"))) << c.what;
  }
}

// A static update URL of D makes the launcher use the update_url dynamic parameter instead.
TEST_F(OfflineInstallTest, StaticDTakesTheDynamicUpdateUrl) {
  WrapperOptions options = Options();
  options.updateUrl = "D";
  options.params = {{"update_url", "http://0.0.254.254"}};
  std::string wrapper = Build("d", options);
  LauncherRun run = Run(wrapper);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Has(run.output, "[Extractor] Will use Dynamic Update URL: http://0.0.254.254\n"));
  EXPECT_TRUE(Has(run.output, "[Extractor] Update URL is now 'http://0.0.254.254/'\n"));
  ASSERT_TRUE(WaitForGuLaunches(1));
  std::string props = PropertiesOf(GuLaunches()[0]);
  // Only a prefix as long as the expected bytes is compared. The properties must therefore begin
  // with exactly these three entries, with the dynamic ones first and the static D kept.
  EXPECT_EQ(props.substr(0, startuptest::PropertyBytes({{"vtdyna_jre_name", "J"}, {"vtdyna_update_url", "http://0.0.254.254"},
                                                        {"vtstat_update_url", "D"}})
                                .size()),
            startuptest::PropertyBytes(
                {{"vtdyna_jre_name", "J"}, {"vtdyna_update_url", "http://0.0.254.254"}, {"vtstat_update_url", "D"}}));
  // Further on, the dynamic URL appears again with a trailing slash added, while vtstat_update_url
  // stays D.
  EXPECT_TRUE(Has(props, startuptest::PropertyBytes({{"vtstat_skip_system_jre", ""},
                                                     {"vtstat_update_url", "D"},
                                                     {"vtdyna_update_url", "http://0.0.254.254/"},
                                                     {"vtstat_app_dir", In(kGuFolder)}})));
}

// Rounds of 2 and then 8 wrappers start on an empty home at the same time. Every run must succeed,
// and the result must be one installation with the usual six entries and intact file contents.
TEST_F(OfflineInstallTest, SimultaneousFirstRunsLeaveOneIntactInstall) {
  for (int count : {2, 8}) {
    std::filesystem::remove_all(user_->home() + "/.Vantorel");
    std::vector<LauncherRun> runs =
        startuptest::RunWrappersTogether(*user_, Build("together" + std::to_string(count), Options()), count);
    for (const LauncherRun& run : runs) EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(ListFolder(master_), (std::vector<std::string>{"VTApps", "VTAppsSharedConfig", kAppFolder, kJreFolder,
                                                             kGuFolder, "logs"}))
        << count << " runs";
    EXPECT_EQ(ReadFile(In(kGuFolder, "gu.txt")), "gu");
    EXPECT_EQ(ReadFile(In(kAppFolder, "app.txt")), "app");
    EXPECT_EQ(ReadFile(In(kJreFolder, "lib/modules")), "modules");
    EXPECT_EQ(ReadFile(In(kJreFolder, "lib/security/cacerts")), "gu trust store");
  }
}

}  // namespace
