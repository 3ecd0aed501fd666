// Runs a piece of test code in a forked child with its own output files, so every
// case starts from fresh process-wide state.
#pragma once

#include <functional>
#include <string>

struct SplashChildRun {
  int exitStatus = -1;   // exit status, or -1 when the child did not exit normally
  std::string out;       // everything the child wrote to standard output
  std::string err;       // everything the child wrote to standard error
  std::string report;    // what the body returned, empty when it ended the process itself
};

// The body runs in the child; its result is handed back as `report` and the child
// exits with status 0. A body that ends the process itself leaves `report` empty.
SplashChildRun RunSplashChild(const std::function<std::string()>& body);

// Reads a whole file; empty when it cannot be read.
std::string ReadSplashFile(const std::string& path);
