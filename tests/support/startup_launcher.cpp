// Offline install tests: a throwaway user, wrappers made with the packager, launcher runs.
#include "support/startup_launcher.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "pack/signer.h"
#include "pack/wrapper_writer.h"
#include "support/pack_fixtures.h"
#include "support/startup_fixtures.h"

namespace startuptest {
namespace {

// Runs a system tool quietly and gives its exit status.
int RunTool(const std::vector<std::string>& argv) {
  // Runs install tests as a throwaway system user. When the tests run as root, LauncherUser adds a
  // user with useradd and gives it a temporary home, and it deletes both when destroyed. StartAs
  // forks, sends output to a file, takes on that user's ids, enters the home and execs with a
  // small fixed environment plus any extras; WaitWithDeadline reaps the child or kills it after
  // the timeout. BuildWrapper lays out GU, runtime and application source folders and a trust
  // store, builds the launch file and writes the wrapper through the packager. RunWrapper and
  // RunWrappersTogether use these to run one launch or several overlapping launches.
  pid_t pid = fork();
  if (pid == 0) {
    // The tool's output goes to /dev/null, so useradd and userdel messages do not clutter the test
    // log.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Exit status 127 marks an exec failure, as a shell does for a command it cannot find.
    _exit(127);
  }
  int status = 0;
  // A failed fork or wait gives -1, and so does death by a signal.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A per-process counter keeps user names distinct, for example vtoff<pid>x0, then vtoff<pid>x1.
std::atomic<int> gUserCounter{0};

// Waits for the child until the deadline, then kills it. The exit status or -1.
int WaitWithDeadline(pid_t pid, int timeoutSeconds) {
  int status = 0;
  bool done = WaitFor(
      [&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(timeoutSeconds));
  if (!done) {
    // After a timeout the child is killed and reaped, and -1 is returned even if it exited at the
    // last moment.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t StartAs(const LauncherUser& user, const std::vector<std::string>& argv, const std::string& outputPath,
              const std::vector<std::string>& extraEnv = {}) {
  pid_t pid = fork();
  // The parent gets the child's pid, or -1 when fork fails; everything below runs only in the
  // child.
  if (pid != 0) return pid;
  int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Exit codes 126, 125 and 124 tell which child setup step failed: the output file, the identity
  // change or the home folder.
  if (out < 0) _exit(126);
  dup2(out, STDOUT_FILENO);
  dup2(out, STDERR_FILENO);
  // Supplementary groups are dropped and the group is set before the user id, because after setuid
  // the process may no longer change its groups.
  if (setgroups(0, nullptr) != 0 || setgid(user.gid()) != 0 || setuid(user.uid()) != 0) _exit(125);
  if (chdir(user.home().c_str()) != 0) _exit(124);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // The environment is built from scratch: HOME is a path that does not exist, PATH holds only
  // /usr/bin and /bin, and any extras are appended after these.
  std::vector<std::string> envText = {"HOME=/nonexistent-home", "PATH=/usr/bin:/bin", "LANG=C"};
  envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> env;
  for (std::string& entry : envText) env.push_back(entry.data());
  env.push_back(nullptr);
  // execve does not search PATH, so the wrapper must be given by its full path.
  execve(args[0], args.data(), env.data());
  _exit(127);
}

}  // namespace

LauncherUser::LauncherUser() {
  // Without root no user is made, and the object keeps an empty name and home.
  if (geteuid() != 0) return;
  char folder[] = "/tmp/vt-startup-home-XXXXXX";
  if (mkdtemp(folder) == nullptr) return;
  home_ = folder;
  // mkdtemp creates the home with mode 0700; 0755 keeps it open to others once it is handed to the
  // user.
  chmod(home_.c_str(), 0755);
  name_ = "vtoff" + std::to_string(getpid()) + "x" + std::to_string(gUserCounter++);
  // useradd can meet the password file's lock of a parallel test; try again then.
  bool added = WaitFor([&] { return RunTool({"useradd", "-M", "-d", home_, "-s", "/bin/sh", name_}) == 0; },
                       std::chrono::seconds(30));
  // If useradd keeps failing for 30 seconds, the name is cleared so the destructor does not try to
  // delete a user that was never made.
  if (!added) {
    name_.clear();
    return;
  }
  struct passwd* entry = getpwnam(name_.c_str());
  if (entry == nullptr) return;
  uid_ = entry->pw_uid;
  gid_ = entry->pw_gid;
  if (chown(home_.c_str(), uid_, gid_) != 0) uid_ = 0;
}

LauncherUser::~LauncherUser() {
  // Deletion counts as done once userdel succeeds, or once id no longer finds the user.
  if (!name_.empty()) {
    // A program the launcher started may still be ending; userdel refuses until then.
    WaitFor([&] { return RunTool({"userdel", "-r", name_}) == 0 || RunTool({"id", name_}) != 0; },
            std::chrono::seconds(30));
  }
  if (!home_.empty()) {
    std::error_code ignored;
    // userdel -r may already have removed the home, and remove_all with an error code tolerates a
    // folder that is gone.
    std::filesystem::remove_all(home_, ignored);
  }
}

std::string LauncherUser::MakeOwnedFolder(const std::string& name) const {
  std::string path = home_ + "/" + name;
  MakeFolders(path);
  // A failed chown is reported to the running test, but the path is still returned.
  if (chown(path.c_str(), uid_, gid_) != 0) ADD_FAILURE() << "chown " << path;
  return path;
}

LauncherRun RunWrapper(const LauncherUser& user, const std::string& wrapper, const std::vector<std::string>& words,
                       int timeoutSeconds, const std::vector<std::string>& extraEnv) {
  // The output file lives in a scratch folder that exists only for this call, so it is read back
  // before the folder is removed.
  ScratchDir scratch;
  std::string outputPath = scratch / "output";
  std::vector<std::string> argv{wrapper};
  argv.insert(argv.end(), words.begin(), words.end());
  LauncherRun run;
  pid_t pid = StartAs(user, argv, outputPath, extraEnv);
  // When fork fails, the run keeps its default status and empty output.
  if (pid < 0) return run;
  run.status = WaitWithDeadline(pid, timeoutSeconds);
  run.output = ReadFile(outputPath);
  return run;
}

std::vector<LauncherRun> RunWrappersTogether(const LauncherUser& user, const std::string& wrapper, int count,
                                             int timeoutSeconds) {
  ScratchDir scratch;
  std::vector<pid_t> pids;
  // Every child starts before any is waited for, so the launches overlap; each one writes to its
  // own numbered output file.
  for (int i = 0; i < count; ++i) pids.push_back(StartAs(user, {wrapper}, scratch / ("output-" + std::to_string(i))));
  std::vector<LauncherRun> runs(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (pids[static_cast<size_t>(i)] > 0) {
      runs[static_cast<size_t>(i)].status = WaitWithDeadline(pids[static_cast<size_t>(i)], timeoutSeconds);
    }
    // Output is read even for a child that never started, which gives empty text.
    runs[static_cast<size_t>(i)].output = ReadFile(scratch / ("output-" + std::to_string(i)));
  }
  return runs;
}

LaunchSpec TestLaunchSpec() {
  LaunchSpec layout;
  layout.version = 6;
  layout.mainClass = "com.example.gu.Main";
  layout.appBinary = "java";
  layout.maxHeapMb = 256;
  layout.classpath = {"gu.jar"};
  layout.extraArgs = {"--from-launch-file"};
  layout.compatibilityClass = "com.example.gu.Compat";
  layout.jvmOptions = {"-Dgu.option=1"};
  return layout;
}

std::string LauncherPath() { return VT_BINARY_DIR "/vantorel"; }

std::string BuildWrapper(const std::string& folder, const std::string& fileName, const WrapperOptions& options) {
  std::string gu = folder + "/src-gu-" + fileName;
  std::string jre = folder + "/src-jre-" + fileName;
  std::string app = folder + "/src-app-" + fileName;
  MakeFolders(gu);
  WriteFile(gu + "/gu.jar", "gu jar");
  WriteFile(gu + "/gu.txt", options.guMarker);
  for (const auto& [path, content] : options.guFiles) {
    // The parent folders of each extra GU file are made first, so the path "lib/x.jar" creates
    // src-gu-<name>/lib.
    MakeFolders((gu + "/" + path).substr(0, (gu + "/" + path).rfind('/')));
    WriteFile(gu + "/" + path, content);
  }
  WriteFile(folder + "/cacerts-" + fileName, "gu trust store");
  // A fake runtime is built only when no runtime folder is given and a runtime version is set;
  // otherwise the given folder is packed as is.
  if (options.runtimeFolder.empty() && !options.jreVersion.empty()) {
    MakeFakeRuntime(jre, options.recordFolder);
    if (!options.javaOverride.empty()) WriteFile(jre + "/bin/java", options.javaOverride, 0755);
    MakeFolders(jre + "/lib/security");
    WriteFile(jre + "/lib/security/cacerts", "runtime trust store");
  }
  MakeFolders(app);
  WriteFile(app + "/app.txt", options.appMarker);

  std::string launchFile;
  std::string error;
  // Failures are reported to the running test and return an empty path, so callers can check for
  // an empty result.
  if (!BuildLaunchFile(options.launch, &launchFile, &error)) {
    ADD_FAILURE() << "launch file: " << error;
    return "";
  }
  WrapperSpec layout;
  layout.launcherPath = LauncherPath();
  layout.outPath = folder + "/" + fileName;
  layout.fields[kAppName] = options.appName;
  layout.fields[kAppVersion] = options.appVersion;
  layout.fields[kJreVersion] = options.jreVersion;
  layout.fields[kGuVersion] = options.guVersion;
  layout.fields[kMinSplashMs] = options.minSplashMs;
  // An unsigned wrapper gets an empty key field here and a null signing key below.
  layout.fields[kSignaturePublicKey] = options.sign ? PublicKeyHex(packtest::TestKey()) : "";
  layout.fields[kCanOverrideSplash] = options.canOverrideSplash;
  layout.fields[kInstallType] = options.installType;
  layout.fields[kSilentParameter] = options.silentWord;
  layout.fields[kRequiredJavaVersion] = options.requiredJava;
  layout.fields[kUpdateUrl] = options.updateUrl;
  layout.fields[kSkipSystemJre] = options.skipSystemJre;
  layout.fields[kRepairParameter] = options.repairWord;
  layout.fields[kReinstallParameter] = options.reinstallWord;
  // Each source folder is packed only when its version is set; an empty version packs no folder.
  layout.guDir = options.guVersion.empty() ? "" : gu;
  layout.cacertsPath = folder + "/cacerts-" + fileName;
  layout.launchFile = launchFile;
  layout.jreDir = options.jreVersion.empty() ? "" : (options.runtimeFolder.empty() ? jre : options.runtimeFolder);
  layout.jreName = options.jreName;
  layout.appDir = options.appVersion.empty() ? "" : app;
  for (const auto& pair : options.params) layout.params.push_back(pair);
  layout.key = options.sign ? packtest::TestKey() : nullptr;
  layout.preset = 0;
  if (!WriteWrapper(layout, &error)) {
    ADD_FAILURE() << "wrapper: " << error;
    return "";
  }
  // The wrapper is made executable so StartAs can exec it directly.
  chmod(layout.outPath.c_str(), 0755);
  return layout.outPath;
}

std::string PropertyBytes(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string bytes;
  for (const auto& [key, value] : pairs) {
    // Pairs are joined as key NUL value, with a NUL between pairs and none at the end, and an
    // empty value is written as one 0x04 byte. For example, {a,"1"},{b,""} gives a NUL 1 NUL b NUL
    // 0x04.
    if (!bytes.empty()) bytes.push_back('\0');
    bytes += key;
    bytes.push_back('\0');
    bytes += value.empty() ? std::string(1, '\x04') : value;
  }
  return bytes;
}

}  // namespace startuptest
