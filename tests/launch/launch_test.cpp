// Launch: launch file versions, LSO options, launch properties bytes and the command line.
#include "launch/launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "support/startup_fixtures.h"

namespace {

using startuptest::CaptureOutput;
using startuptest::MakeFolders;
using startuptest::ScratchDir;
using startuptest::WriteFile;

// Tests LaunchGU and its helpers end to end against a fake Java runtime that records its arguments
// and launch properties. LaunchFileSpec and LaunchFileBytes write launch files of each version,
// LaunchTest builds a master folder holding the GU folder, a private runtime and a property block,
// and LaunchAndWait runs a launch and polls for the fake's record files. The tests check the order
// of the command line, the JVM options each launch file version and LSO file contribute, the
// launch properties bytes, the compatibility status rule, the exit statuses of failures and the
// properties file name.
const char kGuName[] = "Vantorel-Vantorel-5-complete";
const char kJreName[] = "Vantorel-J-1-complete";

// The fields of a launch file, written as far as `version` has them.
struct LaunchFileSpec {
  // version decides how many optional fields LaunchFileBytes writes; 6 writes all of them.
  int version = 6;
  std::string mainClass = "com.example.Main";
  std::string appName = "DemoApp";
  std::string jvmMem = "512";
  std::string jvmStack = "0";
  std::vector<std::string> classPath = {"gu.jar", "lib/b.jar"};
  std::vector<std::string> extraArgs = {"--extra"};
  std::string compatibilityClass = "com.example.Compat";
  std::vector<std::string> appJvmOptions = {"-Dapp=1", "-Xss2m"};
  std::string trailing;  // bytes after the last field of the version
};

std::string LaunchFileBytes(const LaunchFileSpec& s) {
  // The leading fields written for every version; each list is preceded by its count so a reader
  // knows how many entries follow.
  std::vector<std::string> f = {std::to_string(s.version), s.mainClass, "com.example.OnUpdate", s.appName, "icon.icns",
                                "1", s.jvmMem, s.jvmStack, std::to_string(s.classPath.size())};
  f.insert(f.end(), s.classPath.begin(), s.classPath.end());
  f.push_back(std::to_string(s.extraArgs.size()));
  f.insert(f.end(), s.extraArgs.begin(), s.extraArgs.end());
  // Later fields are appended per version in reading order, so a lower version simply ends
  // earlier.
  if (s.version >= 3) f.push_back(s.compatibilityClass);
  if (s.version >= 4) {
    f.push_back("com.example.Post");
    f.push_back("com.example.Pre");
  }
  if (s.version >= 5) {
    f.push_back(std::to_string(s.appJvmOptions.size()));
    f.insert(f.end(), s.appJvmOptions.begin(), s.appJvmOptions.end());
  }
  if (s.version >= 6) f.push_back("1");
  // trailing follows the last field of the version, where a reader of that version has no reason
  // to look.
  return startuptest::NulJoined(f) + s.trailing;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops each newline, and text ending in a newline yields no extra empty entry.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = dir_ / "Vantorel-Demo";
    record_ = dir_ / "record";
    guFolder_ = master_ + "/" + kGuName;
    MakeFolders(record_);
    MakeFolders(master_ + "/VTApps");
    MakeFolders(guFolder_ + "/unrestricted");
    // The runtime folder's name holds the jreName J set below; with another name the launch finds
    // no private runtime, as FailuresEndTheRun shows.
    startuptest::MakeFakeRuntime(master_ + "/" + kJreName, record_);
    AddDynamicProperty(properties_, "update_url", "http://dyn");
    // These block entries open the launch properties file, ahead of the pairs the launch adds from
    // the context.
    AddStaticProperty(properties_, "update_url", "D");
    context_.masterFolder = master_;
    context_.properties = &properties_;
    // A pass word with a blank must reach java as a single argument.
    context_.passWords = {"word one", "/S"};
    context_.folderName = kGuName;
    context_.staticUpdateUrl = "D";
    context_.dynamicUpdateUrl = "http://dyn/";
    context_.hasDynamicUpdateUrl = true;
    context_.jreName = "J";
    context_.wrapperPath = "/apps/wrapper";
  }

