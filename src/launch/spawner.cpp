// Starts outside programs by path with an argument vector, with or without waiting.
#include "launch/spawner.h"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

#include "util/log.h"

extern char** environ;

namespace {

// Starts the child with the launcher's own environment; the path is taken literally
// and the arguments go to it unchanged, without any shell. Descriptors are not
// touched here: everything the launcher opens is close-on-exec already.
int StartChild(const Spawner& spawner, pid_t* pid) {
  if (spawner.args.empty()) {
    LogLine("[Spawner] Error - ret:%d\n", EINVAL);
    return -1;
  }
  std::vector<char*> argv;
  argv.reserve(spawner.args.size() + 1);
  for (const std::string& arg : spawner.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int ret = posix_spawn(pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (ret != 0) {
    LogLine("[Spawner] Error - ret:%d\n", ret);
    return -1;
  }
  LogLine("[Spawner] Success - pid:%d\n", static_cast<int>(*pid));
  return 0;
}

}  // namespace

std::unique_ptr<Spawner> createSpawner() {
  LogLine("[Spawner] Creating spawner\n");
  return std::make_unique<Spawner>();
}

void setSpawnerExe(Spawner& spawner, const std::string& path) {
  LogLine("[Spawner] Setting spawner exe to %s\n", path.c_str());
  std::fflush(stdout);
  appendSpawnerArg(spawner, path);
}

void appendSpawnerArg(Spawner& spawner, const std::string& arg) {
  if (spawner.args.size() >= static_cast<size_t>(kSpawnerMaxArgs)) {
    LogLine("[Spawner] WARNING: couldn't append argument %s\n", arg.c_str());
    return;
  }
  spawner.args.push_back(arg);
  LogLine("[Spawner] Appended argument %s\n", arg.c_str());
}

int runSpawner(Spawner& spawner) {
  pid_t pid = 0;
  return StartChild(spawner, &pid);
}

int runSpawnerAndWait(Spawner& spawner) {
  pid_t pid = 0;
  if (StartChild(spawner, &pid) != 0) return -1;
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    LogLine("[Spawner] Could not wait for pid:%d [%d]\n", static_cast<int>(pid), errno);
    return -1;
  }
  LogLine("[Spawner] Spawn call done pid:%d status:%d.\n", static_cast<int>(pid), status);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  LogLine("[Spawner] runSpawnerAndWait returned %d\n", 0);
  return 0;
}

void freeSpawner(std::unique_ptr<Spawner> spawner) { spawner.reset(); }
