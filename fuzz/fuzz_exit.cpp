// Process end for the fuzz drivers: a controlled refusal becomes an outcome the driver sees.
#include "util/exit.h"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "fuzz_support.h"
#include "stream/pipe.h"

// Every pipe made during an input, so that a refusal on a pipeline thread can close
// them all, as the end of the real process would have stopped every thread.
namespace {
std::mutex gPipesLock;
std::vector<std::weak_ptr<StreamPipe>> gPipes;
std::atomic<int> gThreadEndStatus{-1};
}  // namespace

// The linker routes CreatePipe calls here (--wrap); the names are the C++ symbol's.
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
extern "C" PipeRef __real__Z10CreatePipeii(int32_t label, int32_t capacity);
extern "C" PipeRef __wrap__Z10CreatePipeii(int32_t label, int32_t capacity) {
  PipeRef pipe = __real__Z10CreatePipeii(label, capacity);
  std::lock_guard<std::mutex> lock(gPipesLock);
  gPipes.push_back(pipe);
  return pipe;
}

namespace fuzzsupport {

void BeginInput() {
  std::lock_guard<std::mutex> lock(gPipesLock);
  gPipes.clear();
  gThreadEndStatus = -1;
}

int ThreadEndStatus() { return gThreadEndStatus.load(); }

}  // namespace fuzzsupport

// The product ends the process on input it refuses (an unwritable entry, a rejected
// signature). For the fuzzer that is an accepted outcome, not a finding. On the
// driver's thread it becomes an exception the driver catches; on a pipeline thread
// every pipe of the input is closed (so the partner stages and the feeding thread run
// out instead of waiting for ever), the status is noted for the driver and the thread
// ends by unwinding.
[[noreturn]] void ExitProcess(int status) {
  if (fuzzsupport::OnDriverThread()) throw fuzzsupport::ProcessEnd{status};
  int expected = -1;
  gThreadEndStatus.compare_exchange_strong(expected, status);
  std::vector<PipeRef> pipes;
  {
    std::lock_guard<std::mutex> lock(gPipesLock);
    for (const auto& weak : gPipes) {
      if (PipeRef pipe = weak.lock()) pipes.push_back(pipe);
    }
  }
  for (const PipeRef& pipe : pipes) ClosePipe(*pipe);
  pipes.clear();
  pthread_exit(nullptr);
}