  void WriteLso(const std::vector<std::string>& options) {
    std::vector<std::string> fields{std::to_string(options.size())};
    fields.insert(fields.end(), options.begin(), options.end());
    // The LSO file is a count followed by one NUL-terminated option per entry, named after the
    // runtime folder.
    WriteFile(master_ + "/VTApps/JRE-LastSuccessfulOptions-" + kJreName, startuptest::NulJoined(fields));
  }

  // Launches normally and waits for the fake java's record of the run.
  struct Launched {
    int result = -1;
    std::vector<std::string> args;
    std::string properties;
    std::string log;
  };
  Launched LaunchAndWait(const LaunchFileSpec& layout) {
    WriteFile(guFolder_ + "/VantorelLaunch", LaunchFileBytes(layout));
    Launched launched;
    launched.log = CaptureOutput([&] { launched.result = LaunchGU(context_); });
    // The record folder is polled because the launched java need not have finished writing when
    // LaunchGU returns.
    bool ran = startuptest::WaitFor([&] { return !startuptest::RecordedFiles(record_, "args-").empty(); });
    EXPECT_TRUE(ran) << "the launched java never ran";
    if (ran) {
      // Only the first recorded run is read; the fake writes one argument per line.
      launched.args = Lines(startuptest::RecordedFiles(record_, "args-")[0]);
      std::vector<std::string> props = startuptest::RecordedFiles(record_, "props-");
      if (!props.empty()) launched.properties = props[0];
    }
    return launched;
  }

  std::string InGu(const std::string& name) const { return guFolder_ + "/" + name; }

  ScratchDir dir_;
  std::string master_;
  std::string record_;
  std::string guFolder_;
  PropertyBlock properties_;
  LaunchContext context_;
};

TEST_F(LaunchTest, CommandLineAndPropertiesOfANormalLaunch) {
  Launched launched = LaunchAndWait(LaunchFileSpec{});
  EXPECT_EQ(launched.result, 0);
  ASSERT_GE(launched.args.size(), 8u);
  // Index 7 is the properties path: after the binary, -Xmx512m, the two app options, -cp, the
  // class path and the main class.
  const std::string propsPath = launched.args[7];
  EXPECT_EQ(propsPath.rfind(guFolder_ + "/unrestricted/VTLaunchProperties-", 0), 0u) << propsPath;
  // Memory 512 becomes -Xmx512m and stack 0 adds no option; class path entries are joined with
  // colons under the GU folder, and the properties path is followed by the extra arguments, then
  // the pass words.
  EXPECT_EQ(launched.args,
            (std::vector<std::string>{master_ + "/" + kJreName + "/bin/DemoApp", "-Xmx512m", "-Dapp=1", "-Xss2m", "-cp",
                                      InGu("gu.jar") + ":" + InGu("lib/b.jar"), "com.example.Main", propsPath,
                                      "--extra", "word one", "/S"}))
      << launched.log;
  // Lengths are given because the literals hold NULs; the file holds the block's pairs, then the
  // context's static and dynamic URLs, the app folder, the runtime name and the wrapper path, with
  // no NUL after the last value.
  std::string expected("vtdyna_update_url\0http://dyn\0vtstat_update_url\0D\0", 49);
  expected += std::string("vtstat_update_url\0D\0vtdyna_update_url\0http://dyn/\0", 50);
  expected += "vtstat_app_dir" + std::string(1, '\0') + guFolder_ + std::string(1, '\0');
  expected += std::string("vtstat_jre_name\0J\0", 18);
  expected += std::string("vtstat_launched_from_dynprops\0/apps/wrapper", 43);
  EXPECT_EQ(launched.properties, expected);
  // The app binary is a copy of java under the launch file's name.
  EXPECT_EQ(startuptest::ModeOf(master_ + "/" + kJreName + "/bin/DemoApp"), 0755);
  EXPECT_NE(launched.log.find("[Extractor] [Launch] Executable: " + master_ + "/" + kJreName + "/bin/DemoApp\n"),
            std::string::npos);
  EXPECT_NE(launched.log.find("JRE LSO file does not exist\n"), std::string::npos);
  EXPECT_NE(launched.log.find("[Extractor] jvmArgCount:1 emptyArgs:1 so addToJVM:1\n"), std::string::npos);
}

