// Scratch folders and small file helpers for the utility and spawner tests.
#include "support/util_fixtures.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

// mkdtemp edits its argument in place, so the pattern is copied into a writable NUL-terminated
// buffer. It creates the folder with mode 0700. A missing or unwritable parent throws.
UtilTempFolder::UtilTempFolder(const std::string& parent) {
  std::string pattern = parent + "/vt-util-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + parent);
  path_ = buffer.data();
}

UtilTempFolder::~UtilTempFolder() {
  std::error_code ignored;
  // Tests may leave folders without rights; give them back before removing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ignored);
  // The error_code overloads never throw, which matters in a destructor. remove_all deletes a link
  // itself and not what it points to.
  std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened gives an empty string, because inserting a closed stream's buffer
// copies nothing.
std::string UtilReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Any existing file is truncated. A failed open or a failed write throws.
void UtilWriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

int UtilModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  // The mask 07777 keeps the permission bits plus the setuid, setgid and sticky bits, and drops
  // the file-type bits.
  return static_cast<int>(st.st_mode & 07777);
}

bool UtilIsFolder(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool UtilExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string UtilRunSelfWithEnv(const std::string& assignment) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the new program. dup2 gives the copy on fd 1 a cleared
  // close-on-exec flag, so the child's standard output still reaches the pipe.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char> env(assignment.begin(), assignment.end());
  env.push_back('\0');
  char* envp[] = {env.data(), nullptr};
  char name[] = "util-child";
  char* argv[] = {name, nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    // On Linux, /proc/self/exe names the running test binary. The 127 exit after a failed exec
    // makes the parent throw below.
    execve("/proc/self/exe", argv, envp);
    _exit(127);
  }
  // The parent must close its write end, or read would never see end of file and the loop would
  // block after the child exits.
  close(fds[1]);
  std::string output;
  char chunk[4096];
  ssize_t got;
  // The loop retries reads that a signal interrupts and ends on end of file or on any other error.
  while ((got = read(fds[0], chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) output.append(chunk, static_cast<size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Output is returned only when the child exited normally with status 0. A signal or a nonzero
  // exit throws.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("child run failed");
  return output;
}
