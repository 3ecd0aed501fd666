// Launcher processes with captured output, optionally as a throwaway user.
#include "support/splash_launcher.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/splash_child.h"

extern char** environ;

namespace {

int RunQuietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int status = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string TempName(const char* pattern) {
  std::string name = pattern;
  int fd = mkstemp(name.data());
  if (fd < 0) return "";
  close(fd);
  return name;
}

}  // namespace

SplashThrowawayUser::SplashThrowawayUser() {
  if (geteuid() != 0) return;
  char folder[] = "/tmp/vt-splash-home-XXXXXX";
  if (mkdtemp(folder) == nullptr) return;
  home_ = folder;
  name_ = "vtsplash" + std::to_string(getpid() % 100000);
  if (RunQuietly({"useradd", "-M", "-d", home_, "-s", "/usr/sbin/nologin", name_}) != 0) return;
  struct passwd* entry = getpwnam(name_.c_str());
  if (entry == nullptr) return;
  uid_ = entry->pw_uid;
  gid_ = entry->pw_gid;
  if (chown(home_.c_str(), uid_, gid_) != 0) uid_ = 0;
}

SplashThrowawayUser::~SplashThrowawayUser() {
  if (!name_.empty()) RunQuietly({"userdel", name_});
  if (!home_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
}

std::string LauncherPath() { return std::string(VT_BINARY_DIR) + "/vantorel"; }

LauncherRun RunLauncher(const LauncherOptions& options) {
  LauncherRun run;
  std::string outPath = TempName("/tmp/vt-splash-out-XXXXXX");
  std::string errPath = TempName("/tmp/vt-splash-err-XXXXXX");
  std::string program = LauncherPath();
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<char*> args;
  for (std::string& word : argv) args.push_back(word.data());
  args.push_back(nullptr);
  std::vector<std::string> envCopy = options.env;
  std::vector<char*> env;
  for (std::string& entry : envCopy) env.push_back(entry.data());
  env.push_back(nullptr);
  if (options.user != nullptr) {
    // The child writes its output files after it has become the user.
    if (chown(outPath.c_str(), options.user->uid(), options.user->gid()) != 0 ||
        chown(errPath.c_str(), options.user->uid(), options.user->gid()) != 0) {
      return run;
    }
  }

  pid_t child = fork();
  if (child == 0) {
    int outFd = open(outPath.c_str(), O_WRONLY | O_TRUNC);
    int errFd = open(errPath.c_str(), O_WRONLY | O_TRUNC);
    int nullFd = open("/dev/null", O_RDONLY);
    if (outFd < 0 || errFd < 0 || nullFd < 0 || chdir(options.folder.c_str()) != 0) _exit(126);
    dup2(nullFd, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    if (options.user != nullptr) {
      if (setgroups(0, nullptr) != 0 || setgid(options.user->gid()) != 0 || setuid(options.user->uid()) != 0) _exit(126);
    }
    execve(program.c_str(), args.data(), env.data());
    _exit(127);
  }
  if (child < 0) return run;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      run.timedOut = true;
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.status = !run.timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadSplashFile(outPath);
  run.err = ReadSplashFile(errPath);
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  return run;
}
