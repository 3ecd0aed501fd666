// Helpers shared by the fuzz drivers: scratch folders, pipes holding the input, the exit trap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "stream/pipe.h"

namespace fuzzsupport {

// What ExitProcess throws in the fuzz build.
struct ProcessEnd {
  int status;
};

// Marks the calling thread as the driver's; ExitProcess throws only there.
void MarkDriverThread();
bool OnDriverThread();

// Starts a new input: forgets the pipes and the thread-end status of the last one.
void BeginInput();
// The status a pipeline thread ended the "process" with during this input, or -1.
int ThreadEndStatus();

// A closed pipe that holds exactly the bytes.
PipeRef ClosedPipeWith(const uint8_t* data, size_t size);

// A fresh empty folder below the process's scratch root.
std::string FreshFolder();
// Removes the folder and everything in it (never follows links out of it).
void RemoveTree(const std::string& path);
// Writes the bytes to the file (created or truncated); false on failure.
bool WriteBytes(const std::string& path, const uint8_t* data, size_t size);
// True when the canary folder is still empty, i.e. nothing was written beside the
// target folder the driver handed out.
bool CanaryUntouched(const std::string& canary);

}  // namespace fuzzsupport
