// The run-or-extract decision and the matching of command-line words.
#include "startup/extractor.h"

#include <gtest/gtest.h>

#include "support/startup_fixtures.h"

namespace {

using startuptest::CaptureOutput;

const char kGu[] = "Vantorel-Vantorel-5-complete";
const char kJre[] = "Vantorel-J-1-complete";

// Each row gives the installed state, what the application lookup returns, the expected decision
// and log lines. The GU and application version strings are compared as numbers with the numbers
// in the installed folder names. In "offline, our app newer", GU "05" equals the installed 5, so
// the run goes on to the application check. There "12" beats the installed 3, which a text
// comparison would not give.
TEST(DecisionTest, TableRows) {
  struct Case {
    const char* what;
    InstallState state;
    std::optional<std::string> app;  // what the application lookup finds
    bool extract;
    std::vector<std::string> lines;  // in order
  };
  const std::string gu = std::string("[Extractor] Latest GU version exists: ") + kGu + "\n";
  const std::string jre = std::string("[Extractor] Existing JRE exists: ") + kJre + "\n";
  const std::string guSame = "[Extractor] Latest GUversion is newer or same as our version so will just run\n";
  const std::string jreNote = "[Extractor] Note: Latest JRE version does exist\n";
  const Case cases[] = {
      {"GU newer", {kGu, kJre, true, true, "6", "1"}, "Vantorel-Demo-1-complete", true,
       {gu, jre, "[Extractor] Our GU version is newer than existing latest version so will extract and run\n",
        jreNote}},
      {"launcher only runs what is there", {kGu, kJre, false, true, "", "1"}, std::nullopt, false, {gu, jre, guSame}},
      {"online wrapper runs", {kGu, kJre, true, false, "5", ""}, std::nullopt, false, {gu, jre, guSame}},
      {"offline without an app", {kGu, kJre, true, true, "5", "1"}, std::nullopt, true,
       {gu, jre, guSame, "[Extractor] No app version found and we are offline so will extract\n", jreNote}},
      {"offline, app same", {kGu, kJre, true, true, "5", "3"}, "Vantorel-Demo-3-complete", false,
       {gu, jre, guSame, "[Extractor] Latest App version is newer or same as our version so will just run\n"}},
      {"offline, app installed newer", {kGu, kJre, true, true, "5", "3"}, "Vantorel-Demo-12-complete", false,
       {gu, jre, guSame, "[Extractor] Latest App version is newer or same as our version so will just run\n"}},
      {"offline, our app newer", {kGu, kJre, true, true, "05", "12"}, "Vantorel-Demo-3-complete", true,
       {gu, jre, guSame, "[Extractor] Our App version is newer than existing latest version so will extract and run\n",
        jreNote}},
      {"older GU than installed runs", {kGu, kJre, true, false, "4", ""}, std::nullopt, false, {gu, jre, guSame}},
      {"no GU installed", {std::nullopt, kJre, true, true, "5", "1"}, std::nullopt, true,
       {"[Extractor] No latest GU or JRE version exists, will check tail for online/offline info\n", jreNote}},
      {"no runtime installed", {kGu, std::nullopt, true, true, "5", "1"}, std::nullopt, true,
       {"[Extractor] No latest GU or JRE version exists, will check tail for online/offline info\n",
        "[Extractor] Note: No latest JRE version exists\n"}},
  };
  for (const Case& c : cases) {
    bool extract = false;
    // DecideToExtract gets the state and a callback that returns the looked-up application folder
    // name, and CaptureOutput returns everything printed while it runs.
    std::string log = CaptureOutput([&] { extract = DecideToExtract(c.state, [&] { return c.app; }); });
    EXPECT_EQ(extract, c.extract) << c.what;
    // Each expected line is searched for only after the end of the previous match. The lines must
    // therefore appear in the listed order, though other output may come between them.
    size_t at = 0;
    for (const std::string& line : c.lines) {
      size_t found = log.find(line, at);
      EXPECT_NE(found, std::string::npos) << c.what << ": missing or out of order: " << line;
      if (found != std::string::npos) at = found + line.size();
    }
  }
}

// The lookup is counted. With GU "9" above the installed 5, the GU alone decides. The second call
// runs without reaching the application check. Only the third, with an equal GU and the same flags
// as "offline without an app", consults the lookup, and only once.
TEST(DecisionTest, ApplicationIsLookedUpOnlyWhenNeeded) {
  int lookups = 0;
  auto lookup = [&] {
    ++lookups;
    return std::optional<std::string>("Vantorel-Demo-1-complete");
  };
  CaptureOutput([&] { DecideToExtract({kGu, kJre, true, true, "9", "1"}, lookup); });
  CaptureOutput([&] { DecideToExtract({kGu, kJre, true, false, "5", ""}, lookup); });
  EXPECT_EQ(lookups, 0);
  CaptureOutput([&] { DecideToExtract({kGu, kJre, true, true, "5", "1"}, lookup); });
  EXPECT_EQ(lookups, 1);
}

// A word matches an entry only when the whole entry equals it ignoring case. "/S" against
// "/Silent" fails. An empty word never matches, even an empty entry, and an empty list never
// matches.
TEST(WordsTest, MatchIgnoresCaseOfWholeWords) {
  struct Case {
    const char* word;
    std::vector<std::string> words;
    bool matches;
  };
  const Case cases[] = {
      {"/S", {"/s"}, true},
      {"/S", {"x", "/S"}, true},
      {"/S", {"/Silent"}, false},
      {"", {""}, false},
      {"-repair", {"-REPAIR", "VTPREPARE_FOR_LAUNCH_ONLY"}, true},
      {"/S", {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesWord(c.word, c.words), c.matches) << c.word;
}

}  // namespace
