// System runtime search: version rules, link following, and whole searches over PATH.
#include "jre/search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "startup/property_block.h"
#include "support/net_runtime.h"
#include "support/net_servers.h"
#include "support/pack_fixtures.h"

namespace {

using nettest::ScratchFolder;

// Tests the search for a usable system Java runtime, from its parts up to whole searches. Table
// tests pin down how version strings become feature numbers, how java -version output is read and
// how a runtime home is cut from a java path. Later tests cover the output readers, link following
// with its hop limit, and JRESearch run against fake runtimes on a PATH whose folders contain a
// blank and double quotes. SearchFolders supplies the scratch tree, and JRESearchTest adds a
// master folder, a launch file and the LaunchContext each search reads.
TEST(FeatureNumber, ReadsOldAndNewVersionSchemes) {
  struct Case {
    const char* version;
    int64_t expected;
  };
  // Versions that start with 1. give their second number, so 1.8.0_292 gives 8, and newer ones
  // their first, so 17.0.15 gives 17; 1 or 1. with no second number give 1, text after the number
  // such as -ea is ignored, and empty or non-numeric input gives 0.
  const Case cases[] = {
      {"1.8.0_292", 8}, {"1.7.0", 7}, {"11.0.2", 11}, {"17.0.15", 17}, {"17", 17},
      {"9-ea", 9},      {"1", 1},     {"1.", 1},      {"", 0},         {"abc", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(FeatureNumber(c.version), c.expected) << c.version;
}

TEST(FeatureVersionOfOutput, TakesTheFirstQuotedVersion) {
  struct Case {
    const char* output;
    const char* expected;
  };
  // Only the text between the first pair of double quotes counts, so a leading _JAVA_OPTIONS line
  // is skipped; no quotes or an unreadable version give the string 0.
  const Case cases[] = {
      {"java version \"1.8.0_292\"\nJava(TM) SE Runtime Environment", "8"},
      {"openjdk version \"11.0.2\" 2019-01-15", "11"},
      {"openjdk version \"17.0.15\" 2025-04-15\nOpenJDK 64-Bit Server VM (build 17.0.15+6)", "17"},
      {"openjdk version \"21\" 2023-09-19", "21"},
      {"Picked up _JAVA_OPTIONS: -Xmx1g\nopenjdk version \"17.0.1\"", "17"},
      {"no quotes at all", "0"},
      {"version \"unknown\"", "0"},
      {"", "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(FeatureVersionOfOutput(c.output), c.expected) << c.output;
}

TEST(RuntimeHomeOf, CutsAtTheLastBin) {
  struct Case {
    const char* javaPath;
    const char* home;
  };
  // The cut is at the last /bin, so a bin folder higher up, as in /opt/bin/jdk, stays part of the
  // home; a path with no bin comes back whole.
  const Case cases[] = {
      {"/usr/lib/jvm/java-17/bin/java", "/usr/lib/jvm/java-17"},
      {"/opt/jdk8/jre/bin/java", "/opt/jdk8/jre"},
      {"/opt/bin/jdk/bin/java", "/opt/bin/jdk"},
      {"/opt/java", "/opt/java"},
  };
  for (const Case& c : cases) EXPECT_EQ(RuntimeHomeOf(c.javaPath), c.home) << c.javaPath;
}

TEST(ReadCommandOutput, TrimsTrailingLineEndsAndBlanks) {
  // Trailing blanks, carriage returns and newlines are all dropped while inner blanks stay; a
  // command with no output gives an empty string, not nullopt.
  EXPECT_EQ(ReadCommandOutput("printf 'a b \\r\\n\\n  '"), std::optional<std::string>("a b"));
  EXPECT_EQ(ReadCommandOutput("true"), std::optional<std::string>(""));
}

TEST(ReadProgramOutput, JoinsStandardErrorAndPassesArgumentsUntouched) {
  std::optional<std::string> out =
      ReadProgramOutput({"/bin/sh", "-c", "echo \"out:$1\"; echo err >&2", "sh", "a \"b\" $HOME;c"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "out:a \"b\" $HOME;c\nerr");
  // A program that cannot be started gives nullopt rather than empty output.
  EXPECT_FALSE(ReadProgramOutput({"/nonexistent/java", "-version"}));
}

// A scratch folder with a blank and double quotes in its path, so that every path the
// search hands on has them too.
class SearchFolders : public testing::Test {
 protected:
  void SetUp() override {
    base_ = scratch_ / "with blank \"quoted\"";
    packtest::MakeFolders(base_);
    packtest::MakeFolders(base_ + "/path");
  }
  std::string At(const std::string& name) const { return base_ + "/" + name; }
  void Link(const std::string& target, const std::string& link) {
    // ASSERT inside this void helper returns only from the helper, not from the calling test.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
  }

  ScratchFolder scratch_;
  std::string base_;
};

TEST_F(SearchFolders, JavaCheckRunsJavaWithoutAShell) {
  nettest::MakeFakeRuntime(At("jdk"), "1.8.0_292", 0);
  EXPECT_EQ(JavaCheck(At("jdk/bin/java")), "8");
  // The fake logs each run's arguments, so a single line holding -version means one run with that
  // one argument.
  EXPECT_EQ(nettest::ReadFile(At("jdk/java-runs.log")), "-version\n");
  // A java that cannot be run reports the version string 0.
  EXPECT_EQ(JavaCheck(At("nothing/bin/java")), "0");
}

TEST_F(SearchFolders, CheckJavaVersionComparesFeatureNumbers) {
  struct Case {
    const char* reported;
    std::optional<std::string> required;
    bool expected;
  };
  // Both sides go through FeatureNumber, so 1.8 and 1.8.0 count as 8; unreadable output passes
  // only against an empty requirement, where both read 0, and with no requirement at all even
  // 17.0.15 fails.
  const Case cases[] = {
      {"1.8.0_292", "8", true},   {"11.0.2", "8", true},     {"1.8.0_292", "11", false},
      {"17.0.15", "17", true},    {"17.0.15", "1.8", true},  {"11.0.2", "1.8.0", true},
      {"garbage", "", true},      {"garbage", "8", false},   {"17.0.15", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Each reported version gets its own runtime home, so cases cannot overwrite each other.
    std::string home = At(std::string("jdk-") + c.reported);
    nettest::MakeFakeRuntime(home, c.reported, 0);
    EXPECT_EQ(CheckJavaVersion(home + "/bin/java", c.required), c.expected)
        << c.reported << " vs " << c.required.value_or("(none)");
  }
}

TEST_F(SearchFolders, FollowLinksResolvesChains) {
  nettest::MakeFakeRuntime(At("jdk"), "17", 0);
  packtest::MakeFolders(At("links"));
  Link(At("jdk/bin/java"), At("links/absolute"));
  Link("../links/absolute", At("path/relative"));
  // relative2 names relative, which goes through ../links to absolute, which names the java file,
  // so each relative target must be resolved against the folder of the link that holds it.
  Link("relative", At("path/relative2"));
  EXPECT_EQ(FollowLinks(At("links/absolute")), At("jdk/bin/java"));
  EXPECT_EQ(FollowLinks(At("path/relative2")), At("jdk/bin/java"));
  // A plain file that is no link comes back unchanged.
  EXPECT_EQ(FollowLinks(At("jdk/bin/java")), At("jdk/bin/java"));
}

TEST_F(SearchFolders, FollowLinksGivesUpOnCyclesAndLongChains) {
  Link("b", At("path/a"));
  Link("a", At("path/b"));
  // Two links naming each other give no result instead of looping.
  EXPECT_FALSE(FollowLinks(At("path/a")));

  nettest::MakeFakeRuntime(At("jdk"), "17", 0);
  auto chainOf = [&](int links) {
    std::string previous = At("jdk/bin/java");
    for (int i = 0; i < links; ++i) {
      std::string link = At("path/chain" + std::to_string(links) + "-" + std::to_string(i));
      Link(previous, link);
      previous = link;
    }
    return previous;
  };
  // A chain of exactly kMaxLinkHops links still resolves, while one more gives up.
  EXPECT_EQ(FollowLinks(chainOf(kMaxLinkHops)), At("jdk/bin/java"));
  EXPECT_FALSE(FollowLinks(chainOf(kMaxLinkHops + 1)));
}

// A master folder whose GU carries a launch file naming the compatibility class, and a
// PATH whose first folder holds the "java" under test.
class JRESearchTest : public SearchFolders {
 protected:
  void SetUp() override {
    SearchFolders::SetUp();
    master_ = At("master \"m\"");
    std::string gu = master_ + "/Vantorel-Vantorel-5-complete";
    packtest::MakeFolders(gu + "/unrestricted");
    // Launch file version 3: fields 1 to 13, each a NUL-terminated string.
    const char* fields[] = {"3", "gu.Main", "", "guapp", "", "0", "0", "0", "1", "gu.jar", "0", "gu.Compat"};
    std::string launchFile;
    // std::string(field) + '\0' keeps each terminator in the launch file; appending the char
    // pointer alone would stop at it.
    for (const char* field : fields) launchFile += std::string(field) + '\0';
    nettest::WriteFile(gu + "/VantorelLaunch", launchFile);

    context_.masterFolder = master_;
    context_.properties = &properties_;
    context_.passWords = {"word"};
    context_.staticUpdateUrl = "http://0.0.254.254/";
    context_.wrapperPath = "/opt/wrapper";
    // ScopedEnv sets PATH while it lives; the test's own path folder comes first so its java is
    // found before any system one.
    path_ = std::make_unique<nettest::ScopedEnv>("PATH", At("path") + ":/usr/bin:/bin");
  }

  JreSearchResult Search(const std::optional<std::string>& required, bool autoTest = false) {
    // Standard output is captured around the search so each test can look for log lines in out_.
    testing::internal::CaptureStdout();
    JreSearchResult result = JRESearch(autoTest, required, context_);
    out_ = testing::internal::GetCapturedStdout();
    return result;
  }

  std::string master_;
  PropertyBlock properties_;
  LaunchContext context_;
  std::unique_ptr<nettest::ScopedEnv> path_;
  std::string out_;
};

TEST_F(JRESearchTest, CopiesAnAcceptedRuntimeAsRealFiles) {
  // 72 is the status the fake's compatibility run exits with; the refusing case below uses 0, so
  // 72 is what passes the compatibility test.
  nettest::MakeFakeRuntime(At("jdk home"), "1.8.0_292", 72);
  Link("../lib/modules", At("jdk home/bin/linked"));
  packtest::MakeFolders(At("links"));
  Link(At("jdk home/bin/java"), At("links/java"));
  // The PATH java is reached through two links, one relative, and the runtime holds a link of its
  // own, so both following the candidate and copying links are exercised.
  Link("../links/java", At("path/java"));

  JreSearchResult result = Search("8");
  ASSERT_EQ(result.foundVersion, "00000000000") << out_;
  // The copy lands in a new folder inside the master folder whose name begins with a fixed prefix.
  EXPECT_EQ(result.jreTemp.rfind(master_ + "/VantorelTemp-", 0), 0u) << result.jreTemp;
  // The logged home is the runtime behind the links, not the PATH folder.
  EXPECT_NE(out_.find("[JRESearch] Final possibleJavaExe is " + At("jdk home") + "\n"), std::string::npos);

  struct stat info;
  // lstat rather than stat, so a link left in the copy would show as a link and fail S_ISREG.
  ASSERT_EQ(lstat((result.jreTemp + "/bin/java").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(lstat((result.jreTemp + "/bin/linked").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode)) << "links inside the runtime become files";
  EXPECT_EQ(nettest::ReadFile(result.jreTemp + "/lib/modules"), "modules image");
  // The compatibility test ran the GU's class on the candidate.
  EXPECT_NE(nettest::ReadFile(At("jdk home/java-runs.log")).find("gu.Compat"), std::string::npos);
}

TEST_F(JRESearchTest, RefusesUnsuitableRuntimes) {
  struct Case {
    const char* name;
    const char* version;
    int compatStatus;
    bool withUnpack200;
    std::optional<std::string> required;
    const char* logged;     // the line that says why
    bool javaRuns;          // whether the candidate's java was run at all
  };
  // Each case gives one reason for refusal; javaRuns is false only where unpack200 is missing, so
  // that check happens before java is ever run.
  const Case cases[] = {
      {"version below the required one", "11.0.2", 72, true, "17",
       "[JRESearch] JRE does not exist or does not have unpack200\n", true},
      {"no unpack200", "17.0.15", 72, false, "8",
       "[JRESearch] JRE does not exist or does not have unpack200\n", false},
      {"no required version read", "17.0.15", 72, true, std::nullopt,
       "[Extractor] Versions for JREs could not be detected (0,1)\n", true},
      {"compatibility test says no", "17.0.15", 0, true, "8", "[JRESearch] JRE failed compatibility test\n", true},
  };
  int index = 0;
  for (const Case& c : cases) {
    std::string home = At("jdk" + std::to_string(index++));
    nettest::MakeFakeRuntime(home, c.version, c.compatStatus, c.withUnpack200);
    // The PATH entry is pointed at this case's runtime; on the first pass there is nothing to
    // remove and the result is ignored.
    unlink(At("path/java").c_str());
    Link(home + "/bin/java", At("path/java"));
    JreSearchResult result = Search(c.required);
    EXPECT_EQ(result.foundVersion, "") << c.name;
    EXPECT_NE(out_.find(c.logged), std::string::npos) << c.name << "\n" << out_;
    EXPECT_EQ(nettest::PathExists(home + "/java-runs.log"), c.javaRuns) << c.name;
  }
  // Nothing was copied into the master folder.
  EXPECT_EQ(nettest::ListFolder(master_), std::vector<std::string>{"Vantorel-Vantorel-5-complete"});
}

TEST_F(JRESearchTest, AutoTestLooksAtTheFixedRuntime) {
  // With autoTest set the search looks only at this fixed path, so a real runtime there would
  // change the outcome.
  if (nettest::PathExists("/opt/JRE_VTAutoTest")) GTEST_SKIP() << "a real auto-test runtime is installed";
  nettest::MakeFakeRuntime(At("jdk"), "17.0.15", 72);
  Link(At("jdk/bin/java"), At("path/java"));
  JreSearchResult result = Search("8", true);
  EXPECT_EQ(result.foundVersion, "");
  EXPECT_NE(out_.find("AutoTesting - will fake possible jave exe to '/opt/JRE_VTAutoTest/bin/java'\n"),
            std::string::npos);
  EXPECT_NE(out_.find("[JRESearch] Looking at JRE /opt/JRE_VTAutoTest/bin/java\n"), std::string::npos);
  // The PATH runtime's java never ran, so the auto-test search did not look at PATH.
  EXPECT_FALSE(nettest::PathExists(At("jdk/java-runs.log")));
}

TEST_F(JRESearchTest, NoJavaOnThePathFindsNothing) {
  // Resetting first ends the old ScopedEnv before the new one is made, so the older one cannot act
  // on PATH after the new value is set.
  path_.reset();
  path_ = std::make_unique<nettest::ScopedEnv>("PATH", At("path") + ":/nonexistent");
  // PATH now holds only the test folder, which has no java, and a folder that does not exist, so
  // nothing is found.
  EXPECT_EQ(Search("8").foundVersion, "");
}

}  // namespace
