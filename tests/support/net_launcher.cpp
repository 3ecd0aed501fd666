// Runs built programs (the packager, wrappers) as processes for the online tests.
#include "support/net_launcher.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "support/net_servers.h"

extern char** environ;

namespace nettest {
namespace {

// posix_spawnp searches PATH, and the child's stdout and stderr go to /dev/null. The result is the
// exit code, or -1 if the spawn fails or the child ends by a signal.
int RunQuietly(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int status = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string TempFile(const char* pattern) {
  std::string name = pattern;
  int fd = mkstemp(name.data());
  // An empty name signals failure. The open in RunAs's child then fails and the child exits with
  // 126.
  if (fd < 0) return "";
  close(fd);
  return name;
}

}  // namespace

ThrowawayUser::ThrowawayUser() {
  // Only root can add users. Every early return leaves uid_ at 0, so ready() is false.
  if (geteuid() != 0) return;
  char folder[] = "/tmp/vt-net-home-XXXXXX";
  if (mkdtemp(folder) == nullptr) return;
  home_ = folder;
  // The pid is taken modulo 100000, so pid 123456 gives "vtnet23456".
  name_ = "vtnet" + std::to_string(getpid() % 100000);
  if (RunQuietly({"useradd", "-M", "-d", home_, "-s", "/usr/sbin/nologin", name_}) != 0) return;
  struct passwd* entry = getpwnam(name_.c_str());
  if (entry == nullptr) return;
  uid_ = entry->pw_uid;
  gid_ = entry->pw_gid;
  // If chown fails, uid_ is reset to 0 so the user is not ready. name_ stays set, so the
  // destructor still deletes the user.
  if (chown(home_.c_str(), uid_, gid_) != 0) uid_ = 0;
}

ThrowawayUser::~ThrowawayUser() {
  // name_ is set before useradd runs, so userdel may also run for a user that was never made. Its
  // result is ignored.
  if (!name_.empty()) RunQuietly({"userdel", name_});
  if (!home_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
}

ProgramRun RunAs(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& folder, const ThrowawayUser* user, int timeoutSeconds) {
  ProgramRun run;
  std::string outPath = TempFile("/tmp/vt-net-out-XXXXXX");
  std::string errPath = TempFile("/tmp/vt-net-err-XXXXXX");
  std::vector<std::string> argvCopy = argv;
  std::vector<char*> args;
  // execve needs non-const char pointers, so the words are copied into strings this function owns.
  for (std::string& word : argvCopy) args.push_back(word.data());
  args.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  std::vector<char*> envp;
  for (std::string& entry : envCopy) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t child = fork();
  if (child == 0) {
    int outFd = open(outPath.c_str(), O_WRONLY | O_TRUNC);
    int errFd = open(errPath.c_str(), O_WRONLY | O_TRUNC);
    int nullFd = open("/dev/null", O_RDONLY);
    // 126 marks a setup failure in the child and 127 a failed execve. execve does not search PATH,
    // so argv[0] must be a path.
    if (outFd < 0 || errFd < 0 || nullFd < 0 || chdir(folder.c_str()) != 0) _exit(126);
    dup2(nullFd, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    if (user != nullptr) {
      // Groups and gid are dropped while still root. After setuid the process could no longer
      // change them.
      if (setgroups(0, nullptr) != 0 || setgid(user->gid()) != 0 || setuid(user->uid()) != 0) _exit(126);
    }
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  if (child > 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    bool& timedOut = run.timedOut;
    // The child is polled every 20 ms. Past the deadline it gets SIGKILL and is reaped, so it
    // never lingers.
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        timedOut = true;
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        break;
      }
      poll(nullptr, 0, 20);  // the child is running: look again shortly
    }
    // Status stays -1 on time-out, on death by a signal, or if fork failed.
    run.status = !timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Both files are read only after the child has exited, then removed.
  run.out = ReadFile(outPath);
  run.err = ReadFile(errPath);
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  return run;
}

std::string PackToolPath() { return std::string(VT_BINARY_DIR) + "/vantorel-pack"; }
std::string LauncherBinaryPath() { return std::string(VT_BINARY_DIR) + "/vantorel"; }

}  // namespace nettest
