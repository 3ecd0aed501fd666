// Test helpers for the start-up, launch and runtime tests: folders, files, pipes, fake java.
#include "support/startup_fixtures.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace startuptest {

// Gives the start-up tests small helpers for files, folders and processes. ScratchDir owns a
// folder made with mkdtemp and removes it recursively when destroyed. The file helpers write, read
// and list paths; reads and listings give empty results when the path is missing. PipeWith fills
// and closes a pipe for reading code, and WaitFor polls a predicate every 20 ms. FakeJavaScript
// and MakeFakeRuntime build a runtime whose java script records each call in a folder that
// RecordedFiles reads back.
ScratchDir::ScratchDir() {
  std::string pattern = "/tmp/vt-startup-XXXXXX";
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
  // mkdtemp creates the folder with mode 0700; 0755 lets a test user other than the owner enter
  // it.
  chmod(path_.c_str(), 0755);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& content, int mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  // The mode is set after the bytes are written, so a file meant to be 0444 is still filled first,
  // and an existing file's mode is replaced.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool Exists(const std::string& path) {
  struct stat info;
  // lstat does not follow links, so a dangling symbolic link still counts as existing.
  return lstat(path.c_str(), &info) == 0;
}

void MakeFolders(const std::string& path) { std::filesystem::create_directories(path); }

std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // readdir order is unspecified; sorting makes listings comparable between runs.
  std::sort(names.begin(), names.end());
  return names;
}

int ModeOf(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return -1;
  // Only the permission, setuid, setgid and sticky bits are kept, so mode 0100755 gives 0755.
  return static_cast<int>(info.st_mode & 07777);
}

std::string NulJoined(const std::vector<std::string>& strings) {
  std::string bytes;
  for (const std::string& s : strings) {
    bytes += s;
    bytes.push_back('\0');
  }
  return bytes;
}

PipeRef PipeWith(const std::string& bytes) {
  // Capacity is one more than the data size but at least kPipeFile, so 10 bytes give
  // max(kPipeFile, 11).
  int32_t capacity = std::max<int32_t>(kPipeFile, static_cast<int32_t>(bytes.size()) + 1);
  PipeRef pipe = CreatePipe(1, capacity);
  if (!bytes.empty()) {
    WritePipe(*pipe, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()));
  }
  ClosePipe(*pipe);
  return pipe;
}

bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!predicate()) {
    // At the deadline the predicate is asked once more, so a condition that turns true during the
    // last sleep still counts.
    if (std::chrono::steady_clock::now() >= end) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string FakeJavaScript(const std::string& recordFolder, int status) {
  // Files are named by the process id, so runs at the same time never collide; the
  // argument file appears last and whole (renamed into place).
  std::string script =
      "#!/bin/sh\n"
      "rec='" + recordFolder + "'\n"
      "for a in \"$@\"; do\n"
      "  case \"$a\" in */VTLaunchProperties-*) cp \"$a\" \"$rec/props-$$\";; esac\n"
      "done\n"
      "{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$rec/tmp-$$\"\n"
      "mv \"$rec/tmp-$$\" \"$rec/args-$$\"\n"
      "exit " + std::to_string(status) + "\n";
  return script;
}

// Contents of the record files whose names start with the prefix, by name.
std::vector<std::string> RecordedFiles(const std::string& recordFolder, const std::string& prefix) {
  std::vector<std::string> contents;
  for (const std::string& name : ListFolder(recordFolder)) {
    // rfind from position 0 matches only at the start, so prefix "args-" picks "args-123" and not
    // "props-args".
    if (name.rfind(prefix, 0) == 0) contents.push_back(ReadFile(recordFolder + "/" + name));
  }
  return contents;
}

void MakeFakeRuntime(const std::string& folder, const std::string& recordFolder, int status) {
  MakeFolders(folder + "/bin");
  MakeFolders(folder + "/lib");
  WriteFile(folder + "/bin/java", FakeJavaScript(recordFolder, status), 0755);
  // Only bin/java is made executable; lib/modules keeps the default 0644 mode.
  WriteFile(folder + "/lib/modules", "modules");
}

std::string CaptureOutput(const std::function<void()>& body) {
  // Flushing before and after keeps stdio-buffered text inside the captured span.
  fflush(stdout);
  testing::internal::CaptureStdout();
  body();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

}  // namespace startuptest
