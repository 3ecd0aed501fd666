// The process spawner: argument vectors as given, exit statuses, start failures, limits.
#include "launch/spawner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/util_fixtures.h"

namespace {

// Writes each argument the shell got as "[arg]" on its own line into the file named
// by the environment variable SPAWN_OUT.
constexpr const char kListArgs[] = R"(for a in "$@"; do printf '[%s]\n' "$a"; done > "$SPAWN_OUT")";

// Splits text at each '\n' and keeps only finished lines, so "a\n\nb" gives {"a", ""}, the
// trailing "b" is dropped and "" gives an empty list.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Each pass cuts from start up to the newline just found, then moves start one past that
  // newline.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

bool Contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Builds the command "/bin/sh -c script sh". The trailing "sh" becomes $0 inside the script, so
// arguments appended later arrive as $1, $2 and onward, and "$@" holds only them.
std::unique_ptr<Spawner> ShellSpawner(const std::string& script) {
  auto spawner = createSpawner();
  setSpawnerExe(*spawner, "/bin/sh");
  appendSpawnerArg(*spawner, "-c");
  appendSpawnerArg(*spawner, script);
  appendSpawnerArg(*spawner, "sh");
  return spawner;
}

// setSpawnerExe also appends the executable as the first entry and logs that append, so two calls
// produce four log lines and a two-entry list.
TEST(Spawner, BuildsItsListAndLogsEachStep) {
  testing::internal::CaptureStdout();
  auto spawner = createSpawner();
  setSpawnerExe(*spawner, "/bin/true");
  appendSpawnerArg(*spawner, "two words");
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(spawner->args, (std::vector<std::string>{"/bin/true", "two words"}));
  std::vector<std::string> lines = Lines(printed);
  ASSERT_EQ(lines.size(), 4u) << printed;
  const char* bodies[] = {"[Spawner] Creating spawner", "[Spawner] Setting spawner exe to /bin/true",
                          "[Spawner] Appended argument /bin/true", "[Spawner] Appended argument two words"};
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    // Every log line is a "+" and digits, then one or more spaces, then the message. Only the
    // message is captured and compared.
    ASSERT_TRUE(std::regex_match(lines[i], m, std::regex(R"(\+[0-9]+ +(.*))"))) << lines[i];
    EXPECT_EQ(m[1].str(), bodies[i]);
  }
  // freeSpawner takes the spawner by move, so the pointer is not used after this.
  freeSpawner(std::move(spawner));
}

TEST(Spawner, WaitGivesTheExitStatusOrZeroForASignal) {
  struct Case {
    const char* name;
    const char* script;
    int expected;
    // For a normal exit the code sits shifted left by eight bits, so exit 72 is reported as 18432.
    // A kill is reported as the bare signal number.
    int rawStatus;  // as waitpid reports it
  };
  const Case cases[] = {
      {"exit 0", "exit 0", 0, 0},
      {"compatible runtime", "exit 72", 72, 72 << 8},
      {"highest status", "exit 255", 255, 255 << 8},
      {"killed by a signal", "kill -KILL $$", 0, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    auto spawner = ShellSpawner(c.script);
    int result = runSpawnerAndWait(*spawner);
    freeSpawner(std::move(spawner));
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.expected);
    std::smatch m;
    // The pid comes from the success line, so the completion line can be matched against that
    // exact pid and raw status.
    ASSERT_TRUE(std::regex_search(printed, m, std::regex(R"(\[Spawner\] Success - pid:([0-9]+)\n)"))) << printed;
    std::string done = "[Spawner] Spawn call done pid:" + m[1].str() + " status:" + std::to_string(c.rawStatus) + ".\n";
    EXPECT_TRUE(Contains(printed, done)) << printed;
    // The "returned 0" line is expected only in the signal case. A plain "exit 0" must not print
    // it, even though it also returns 0.
    bool signalled = c.rawStatus == SIGKILL;
    EXPECT_EQ(Contains(printed, "[Spawner] runSpawnerAndWait returned 0\n"), signalled) << printed;
  }
}

