// The logger: line prefixes, framing, the log file and whole lines under concurrency.
#include "util/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/util_fixtures.h"

namespace {

// In the child run by FirstLinesOfAFreshProcess, nothing has been logged yet when this
// runs; it writes its lines and ends before the tests start.
const bool kIsLogChild = [] {
  // Only the child started by FirstLinesOfAFreshProcess has this variable set; in the test binary
  // itself the lambda returns false and the tests run normally.
  if (std::getenv("VT_UTIL_LOG_CHILD") == nullptr) return false;
  LogLine("[Test] first\n");
  LogLine("[Test] piece one, ");
  LogLine("piece two\n");
  // The lambda runs during static initialization, so _exit ends the child before any test starts,
  // and it does not run static destructors or atexit handlers.
  _exit(0);
}();

// Each newline ends a line and is dropped, so "a\nb\n" gives {"a", "b"} with no empty last item,
// and a final piece with no newline still counts as a line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Matches the logger's line prefix: "+", the elapsed number, then one or more spaces, as in "+42
// ".
const std::string kPrefix = R"(\+[0-9]+ +)";

TEST(LogPrefix, PadsToEightAndWidensForLongerNumbers) {
  struct Case {
    uint64_t elapsed;
    const char* expected;
  };
  // The number is left-aligned in eight columns, followed by one space: "0" gets eight spaces
  // after it, and "12345678" gets one. Longer numbers, up to the twenty digits of the largest
  // uint64_t value, keep a single space and widen the prefix.
  const Case cases[] = {
      {0, "+0        "},
      {42, "+42       "},
      {12345678, "+12345678 "},
      {123456789, "+123456789 "},
      {18446744073709551615ULL, "+18446744073709551615 "},
  };
  for (const Case& c : cases) EXPECT_EQ(LogPrefix(c.elapsed), c.expected) << c.elapsed;
}

TEST(LogLine, FirstLinesOfAFreshProcess) {
  ASSERT_FALSE(kIsLogChild);
  // The binary runs itself with the child variable set and returns what the child printed. The
  // child's three calls make only two lines, because the two pieces share one newline.
  std::vector<std::string> lines = SplitLines(UtilRunSelfWithEnv("VT_UTIL_LOG_CHILD=1"));
  ASSERT_EQ(lines.size(), 2u);
  // The very first line of a process has elapsed time zero, so its prefix is exactly "+0" padded
  // to eight columns plus a space.
  EXPECT_EQ(lines[0], "+0        [Test] first");
  // A line logged in pieces carries a prefix in front of every piece.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(kPrefix + R"(\[Test\] piece one, )" + kPrefix + "piece two")))
      << lines[1];
}

TEST(LogLine, FramedAndStepLines) {
  // These are the frame lengths the logger draws: 43 stars around a highlighted message, and 48
  // pluses or dashes around a step start or end.
  const std::string stars(43, '*');
  const std::string pluses(48, '+');
  const std::string dashes(48, '-');
  struct Case {
    const char* name;
    std::function<void()> log;
    std::vector<std::string> bodies;
  };
  const Case cases[] = {
      {"highlighted", [] { LogHighlighted("No private JRE available! %d\n", 7); },
       {stars, "No private JRE available! 7", stars}},
      {"step start", [] { LogStepStart("Launching"); }, {pluses, "+++ Start: Launching", pluses}},
      {"step end", [] { LogStepEnd("Extracting tail"); }, {dashes, "--- End: Extracting tail", dashes}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture redirects standard output until GetCapturedStdout, so only what this one case
    // logs is compared.
    testing::internal::CaptureStdout();
    c.log();
    std::vector<std::string> lines = SplitLines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), c.bodies.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      std::smatch m;
      // Group 2 is the text after the prefix. The bodies compared here never begin with a space,
      // so the greedy " +" in the prefix cannot swallow part of a body.
      ASSERT_TRUE(std::regex_match(lines[i], m, std::regex("(" + kPrefix + ")(.*)"))) << lines[i];
      EXPECT_EQ(m[2].str(), c.bodies[i]);
    }
  }
}

TEST(LogLine, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  // The 200-character filler makes each line long, so a line split by another thread's output
  // would fail the whole-line match below.
  const std::string filler(200, 'x');
  testing::internal::CaptureStdout();
  // All threads start logging together, so their lines really compete.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &filler, &ready] {
      // A spin barrier: each thread counts itself in and yields until all four have arrived.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) LogLine("[Thread %d] line %d %s\n", t, i, filler.c_str());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<std::string> lines = SplitLines(testing::internal::GetCapturedStdout());
  // The exact count shows that no two lines were merged into one and none was split across
  // several.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // The thread number is matched as a single digit, which holds for kThreads of 4. The pattern has
  // to cover the whole line, so any foreign text inside it fails the match.
  const std::regex whole(kPrefix + R"(\[Thread ([0-9])\] line ([0-9]+) )" + filler);
  // Absent keys start at 0, so each thread's first line must be number 0, and each later line must
  // be exactly one higher than the last.
  std::map<int, int> nextLine;
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    int thread = std::stoi(m[1].str());
    // Each thread's lines also keep their order.
    EXPECT_EQ(std::stoi(m[2].str()), nextLine[thread]++);
  }
}

