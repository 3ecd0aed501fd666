// Pipeline stages that read a file, save to a file and decode LZMA, each on its own thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "stream/pipe.h"

// Shared by an UnLZMAer and the UnArchiver that reads its output.
struct UnpackRequest {
  PipeRef input;            // compressed bytes
  PipeRef decoded;          // decoded archive stream
  std::string targetFolder; // where the UnArchiver writes
};

struct SaveRequest {
  FILE* file = nullptr;     // open output file; the stage closes it
  PipeRef input;            // bytes to save
  int32_t result = 1;       // 0 once the stage finished
};

// 0 on success (also for an input that ends early), 1 on a decoder error. Always
// closes the output pipe.
int DecodeLzmaPipe(StreamPipe& input, StreamPipe& output);

// Thread bodies.
void UnLZMAerStage(std::shared_ptr<UnpackRequest> request);
void FileSaverStage(std::shared_ptr<SaveRequest> request);

// Starts a FileReader thread that streams the open file (from its current position)
// through a new 204800-byte pipe, and returns the pipe at once. The thread ends at the
// end of the file or when the reader closes the pipe; it closes the file.
PipeRef StartFileReader(FILE* file);
