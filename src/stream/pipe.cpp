// StreamPipe: the bounded ring that carries bytes from one stage thread to the next.
#include "stream/pipe.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace {

using Lock = std::unique_lock<std::mutex>;

int32_t FreeBytes(const StreamPipe& pipe) { return pipe.capacity - UsedBytes(pipe); }

// Copies `count` unread bytes starting `offset` bytes after readPos, in at most two
// pieces when they wrap past the end of the ring.
void CopyOut(const StreamPipe& pipe, int32_t offset, uint8_t* destination, int32_t count) {
  if (count <= 0) return;
  int32_t start = pipe.readPos + offset;
  if (start >= pipe.capacity) start -= pipe.capacity;
  const int32_t first = std::min(count, pipe.capacity - start);
  std::memcpy(destination, pipe.buffer.get() + start, first);
  if (count > first) std::memcpy(destination + first, pipe.buffer.get(), count - first);
}

// Removes the `count` oldest bytes (count <= UsedBytes). When they were all the unread
// bytes the ring is reset, so the next write starts at index 0.
void Discard(StreamPipe& pipe, int32_t count) {
  if (count >= UsedBytes(pipe)) {
    pipe.readPos = 0;
    pipe.writePos = -1;
    return;
  }
  pipe.readPos = (pipe.readPos + count) % pipe.capacity;
}

// Waits until the pipe holds more than `seen` unread bytes. False when it is closed
// before that.
bool WaitForMoreThan(StreamPipe& pipe, Lock& lock, int32_t seen) {
  while (UsedBytes(pipe) <= seen) {
    if (pipe.closed.load(std::memory_order_relaxed)) return false;
    pipe.dataAvailable.wait(lock);
  }
  return true;
}

// Index (0-based, from readPos) of the first delimiter among the unread bytes, or -1.
int32_t FindDelimiter(const StreamPipe& pipe, uint8_t delimiter) {
  const int32_t used = UsedBytes(pipe);
  int32_t offset = 0;
  while (offset < used) {
    int32_t start = pipe.readPos + offset;
    if (start >= pipe.capacity) start -= pipe.capacity;
    const int32_t run = std::min(used - offset, pipe.capacity - start);
    const void* hit = std::memchr(pipe.buffer.get() + start, delimiter, run);
    if (hit != nullptr) {
      return offset + static_cast<int32_t>(static_cast<const uint8_t*>(hit) -
                                           (pipe.buffer.get() + start));
    }
    offset += run;
  }
  return -1;
}

}  // namespace

int32_t UsedBytes(const StreamPipe& pipe) {
  if (pipe.writePos < 0) return 0;
  if (pipe.writePos == pipe.readPos) return pipe.capacity;
  if (pipe.writePos > pipe.readPos) return pipe.writePos - pipe.readPos;
  return pipe.writePos - pipe.readPos + pipe.capacity;
}

void ZeroedBytesRelease::operator()(uint8_t* bytes) const {
  if (bytes != nullptr) munmap(bytes, size);
}

ZeroedBytes AllocateZeroedBytes(size_t size) {
  const size_t mapped = std::max<size_t>(size, 1);
  void* bytes = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (bytes == MAP_FAILED) return ZeroedBytes(nullptr, ZeroedBytesRelease{0});
  return ZeroedBytes(static_cast<uint8_t*>(bytes), ZeroedBytesRelease{mapped});
}

PipeRef CreatePipe(int32_t label, int32_t capacity) {
  auto pipe = std::make_shared<StreamPipe>();
  pipe->capacity = std::max<int32_t>(capacity, 1);
  pipe->buffer = AllocateZeroedBytes(static_cast<size_t>(pipe->capacity));
  if (!pipe->buffer) throw std::bad_alloc();
  pipe->label = label;
  return pipe;
}

int32_t WritePipe(StreamPipe& pipe, const uint8_t* source, int32_t length) {
  if (length <= 0) return 0;
  {
    Lock lock(pipe.lock);
    // The closed flag matters only while room is lacking: a closed pipe with room still
    // takes the bytes.
    while (FreeBytes(pipe) < length) {
      if (pipe.closed.load(std::memory_order_relaxed)) return -1;
      pipe.spaceAvailable.wait(lock);
    }
    if (pipe.writePos < 0) pipe.writePos = pipe.readPos;
    const int32_t first = std::min(length, pipe.capacity - pipe.writePos);
    std::memcpy(pipe.buffer.get() + pipe.writePos, source, first);
    if (length > first) std::memcpy(pipe.buffer.get(), source + first, length - first);
    pipe.writePos = (pipe.writePos + length) % pipe.capacity;
  }
  pipe.dataAvailable.notify_one();
  return length;
}

int32_t ReadPipe(StreamPipe& pipe, uint8_t* destination, int32_t maxLength) {
  int32_t taken = -1;
  {
    Lock lock(pipe.lock);
    if (maxLength <= 0) {
      // Nothing asked for: report only whether the stream has ended.
      const bool ended = pipe.closed.load(std::memory_order_relaxed) && UsedBytes(pipe) == 0;
      return ended ? -1 : 0;
    }
    if (WaitForMoreThan(pipe, lock, 0)) {
      taken = std::min(maxLength, UsedBytes(pipe));
      CopyOut(pipe, 0, destination, taken);
      Discard(pipe, taken);
    }
  }
  pipe.spaceAvailable.notify_one();
  return taken;
}

// Bytes without a delimiter are moved out of the ring into the destination before the
// reader waits, so every byte is scanned once and an item of any length can pass (the
// writer never waits on room that only the end of the item would free). The spare part
// of an item longer than the destination is dropped; the count still covers it.
int32_t ReadPipeUntil(StreamPipe& pipe, uint8_t* destination, int32_t destinationCapacity,
                      uint8_t delimiter) {
  const int64_t room = std::max<int32_t>(destinationCapacity, 0);
  int64_t removed = 0;  // bytes of this item already taken out of the ring
  auto take = [&](int32_t count) {
    const int64_t copied = std::min(removed, room);
    CopyOut(pipe, 0, destination + copied, static_cast<int32_t>(std::min<int64_t>(count, room - copied)));
    Discard(pipe, count);
    removed += count;
  };
  Lock lock(pipe.lock);
  for (;;) {
    const int32_t used = UsedBytes(pipe);
    const int32_t found = used > 0 ? FindDelimiter(pipe, delimiter) : -1;
    if (found >= 0) {
      take(found + 1);
      lock.unlock();
      pipe.spaceAvailable.notify_one();
      return static_cast<int32_t>(std::min<int64_t>(removed, std::numeric_limits<int32_t>::max()));
    }
    // A closed pipe keeps what it holds: no complete item can come any more.
    if (pipe.closed.load(std::memory_order_relaxed)) return -1;
    if (used > 0) {
      take(used);
      pipe.spaceAvailable.notify_one();
    }
    while (UsedBytes(pipe) == 0 && !pipe.closed.load(std::memory_order_relaxed)) {
      pipe.dataAvailable.wait(lock);
    }
  }
}

void ClosePipe(StreamPipe& pipe) {
  {
    Lock lock(pipe.lock);
    if (pipe.closed.load(std::memory_order_relaxed)) return;
    pipe.closed.store(true, std::memory_order_release);
  }
  pipe.dataAvailable.notify_all();
  pipe.spaceAvailable.notify_all();
}