TEST(LogLine, EpochMillisFollowsTheSystemClock) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // A tolerance of 1000 ms allows for the time between the two clock reads.
  EXPECT_NEAR(static_cast<double>(EpochMillis()), static_cast<double>(now), 1000.0);
  int millis = MillisOfSecond();
  EXPECT_GE(millis, 0);
  EXPECT_LE(millis, 999);
}

TEST(LogFile, NameIsLocalTimeWithMilliseconds) {
  // Whether TZ was set is kept apart from its text, so an unset TZ is restored as unset rather
  // than as an empty value.
  std::string oldTz = std::getenv("TZ") ? std::getenv("TZ") : "";
  bool hadTz = std::getenv("TZ") != nullptr;
  // With TZ set to UTC, local time equals UTC, so the expected names do not depend on the
  // machine's zone. tzset makes the C library read the change.
  setenv("TZ", "UTC", 1);
  tzset();
  // The name takes seconds and milliseconds separately; the milliseconds are zero-padded to three
  // digits, so 7 becomes "007" and 999 stays "999".
  EXPECT_EQ(LogFileName(0, 42), "Wrapper-1970-01-01-00-00-00-042.log");
  EXPECT_EQ(LogFileName(1709647629, 7), "Wrapper-2024-03-05-14-07-09-007.log");
  EXPECT_EQ(LogFileName(1709647629, 999), "Wrapper-2024-03-05-14-07-09-999.log");
  if (hadTz) {
    setenv("TZ", oldTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // TZ is restored so that later tests in this process see the machine's own zone.
  tzset();
}

TEST(LogFile, OpenWriteCloseAndCloseAgain) {
  // With and without a trailing "/" on the master folder, the log path must come out with a single
  // "/" before "logs".
  for (std::string suffix : {"", "/"}) {
    SCOPED_TRACE("master folder given with '" + suffix + "' at its end");
    UtilTempFolder master;
    // The logs folder is made here because OpenLogFile does not create it, as the
    // unwritable-folder test shows.
    ASSERT_EQ(mkdir((master / "logs").c_str(), 0755), 0);

    testing::internal::CaptureStdout();
    OpenLogFile(master.path() + suffix);
    std::string path = CurrentLogFilePath();
    LogLine("[Test] into the file %d\n", 1);
    CloseLogFile();
    // Once closed, lines go to standard output only. The second CloseLogFile still prints its
    // closing line, but nothing more reaches the file.
    LogLine("[Test] after closing\n");
    CloseLogFile();
    std::string printed = testing::internal::GetCapturedStdout();

    ASSERT_TRUE(std::regex_match(path, std::regex(master.path() +
                                                  R"(/logs/Wrapper-[0-9]{4}(-[0-9]{2}){5}-[0-9]{3}\.log)")))
        << path;
    EXPECT_NE(printed.find("[Extractor] Logging to " + path + "\n"), std::string::npos);
    EXPECT_EQ(CurrentLogFilePath(), "");

    std::vector<std::string> fileLines = SplitLines(UtilReadFile(path));
    ASSERT_EQ(fileLines.size(), 2u) << UtilReadFile(path);
    EXPECT_TRUE(std::regex_match(fileLines[0], std::regex(kPrefix + R"(\[Test\] into the file 1)")));
    EXPECT_TRUE(std::regex_match(fileLines[1], std::regex(kPrefix + R"(\[Utils\] Closing logging file\.)")));

    // Standard output saw every line, including both closing lines.
    std::vector<std::string> outLines = SplitLines(printed);
    // The five lines are the "Logging to" announcement, the test line, the first closing line, the
    // line after closing, and the second closing line.
    ASSERT_EQ(outLines.size(), 5u) << printed;
    EXPECT_NE(outLines[3].find("[Test] after closing"), std::string::npos);
    EXPECT_NE(outLines[4].find("[Utils] Closing logging file."), std::string::npos);
  }
}

TEST(LogFile, UnwritableLogsFolderLeavesStandardOutputOnly) {
  struct Case {
    const char* name;
    std::function<void(const UtilTempFolder&)> arrange;
  };
  // The two cases are a logs folder that is absent and a plain file named "logs". In both, opening
  // must fail without creating anything.
  const Case cases[] = {
      {"logs folder missing", [](const UtilTempFolder&) {}},
      {"logs is a plain file", [](const UtilTempFolder& m) { UtilWriteFile(m / "logs", "not a folder"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UtilTempFolder master;
    c.arrange(master);
    testing::internal::CaptureStdout();
    OpenLogFile(master.path());
    LogLine("[Test] still printed\n");
    std::string printed = testing::internal::GetCapturedStdout();
    // The intended path is announced even though the file cannot be opened.
    EXPECT_NE(printed.find("[Extractor] Logging to " + master.path() + "/logs/Wrapper-"), std::string::npos);
    EXPECT_NE(printed.find("[Test] still printed\n"), std::string::npos);
    EXPECT_EQ(CurrentLogFilePath(), "");
    // For the plain-file case this also holds, because a file is not a folder; in neither case may
    // OpenLogFile create the logs folder.
    EXPECT_FALSE(UtilIsFolder(master / "logs"));
  }
}

}  // namespace
