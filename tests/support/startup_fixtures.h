// Test helpers for the start-up, launch and runtime tests: folders, files, pipes, fake java.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "stream/pipe.h"

namespace startuptest {

// A temporary folder removed with its content when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content, int mode = 0644);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
void MakeFolders(const std::string& path);  // like mkdir -p
// Names in the folder, sorted, without "." and "..".
std::vector<std::string> ListFolder(const std::string& path);
int ModeOf(const std::string& path);

// The strings, each followed by a NUL, as one byte run.
std::string NulJoined(const std::vector<std::string>& strings);

// A closed pipe holding the bytes (fed from a thread when they exceed its capacity).
PipeRef PipeWith(const std::string& bytes);

// Waits until the predicate holds or the deadline passes; the predicate's last result.
bool WaitFor(const std::function<bool()>& predicate,
             std::chrono::milliseconds deadline = std::chrono::seconds(30));

// A java program (sh script) for a runtime folder. Each run writes its own path and its
// arguments, one per line, to <record>/args-<pid>, copies a launch properties file among them to
// <record>/props-<pid>, and exits with `status`. Every run is recorded, "-Xshare:dump"
// included.
std::string FakeJavaScript(const std::string& recordFolder, int status = 0);
// Contents of the record files whose names start with the prefix ("args-", "props-").
std::vector<std::string> RecordedFiles(const std::string& recordFolder, const std::string& prefix);
// A runtime folder with bin/java (the script above) and lib/modules.
void MakeFakeRuntime(const std::string& folder, const std::string& recordFolder, int status = 0);

// Standard output captured while `body` runs (the log goes there).
std::string CaptureOutput(const std::function<void()>& body);

}  // namespace startuptest
