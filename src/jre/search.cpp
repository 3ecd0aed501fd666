// Looking for a usable Java runtime installed on the system.
#include "jre/search.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "launch/spawner.h"
#include "startup/install_locations.h"
#include "util/exit.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"

// Handed to posix_spawn below so the child gets this process's environment.
extern char** environ;

namespace {

// Runs through a shell via popen; its trimmed output is the first candidate java path, and an
// empty result means no java was found on the search path.
constexpr const char kWhichJava[] = "sh -c \"which java\"";

// Strips only trailing newlines, carriage returns, spaces and tabs, so "/usr/bin/java\n" becomes
// "/usr/bin/java"; an empty or all-blank string ends up empty.
void TrimTrailingBlanks(std::string& text) {
  while (!text.empty()) {
    char last = text.back();
    if (last != '\n' && last != '\r' && last != ' ' && last != '\t') break;
    text.pop_back();
  }
}

// Appends what fits below the output limit; the rest is read and dropped.
void AppendLimited(std::string& text, const char* data, size_t count) {
  // The min keeps the subtraction from wrapping once text already holds the limit; with a limit of
  // 100 and 90 bytes held, a 20-byte chunk adds 10 bytes and later chunks add none.
  size_t room = kCommandOutputLimit - std::min(text.size(), kCommandOutputLimit);
  text.append(data, std::min(count, room));
}

// Joins with single spaces and no quoting, so the line is only for logs and cannot be run again.
std::string CommandLineForLog(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  return line;
}

// Runs the command and waits for it; true when it exited with status 0.
bool RunLogged(const std::vector<std::string>& argv) {
  LogLine("[JRESearch] Running %s\n", CommandLineForLog(argv).c_str());
  // argv must not be empty: argv[0] is the program and the rest become its arguments.
  std::unique_ptr<Spawner> spawner = createSpawner();
  setSpawnerExe(*spawner, argv[0]);
  for (size_t i = 1; i < argv.size(); ++i) appendSpawnerArg(*spawner, argv[i]);
  int status = runSpawnerAndWait(*spawner);
  freeSpawner(std::move(spawner));
  return status == 0;
}

// Used to resolve relative link targets: "/usr/bin/java" gives "/usr/bin", "/java" gives "/", and
// "java" gives ".".
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Copies the runtime as real files (links followed) and makes its programs executable.
bool CopyRuntime(const std::string& home, const std::string& target) {
  // Copying "home/." puts the runtime's contents straight into target rather than into a
  // subfolder; "--" stops a path that starts with '-' from being read as an option, and chmod runs
  // only after the copy succeeds.
  if (!RunLogged({"/bin/cp", "-rL", "--", JoinPath(home, "."), target})) return false;
  return RunLogged({"/bin/chmod", "-R", "755", "--", JoinPath(target, "bin")});
}

}  // namespace

// Returns nullopt only when popen fails; the command's exit status is ignored, so a failing
// command yields whatever it printed, often "".
std::optional<std::string> ReadCommandOutput(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "re");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char chunk[512];
  size_t count;
  while ((count = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) AppendLimited(output, chunk, count);
  pclose(pipe);
  TrimTrailingBlanks(output);
  return output;
}