TEST_F(LaunchTest, LaunchFileVersionsAndLsoOptions) {
  struct Case {
    const char* what;
    int version;
    std::vector<std::string> lso;  // none when empty and !writeLso
    bool writeLso;
    std::vector<std::string> jvmOptions;  // expected, in order
    std::vector<std::string> logLines;
  };
  // Versions below 5 give only memory options; the app options of later versions stay when the LSO
  // lists no entries but are skipped when it lists any, its entries taking their place after the
  // memory options.
  const Case cases[] = {
      {"version 2 has no app options", 2, {}, false, {"-Xmx512m", "-Xms64m"}, {}},
      {"version 3 reads the compatibility class", 3, {}, false, {"-Xmx512m", "-Xms64m"},
       {"[Extractor] Read JRE compatibility class com.example.Compat\n"}},
      {"version 5 adds the app options", 5, {}, false, {"-Xmx512m", "-Xms64m", "-Dapp=1", "-Xss2m"},
       {"[Extractor] Added option -Dapp=1\n"}},
      {"LSO with no entries keeps the app options", 6, {}, true, {"-Xmx512m", "-Xms64m", "-Dapp=1", "-Xss2m"},
       {"[Extractor] Found 0 JVM Options\n", "[Extractor] jvmArgCount:2 emptyArgs:2 so addToJVM:1\n"}},
      {"LSO entries replace the app options", 6, {"-Xmx2g", "-Dlso=yes"}, true,
       {"-Xmx512m", "-Xms64m", "-Xmx2g", "-Dlso=yes"},
       {"[Extractor] Launch Prop: jvm_options_0 = -Xmx2g\n", "[Extractor] Skipping option -Dapp=1\n",
        "[Extractor] jvmArgCount:4 emptyArgs:2 so addToJVM:0\n"}},
  };
  for (const Case& c : cases) {
    ScratchDir record;
    // Each case gets a fresh recording java and record folder and removes the app binary and LSO
    // file, so nothing carries over from the previous case; the app binary is copied anew from
    // this java.
    startuptest::WriteFile(master_ + "/" + kJreName + "/bin/java", startuptest::FakeJavaScript(record.path()), 0755);
    std::remove((master_ + "/" + kJreName + "/bin/DemoApp").c_str());
    std::remove((master_ + "/VTApps/JRE-LastSuccessfulOptions-" + std::string(kJreName)).c_str());
    if (c.writeLso) WriteLso(c.lso);
    record_ = record.path();
    LaunchFileSpec layout;
    layout.version = c.version;
    // A stack of 64 turns into -Xms64m in each expected list.
    layout.jvmStack = "64";
    // Bytes a reader of a lower version must leave alone.
    layout.trailing = startuptest::NulJoined({"2", "-Dwrong=1", "-Dwrong=2"});
    Launched launched = LaunchAndWait(layout);
    std::vector<std::string> expected{master_ + "/" + kJreName + "/bin/DemoApp"};
    expected.insert(expected.end(), c.jvmOptions.begin(), c.jvmOptions.end());
    // Only the head of the command is compared; the properties path, extra arguments and pass
    // words after it are not.
    expected.insert(expected.end(), {"-cp", InGu("gu.jar") + ":" + InGu("lib/b.jar"), "com.example.Main"});
    ASSERT_GE(launched.args.size(), expected.size()) << c.what;
    EXPECT_EQ(std::vector<std::string>(launched.args.begin(), launched.args.begin() + static_cast<long>(expected.size())),
              expected)
        << c.what << "\n"
        << launched.log;
    for (const std::string& line : c.logLines) EXPECT_NE(launched.log.find(line), std::string::npos) << c.what << line;
    std::string lsoProps;
    if (c.writeLso) {
      // With an LSO file its options are also written to the properties, as a count and numbered
      // entries after the wrapper path.
      lsoProps = "vtstat_jvm_options_count" + std::string(1, '\0') + std::to_string(c.lso.size());
      for (size_t i = 0; i < c.lso.size(); ++i) {
        lsoProps += std::string(1, '\0') + "vtstat_jvm_options_" + std::to_string(i) + std::string(1, '\0') + c.lso[i];
      }
    }
    std::string tailOfProps = "/apps/wrapper" + (lsoProps.empty() ? "" : std::string(1, '\0') + lsoProps);
    // Only the end of the properties file is compared.
    EXPECT_EQ(launched.properties.substr(launched.properties.size() - tailOfProps.size()), tailOfProps) << c.what;
  }
}

