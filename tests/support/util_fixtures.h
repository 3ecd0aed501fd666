// Scratch folders and small file helpers for the utility and spawner tests.
#pragma once

#include <sys/types.h>

#include <string>

// A fresh folder below /tmp (or the given parent), removed with everything in it when
// the object goes away. Links inside are removed, never followed.
class UtilTempFolder {
 public:
  explicit UtilTempFolder(const std::string& parent = "/tmp");
  ~UtilTempFolder();
  UtilTempFolder(const UtilTempFolder&) = delete;
  UtilTempFolder& operator=(const UtilTempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string UtilReadFile(const std::string& path);
void UtilWriteFile(const std::string& path, const std::string& bytes);
// The permission bits of the path itself (links not followed); -1 when it is missing.
int UtilModeOf(const std::string& path);
bool UtilIsFolder(const std::string& path);
bool UtilExists(const std::string& path);

// Runs this test program again as a child whose environment holds only the given
// assignment ("NAME=value") and returns what it wrote to standard output. Used to see
// process-wide state (the logger's first line) in a fresh process.
std::string UtilRunSelfWithEnv(const std::string& assignment);