TEST(Spawner, StartFailuresGiveMinusOneAndTheErrorNumber) {
  UtilTempFolder dir;
  UtilWriteFile(dir / "not-executable", "#!/bin/sh\nexit 0\n");
  // Mode 0644 removes every execute bit, so starting the script fails with EACCES even though the
  // file exists.
  ASSERT_EQ(chmod((dir / "not-executable").c_str(), 0644), 0);
  struct Case {
    const char* name;
    std::string exe;
    int error;
  };
  const Case cases[] = {
      {"no such file", dir / "missing", ENOENT},
      {"no execute right", dir / "not-executable", EACCES},
      // The path is taken literally: "true" is on PATH but not in the working folder.
      {"no search along PATH", "true", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both entry points are checked for each case. Each must return -1, log the error number and
    // never log a success line.
    for (bool wait : {false, true}) {
      testing::internal::CaptureStdout();
      auto spawner = createSpawner();
      setSpawnerExe(*spawner, c.exe);
      int result = wait ? runSpawnerAndWait(*spawner) : runSpawner(*spawner);
      std::string printed = testing::internal::GetCapturedStdout();
      EXPECT_EQ(result, -1) << (wait ? "runSpawnerAndWait" : "runSpawner");
      EXPECT_TRUE(Contains(printed, "[Spawner] Error - ret:" + std::to_string(c.error) + "\n")) << printed;
      EXPECT_FALSE(Contains(printed, "Success")) << printed;
    }
  }
}

// The arguments hold quotes, a variable, a glob, a backslash, an empty string, an option
// look-alike, shell separators and padding. Each must come back inside brackets exactly as given.
TEST(Spawner, ArgumentsAndEnvironmentReachTheChildUnchanged) {
  UtilTempFolder dir;
  std::string out = dir / "args";
  // The last argument, 1, overwrites any earlier value. The spawned shell sees the value only
  // because it inherits this process's environment.
  ASSERT_EQ(setenv("SPAWN_OUT", out.c_str(), 1), 0);
  const std::vector<std::string> args = {
      "two words", "\"double\"", "'single'", "$HOME", "*", "back\\slash", "", "-c", "a;b|c", "  padded  ",
  };
  testing::internal::CaptureStdout();
  auto spawner = ShellSpawner(kListArgs);
  for (const std::string& arg : args) appendSpawnerArg(*spawner, arg);
  int result = runSpawnerAndWait(*spawner);
  testing::internal::GetCapturedStdout();
  // The variable is removed before the assertion, so an early return cannot leave it set for later
  // tests.
  unsetenv("SPAWN_OUT");
  ASSERT_EQ(result, 0);
  std::vector<std::string> expected;
  for (const std::string& arg : args) expected.push_back("[" + arg + "]");
  EXPECT_EQ(Lines(UtilReadFile(out)), expected);
}

// The script writes $# to a file named after its own path ($0). "0" shows that the child's
// argument vector held only the executable.
TEST(Spawner, OnlyTheExecutableGivesAOneEntryVector) {
  UtilTempFolder dir;
  std::string script = dir / "count.sh";
  UtilWriteFile(script, "#!/bin/sh\necho \"$#\" > \"$0.out\"\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  testing::internal::CaptureStdout();
  auto spawner = createSpawner();
  setSpawnerExe(*spawner, script);
  int result = runSpawnerAndWait(*spawner);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(result, 0);
  EXPECT_EQ(UtilReadFile(script + ".out"), "0\n");
}

// ShellSpawner adds four entries and 496 more are appended, so arg496 is the 500th. The assertions
// hold only if kSpawnerMaxArgs is 499. The script then lists 495 arguments, because "sh" is $0.
TEST(Spawner, The500thEntryIsDroppedWithAWarning) {
  UtilTempFolder dir;
  std::string out = dir / "args";
  ASSERT_EQ(setenv("SPAWN_OUT", out.c_str(), 1), 0);
  testing::internal::CaptureStdout();
  auto spawner = ShellSpawner(kListArgs);  // four entries so far
  for (int i = 1; i <= 496; ++i) appendSpawnerArg(*spawner, "arg" + std::to_string(i));
  int result = runSpawnerAndWait(*spawner);
  std::string printed = testing::internal::GetCapturedStdout();
  unsetenv("SPAWN_OUT");
  ASSERT_EQ(result, 0);
  EXPECT_EQ(spawner->args.size(), static_cast<size_t>(kSpawnerMaxArgs));
  EXPECT_TRUE(Contains(printed, "[Spawner] WARNING: couldn't append argument arg496\n"));
  EXPECT_FALSE(Contains(printed, "[Spawner] Appended argument arg496\n"));
  EXPECT_TRUE(Contains(printed, "[Spawner] Appended argument arg495\n"));
  std::vector<std::string> got = Lines(UtilReadFile(out));
  // The 499 entries minus /bin/sh, -c, the script and "sh" leave 495 positional arguments, arg1
  // through arg495.
  ASSERT_EQ(got.size(), 495u);
  EXPECT_EQ(got.front(), "[arg1]");
  EXPECT_EQ(got.back(), "[arg495]");
}

TEST(Spawner, RunWithoutWaitingStartsTheChildAndReturns) {
  UtilTempFolder dir;
  std::string out = dir / "started";
  ASSERT_EQ(setenv("SPAWN_OUT", out.c_str(), 1), 0);
  testing::internal::CaptureStdout();
  // The child waits for a go file, so the parent must have returned before it ends.
  auto spawner = ShellSpawner(R"(while [ ! -e "$SPAWN_OUT.go" ]; do sleep 0.01; done; printf ok > "$SPAWN_OUT")");
  int result = runSpawner(*spawner);
  std::string printed = testing::internal::GetCapturedStdout();
  unsetenv("SPAWN_OUT");
  ASSERT_EQ(result, 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(printed, m, std::regex(R"(\[Spawner\] Success - pid:([0-9]+)\n)"))) << printed;
  // runSpawner returns right after the start, so the completion line that the waiting path logs
  // must be absent.
  EXPECT_FALSE(Contains(printed, "Spawn call done"));
  UtilWriteFile(out + ".go", "");
  int status = 0;
  pid_t pid = static_cast<pid_t>(std::stoi(m[1].str()));
  // waitpid must return the pid, which shows the child was still unreaped after runSpawner. The
  // test reaps it itself.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(UtilReadFile(out), "ok");
}

}  // namespace