TEST_F(LaunchTest, NoClassPathAndNoMemoryOptions) {
  LaunchFileSpec layout;
  layout.version = 2;
  layout.jvmMem = "0";
  layout.classPath = {};
  layout.extraArgs = {};
  context_.passWords = {};
  Launched launched = LaunchAndWait(layout);
  ASSERT_EQ(launched.args.size(), 3u) << launched.log;
  EXPECT_EQ(launched.args[1], "com.example.Main");
  EXPECT_EQ(launched.args[2].rfind(guFolder_ + "/unrestricted/VTLaunchProperties-", 0), 0u);
}

TEST_F(LaunchTest, StaticUrlWithoutDynamicAddsOnePair) {
  context_.staticUpdateUrl = "http://static/";
  context_.dynamicUpdateUrl = "http://dyn";
  Launched launched = LaunchAndWait(LaunchFileSpec{});
  // The block's own bytes, cut at PropertyBlockLength, begin the file.
  std::string block(properties_.bytes.begin(), properties_.bytes.begin() + static_cast<long>(PropertyBlockLength(properties_)));
  // Here only one vtstat_update_url pair follows the block before the app folder, where the normal
  // launch has a static and a dynamic pair.
  std::string expected = block + std::string("\0vtstat_update_url\0http://static/\0vtstat_app_dir\0", 49) + guFolder_;
  EXPECT_EQ(launched.properties.substr(0, expected.size()), expected);
}

TEST_F(LaunchTest, ExistingAppBinaryIsNotReplaced) {
  std::string binary = master_ + "/" + kJreName + "/bin/DemoApp";
  // The marker line survives the launch, so an app binary already present is used as it is and
  // java is not copied over it.
  WriteFile(binary, startuptest::FakeJavaScript(record_) + "# outdated copy\n", 0755);
  Launched launched = LaunchAndWait(LaunchFileSpec{});
  EXPECT_NE(startuptest::ReadFile(binary).find("# outdated copy"), std::string::npos);
}

TEST_F(LaunchTest, AppNameThatLeavesTheBinFolderRunsJava) {
  LaunchFileSpec layout;
  // An app name climbing out of bin is not used: nothing appears outside the runtime folder, and
  // java itself is run.
  layout.appName = "../../escape";
  Launched launched = LaunchAndWait(layout);
  EXPECT_FALSE(startuptest::Exists(master_ + "/escape"));
  EXPECT_NE(launched.log.find("[Extractor] [Launch] Executable: " + master_ + "/" + kJreName + "/bin/java\n"),
            std::string::npos);
}

TEST_F(LaunchTest, CompatibilityTestWaitsAndWantsStatus72) {
  WriteFile(guFolder_ + "/VantorelLaunch", LaunchFileBytes(LaunchFileSpec{}));
  struct Case {
    int status;
    bool compatible;
  };
  // Only status 72 counts as compatible; 0 and 1 do not.
  for (Case c : {Case{72, true}, Case{0, false}, Case{1, false}}) {
    ScratchDir record;
    std::string java = record / "java";
    WriteFile(java, startuptest::FakeJavaScript(record.path(), c.status), 0755);
    // jreName is a full java path here rather than a runtime name, so that program is run and no
    // LSO file is looked for.
    context_.jreName = java;
    bool compatible = false;
    std::string log = CaptureOutput([&] { compatible = TestJreCompatibility(context_); });
    EXPECT_EQ(compatible, c.compatible) << c.status;
    std::vector<std::string> args = startuptest::RecordedFiles(record.path(), "args-");
    ASSERT_EQ(args.size(), 1u) << "the test waits for the program to end";
    std::vector<std::string> lines = Lines(args[0]);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "com.example.Compat"), lines.end());
    EXPECT_NE(log.find("Not a private JRE (no need to check for LSO file)\n"), std::string::npos);
    std::string props = startuptest::RecordedFiles(record.path(), "props-").at(0);
    // The properties passed to the test carry the given java path as the runtime name.
    EXPECT_NE(props.find(std::string("vtstat_jre_name\0", 16) + java), std::string::npos);
  }
}

