// The entry point's decision: which switch runs, the words passed on, prepare-only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "startup/entry.h"

namespace {

using Words = std::vector<std::string>;

// The cases show these rules. The extract and download switches need at least one word after them,
// and the download URL is the third argv word. The processor probe and splash demo need only the
// switch itself. The switch must be argv[1] and match in full and in case:
// "--brisquel-downloadtest2" is its own action, and a shorter prefix is no switch.
TEST(PlanEntry, SwitchesNeedTheirWordCountAndExactSpelling) {
  struct Case {
    const char* name;
    Words argv;
    EntryAction action;
    std::string url;
  };
  const Case cases[] = {
      {"extract test with a second word", {"w", "--brisquel-extracttest", "ignored"}, EntryAction::kExtractTest, ""},
      {"download test 2", {"w", "--brisquel-downloadtest2", "http://h/a"}, EntryAction::kDownloadTest2, "http://h/a"},
      {"download test", {"w", "--brisquel-downloadtest", "http://h/b"}, EntryAction::kDownloadTest, "http://h/b"},
      {"download test with a third word", {"w", "--brisquel-downloadtest", "http://h/c", "x"},
       EntryAction::kDownloadTest, "http://h/c"},
      {"processor probe alone", {"w", "--test-macos-arch"}, EntryAction::kArchProbe, ""},
      {"processor probe with more words", {"w", "--test-macos-arch", "a", "b"}, EntryAction::kArchProbe, ""},
      {"splash demo alone", {"w", "-TESTSPLASH"}, EntryAction::kSplashDemo, ""},
      {"splash demo with a word", {"w", "-TESTSPLASH", "x"}, EntryAction::kSplashDemo, ""},
      {"extract test alone is a normal run", {"w", "--brisquel-extracttest"}, EntryAction::kExtract, ""},
      {"download test alone is a normal run", {"w", "--brisquel-downloadtest"}, EntryAction::kExtract, ""},
      {"switches are case-sensitive", {"w", "-testsplash"}, EntryAction::kExtract, ""},
      {"switch must be the first word", {"w", "/S", "-TESTSPLASH"}, EntryAction::kExtract, ""},
      {"prefix of a switch is no switch", {"w", "--brisquel-download", "u"}, EntryAction::kExtract, ""},
      {"no arguments", {"w"}, EntryAction::kExtract, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryPlan plan = PlanEntry(c.argv);
    EXPECT_EQ(plan.action, c.action);
    // Actions without a URL must leave it empty, even when extra words follow.
    EXPECT_EQ(plan.url, c.url);
  }
}

// In a normal run, every word after argv[0] is passed on unchanged, including empty words and
// words with blanks. prepareOnly is set only when the last passed word is exactly
// VTPREPARE_FOR_LAUNCH_ONLY, in the same case; argv[0] never counts.
TEST(PlanEntry, NormalRunPassesEveryWordAndFindsPrepareOnly) {
  struct Case {
    const char* name;
    Words argv;
    Words passWords;
    bool prepareOnly;
  };
  const Case cases[] = {
      {"no arguments", {"./wrapper"}, {}, false},
      {"silent and prepare-only", {"./wrapper", "/S", "VTPREPARE_FOR_LAUNCH_ONLY"}, {"/S", "VTPREPARE_FOR_LAUNCH_ONLY"},
       true},
      {"prepare-only alone", {"w", "VTPREPARE_FOR_LAUNCH_ONLY"}, {"VTPREPARE_FOR_LAUNCH_ONLY"}, true},
      {"prepare-only not last", {"w", "VTPREPARE_FOR_LAUNCH_ONLY", "/S"}, {"VTPREPARE_FOR_LAUNCH_ONLY", "/S"}, false},
      {"prepare-only in another case", {"w", "vtprepare_for_launch_only"}, {"vtprepare_for_launch_only"}, false},
      {"the program's own name does not count", {"VTPREPARE_FOR_LAUNCH_ONLY"}, {}, false},
      {"unrecognised switch is an ordinary word", {"w", "--brisquel-extracttest"}, {"--brisquel-extracttest"}, false},
      {"words with blanks stay whole", {"w", "a b", ""}, {"a b", ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryPlan plan = PlanEntry(c.argv);
    // The rest only makes sense for a normal run, so a wrong action stops this case at once.
    ASSERT_EQ(plan.action, EntryAction::kExtract);
    EXPECT_EQ(plan.programName, c.argv[0]) << "the program name is passed unchanged";
    EXPECT_EQ(plan.passWords, c.passWords);
    EXPECT_EQ(plan.prepareOnly, c.prepareOnly);
  }
}

// A null pointer prints as "(null)". An empty string prints nothing after the blank, so the two
// stay apart in the output.
TEST(RunnerLines, ShowUnsetVariablesAsNull) {
  EXPECT_EQ(RunnerLines(0, ":0", "/home/u/.Xauthority"),
            "[Runner] Detected EUID 0\n[Runner] Detected DISPLAY :0\n[Runner] Detected XAUTHORITY /home/u/.Xauthority\n");
  EXPECT_EQ(RunnerLines(1000, nullptr, nullptr),
            "[Runner] Detected EUID 1000\n[Runner] Detected DISPLAY (null)\n[Runner] Detected XAUTHORITY (null)\n");
  EXPECT_EQ(RunnerLines(5, "", nullptr),
            "[Runner] Detected EUID 5\n[Runner] Detected DISPLAY \n[Runner] Detected XAUTHORITY (null)\n");
}

}  // namespace
