// StreamPipe: a bounded byte ring between one writer thread and one reader thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

// Zero-filled byte buffers for the large fixed buffers of the pipeline (pipe rings,
// work buffers). They are mapped from the system directly, so a page counts towards
// the process's memory only once it is written, and a released buffer goes back to
// the system at once instead of staying in the allocator's free lists.
struct ZeroedBytesRelease {
  size_t size = 0;
  void operator()(uint8_t* bytes) const;
};
using ZeroedBytes = std::unique_ptr<uint8_t[], ZeroedBytesRelease>;
// Null only when the system has no memory left.
ZeroedBytes AllocateZeroedBytes(size_t size);

// Capacities the pipeline uses.
constexpr int32_t kPipeSmall = 102400;
constexpr int32_t kPipeFile = 204800;
constexpr int32_t kPipeLarge = 1048576;

struct StreamPipe {
  ZeroedBytes buffer;                     // ring storage of `capacity` bytes
  int32_t label = 0;                      // tells the pipes of a composition apart
  int32_t capacity = 0;                   // ring size, fixed at creation
  int32_t readPos = 0;                    // index of the oldest unread byte
  int32_t writePos = -1;                  // index of the next written byte; -1 when empty
  std::atomic<bool> closed{false};        // end of stream declared; readable without the lock
  std::mutex lock;                        // guards every field above
  std::condition_variable spaceAvailable; // writers wait here for room
  std::condition_variable dataAvailable;  // readers wait here for bytes
};

// Pipes are shared by the threads of a composition; the last user releases them.
using PipeRef = std::shared_ptr<StreamPipe>;

PipeRef CreatePipe(int32_t label, int32_t capacity);
// All or nothing: `length` when stored, -1 when closed while waiting for room, 0 for
// a length of 0 or less.
int32_t WritePipe(StreamPipe& pipe, const uint8_t* source, int32_t length);
// 1..maxLength bytes copied, or -1 when the pipe is closed and empty.
int32_t ReadPipe(StreamPipe& pipe, uint8_t* destination, int32_t maxLength);
// Takes the next item up to and including the delimiter. Returns the number of bytes
// the item had in the pipe (delimiter included); at most destinationCapacity of them
// are copied, and an over-long item is still removed whole. -1 when the pipe is
// closed and no complete item can come.
int32_t ReadPipeUntil(StreamPipe& pipe, uint8_t* destination, int32_t destinationCapacity,
                      uint8_t delimiter);
void ClosePipe(StreamPipe& pipe);
// Unread bytes; the caller holds the lock.
int32_t UsedBytes(const StreamPipe& pipe);
