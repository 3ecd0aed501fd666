// The process-wide path of the unpack200 tool.
#include "archive/unpack_tool.h"

#include <mutex>

namespace {

// Written by the main thread (runtime preparation) before extractions that read it.
std::mutex up200Lock;
std::string up200Path;

}  // namespace

void SetUp200Path(const std::string& path) {
  std::lock_guard<std::mutex> guard(up200Lock);
  up200Path = path;
}

std::string GetUp200Path() {
  std::lock_guard<std::mutex> guard(up200Lock);
  return up200Path;
}