std::optional<std::string> ReadProgramOutput(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  int fds[2];
  // O_CLOEXEC closes the pipe ends in the child on exec, while the dup2 copies on stdout and
  // stderr stay open, so the child's end of file comes only from the child exiting.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does no PATH search, so argv[0] must be a path to the program.
  int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end before reading, or read would never return 0 and the loop
  // below would block forever.
  close(fds[1]);
  if (error != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string output;
  char chunk[512];
  for (;;) {
    ssize_t count = read(fds[0], chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    AppendLimited(output, chunk, static_cast<size_t>(count));
  }
  close(fds[0]);
  int status = 0;
  // Reaps the child so it does not linger as a zombie; its exit status is not used, so the output
  // is returned even when the program failed.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  TrimTrailingBlanks(output);
  return output;
}

// Drops a leading "1." followed by a digit so parsing starts at the feature number: "1.8.0_292"
// becomes "8.0_292", while "17.0.2" and a bare "1" are left as they are.
int64_t FeatureNumber(std::string_view version) {
  // Up to 8, runtimes called themselves 1.N.
  if (version.size() > 2 && version[0] == '1' && version[1] == '.' && version[2] >= '0' && version[2] <= '9') {
    version.remove_prefix(2);
  }
  return ParseDecimal(version);
}

// Takes the text between the first two quotes, so java version "1.8.0_292" yields "1.8.0_292" and
// then "8"; with no closing quote the rest of the output is used, and with no quote at all the
// result is "0".
std::string FeatureVersionOfOutput(const std::string& output) {
  size_t quote = output.find('"');
  if (quote == std::string::npos) {
    LogLine("[JavaCheck] Version command result for JRE, first quote is null\n");
    return "0";
  }
  size_t end = output.find('"', quote + 1);
  std::string version = output.substr(quote + 1, end == std::string::npos ? std::string::npos : end - quote - 1);
  LogLine("[JavaCheck] Version command result for JRE, version is %s\n", version.c_str());
  std::string feature = std::to_string(FeatureNumber(version));
  LogLine("[JavaCheck] Version command result for JRE, feature version is %s\n", feature.c_str());
  return feature;
}

std::string JavaCheck(const std::string& javaPath) {
  std::vector<std::string> argv = {javaPath, "-version"};
  LogLine("[JavaCheck] Running %s\n", CommandLineForLog(argv).c_str());
  std::optional<std::string> output = ReadProgramOutput(argv);
  if (!output) {
    LogLine("[JavaCheck] Version command result for JRE is empty, problem running version check?\n");
    return "0";
  }
  LogLine("[JavaCheck] Version command result for JRE is %s\n", output->c_str());
  return FeatureVersionOfOutput(*output);
}

// Without a required version this always fails, even when java ran. Otherwise the feature numbers
// are compared: "8" against required "11" gives 8 >= 11, which is false.
bool CheckJavaVersion(const std::string& javaPath, const std::optional<std::string>& requiredVersion) {
  std::string version = JavaCheck(javaPath);
  if (!requiredVersion) {
    LogLine("[Extractor] Versions for JREs could not be detected (%d,%d)\n", 0, 1);
    return false;
  }
  LogLine("[Extractor] Checking JRE version requirements: %s vs required %s\n", version.c_str(),
          requiredVersion->c_str());
  return FeatureNumber(version) >= FeatureNumber(*requiredVersion);
}

// A path that is missing or is not a link is returned unchanged. Up to kMaxLinkHops links are
// followed; if the path is still a link after that, the search gives up.
std::optional<std::string> FollowLinks(std::string path) {
  for (int hops = 0;; ++hops) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    if (hops == kMaxLinkHops) {
      LogLine("[JRESearch] Gave up after following %d links from %s\n", kMaxLinkHops, path.c_str());
      return std::nullopt;
    }
    // One byte beyond the limit lets a longer target be detected: readlink then fills the whole
    // buffer and the length check rejects it.
    std::string target(kLinkTargetLimit + 1, '\0');
    ssize_t length = readlink(path.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<size_t>(length) > kLinkTargetLimit) {
      LogLine("[JRESearch] Unable to read link %s\n", path.c_str());
      return std::nullopt;
    }
    target.resize(static_cast<size_t>(length));
    LogLine("[JRESearch] Followed link %s -> %s\n", path.c_str(), target.c_str());
    // Relative targets are resolved against the link's own folder, so "/usr/bin/java" pointing to
    // "../jdk/bin/java" becomes "/usr/bin/../jdk/bin/java".
    path = target.front() == '/' ? target : JoinPath(FolderOf(path), target);
  }
}

// Cuts at the last "bin" found anywhere in the path: "/opt/jdk/bin/java" gives "/opt/jdk",
// "/bin/java" gives "", and a path with no "bin" is returned whole.
std::string RuntimeHomeOf(const std::string& javaPath) {
  std::string home = javaPath;
  LogLine("[JRESearch] Searching for 'bin' occurrence\n");
  size_t bin = home.rfind("bin");
  LogLine("[JRESearch] Done searching for 'bin'\n");
  if (bin != std::string::npos) {
    home.resize(bin);
    LogLine("[JRESearch] Trimmed possibleJavaExe is %s\n", home.c_str());
    if (!home.empty() && home.back() == '/') {
      home.pop_back();
      LogLine("[JRESearch] Removed final slash: possibleJavaExe is %s\n", home.c_str());
    }
  }
  LogLine("[JRESearch] Final possibleJavaExe is %s\n", home.c_str());
  return home;
}

// Every failure returns an empty result, except when no application folder is found, which ends
// the process. The steps run in order: find java, resolve links, find home, check java, unpack200
// and version, test compatibility, then copy into a new temporary folder.
JreSearchResult JRESearch(bool autoTest, const std::optional<std::string>& requiredVersion,
                          const LaunchContext& context) {
  JreSearchResult result;
  std::optional<std::string> candidate = ReadCommandOutput(kWhichJava);
  if (autoTest) {
    // The which command still runs, but its answer is replaced by the fixed test path.
    candidate = kAutoTestJava;
    LogLine("AutoTesting - will fake possible jave exe to '%s'\n", candidate->c_str());
  }
  if (!candidate) return result;
  LogLine("[JRESearch] 'which java' returned '%s'\n", candidate->c_str());
  if (candidate->empty()) return result;

  std::optional<std::string> resolved = FollowLinks(*candidate);
  if (!resolved) return result;
  std::string home = RuntimeHomeOf(*resolved);
  // An empty home would make the copy take the whole file system.
  if (home.empty() || home == "/") {
    LogLine("[JRESearch] JRE does not exist or does not have unpack200\n");
    return result;
  }
  std::string java = JoinPath(home, "bin", "java");
  std::string unpack200 = JoinPath(home, "bin", "unpack200");
  LogLine("[JRESearch] Looking at JRE %s\n", java.c_str());
  if (!FileExists(java) || !FileExists(unpack200) || !CheckJavaVersion(java, requiredVersion)) {
    LogLine("[JRESearch] JRE does not exist or does not have unpack200\n");
    return result;
  }
  LogLine("[JRESearch] JRE unpack200 exists %s\n", java.c_str());

  std::optional<std::string> guFolder = PickFolder(context.masterFolder, "Vantorel");
  if (!guFolder) {
    LogLine("[JRESearch] ****************************** No latest App version even after download!\n");
    ExitProcess(1);
  }
  // The test runs on a copy, so the caller's context keeps its own folder and runtime names.
  LaunchContext test = context;
  test.folderName = *guFolder;
  test.jreName = java;
  if (!TestJreCompatibility(test)) {
    LogLine("[JRESearch] JRE failed compatibility test\n");
    return result;
  }

  LogLine("[JRESearch] JRE is valid, copying...\n");
  std::optional<std::string> jreTemp = CreateTempFolder(context.masterFolder);
  if (!jreTemp) {
    LogLine("[JRESearch] Unable to create a temporary folder for the copy\n");
    return result;
  }
  // A partial copy would be installed as a working runtime; download one instead.
  if (!CopyRuntime(home, *jreTemp)) {
    LogLine("[JRESearch] Copying the JRE failed; it will not be used\n");
    DeleteFolder(*jreTemp);
    return result;
  }
  // Both fields are set only after a complete copy, so a filled jreTemp always holds a whole
  // runtime.
  result.jreTemp = *jreTemp;
  result.foundVersion = kSystemJreVersion;
  return result;
}