// The log goes to standard output; a death test looks at standard error.
void LaunchWithLogOnStderr(const LaunchContext& context) {
  // EXPECT_EXIT runs this in a child process, so redirecting standard output leaves the test's own
  // output as it was.
  dup2(STDERR_FILENO, STDOUT_FILENO);
  LaunchGU(context);
}

TEST_F(LaunchTest, FailuresEndTheRun) {
  // Without a launch file LaunchGU exits with status 1.
  EXPECT_EXIT(LaunchWithLogOnStderr(context_), ::testing::ExitedWithCode(1), "Unable to open launch file .*/Vantorel-Vantorel-5-complete/VantorelLaunch");
  WriteFile(guFolder_ + "/VantorelLaunch", LaunchFileBytes(LaunchFileSpec{}));
  LaunchContext noJre = context_;
  noJre.jreName = "Other";
  // A jreName no runtime folder matches also exits with status 1.
  EXPECT_EXIT(LaunchWithLogOnStderr(noJre), ::testing::ExitedWithCode(1), "No private JRE available!");
  // A file where the "unrestricted" folder should be: no attempt can create the file.
  std::remove((guFolder_ + "/unrestricted").c_str());
  WriteFile(guFolder_ + "/unrestricted", "not a folder");
  // Failing to write the properties file exits with 99, apart from the status-1 failures.
  EXPECT_EXIT(LaunchWithLogOnStderr(context_), ::testing::ExitedWithCode(99), "Unable to write Launch Properties file! Cannot run!");
}

TEST(BuildLaunchCommandTest, OrderOfTheParts) {
  std::vector<std::string> command;
  std::string log = CaptureOutput(
      [&] { command = BuildLaunchCommand("/j/bin/java", "Main", {"-Xmx1m", "-Da=b"}, {"/g/a.jar", "/g/b c.jar"}, {"/p", "x y"}); });
  // Order: program, JVM options, -cp with the colon-joined class path, main class, then the
  // remaining arguments; a blank inside a path is kept as it is, unquoted.
  EXPECT_EQ(command, (std::vector<std::string>{"/j/bin/java", "-Xmx1m", "-Da=b", "-cp", "/g/a.jar:/g/b c.jar", "Main",
                                               "/p", "x y"}));
  // The log numbers command parts from 0, so part 4 is the class path.
  EXPECT_NE(log.find("[Extractor][Spawn][4] /g/a.jar:/g/b c.jar\n"), std::string::npos);
  // With no options and no class path, -cp is left out entirely.
  EXPECT_EQ(BuildLaunchCommand("/j", "Main", {}, {}, {"/p"}), (std::vector<std::string>{"/j", "Main", "/p"}));
}

TEST(LaunchPropertiesPathTest, TimeAndEntriesOfTheLaunchedFolder) {
  ScratchDir dir;
  MakeFolders(dir / "unrestricted");
  MakeFolders(dir / "lib");
  std::string path = MakeLaunchPropertiesPath(dir.path());
  std::string prefix = dir / "unrestricted/VTLaunchProperties-";
  ASSERT_EQ(path.rfind(prefix, 0), 0u);
  std::string suffix = path.substr(prefix.size());
  // After the dash comes the count of the folder's entries: ., .., unrestricted and lib make 4.
  EXPECT_EQ(suffix.substr(suffix.find('-')), "-4") << "., .., unrestricted and lib";
  // Before the dash comes a time value, checked only against a lower bound.
  EXPECT_GT(std::stoull(suffix.substr(0, suffix.find('-'))), 1600000000000ull);
}

}  // namespace
