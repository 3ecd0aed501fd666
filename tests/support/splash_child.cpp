// Forked test children with captured output for the splash tests.
#include "support/splash_child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Runs a test body in a forked child whose standard output and error go to fresh temporary files,
// and hands the body's returned string back through a pipe. The parent drains the pipe until every
// write end is closed, reaps the child, then reads and deletes both files. Both temporary files
// are made before the fork, so parent and child use the same paths.
std::string MakeTempFile() {
  char name[] = "/tmp/vt-splash-child-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return "";
  close(fd);
  return name;
}

}  // namespace

std::string ReadSplashFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

SplashChildRun RunSplashChild(const std::function<std::string()>& body) {
  SplashChildRun run;
  std::string outPath = MakeTempFile();
  std::string errPath = MakeTempFile();
  int reportPipe[2];
  // Any setup failure returns the default run: exit status -1 and every text empty.
  if (outPath.empty() || errPath.empty() || pipe2(reportPipe, O_CLOEXEC) != 0) return run;
  // Flushing before the fork keeps buffered parent output from being written a second time by the
  // child.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t child = fork();
  if (child == 0) {
    close(reportPipe[0]);
    int outFd = open(outPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    int errFd = open(errPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    dup2(outFd, 1);
    dup2(errFd, 2);
    std::string report = body();
    std::fflush(stdout);
    std::fflush(stderr);
    const char* data = report.data();
    size_t left = report.size();
    while (left > 0) {
      ssize_t written = write(reportPipe[1], data, left);
      if (written <= 0) break;
      data += written;
      left -= static_cast<size_t>(written);
    }
    // _exit skips atexit handlers and static destructors copied from the test process, so the
    // child does not tear down the parent's state.
    _exit(0);
  }
  // The parent must close its own write end, or read would never see end of file and the loop
  // would block after the child exits.
  close(reportPipe[1]);
  if (child > 0) {
    char block[4096];
    ssize_t got;
    while ((got = read(reportPipe[0], block, sizeof block)) > 0) run.report.append(block, static_cast<size_t>(got));
    int status = 0;
    waitpid(child, &status, 0);
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(reportPipe[0]);
  run.out = ReadSplashFile(outPath);
  run.err = ReadSplashFile(errPath);
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  return run;
}
