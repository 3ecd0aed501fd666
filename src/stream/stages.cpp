// The FileReader, FileSaver and UnLZMAer stages of the streaming pipeline.
#include "stream/stages.h"

#include <lzma.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "util/log.h"

namespace {

constexpr int32_t kLzmaBufferSize = 51200;
constexpr int32_t kFileReaderBlock = 51200;
constexpr int32_t kFileStreamLabel = 3;
// FileSaver reads in blocks this large so downloads are not written 1000 bytes at a time.
constexpr int32_t kFileSaverBlock = 65536;

const char* LzmaInitErrorText(lzma_ret code) {
  switch (code) {
    case LZMA_MEM_ERROR: return "Memory allocation failed";
    case LZMA_OPTIONS_ERROR: return "Unsupported decompressor flags";
    default: return "Unknown error, possibly a bug";
  }
}

// The decoder's dictionary (8 MiB for the packager's streams) is mapped from the system
// and unmapped when the decoder ends. Through malloc it could stay in the free lists of
// the thread's arena after the stage ends, and the next decoder, on another thread and
// arena, would take a second one: the memory of a run would grow with each archive.
constexpr size_t kMappedAllocationFloor = 262144;
constexpr size_t kAllocationHeader = 16;  // keeps the malloc alignment

void* LzmaAlloc(void*, size_t count, size_t size) {
  if (size != 0 && count > (SIZE_MAX - kAllocationHeader) / size) return nullptr;
  const size_t total = count * size + kAllocationHeader;
  uint8_t* block = nullptr;
  if (total >= kMappedAllocationFloor) {
    void* mapped = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    block = static_cast<uint8_t*>(mapped);
  } else {
    block = static_cast<uint8_t*>(std::malloc(total));
    if (block == nullptr) return nullptr;
  }
  std::memcpy(block, &total, sizeof total);
  return block + kAllocationHeader;
}

void LzmaFree(void*, void* pointer) {
  if (pointer == nullptr) return;
  uint8_t* block = static_cast<uint8_t*>(pointer) - kAllocationHeader;
  size_t total = 0;
  std::memcpy(&total, block, sizeof total);
  if (total >= kMappedAllocationFloor) {
    munmap(block, total);
  } else {
    std::free(block);
  }
}

const lzma_allocator kLzmaAllocator = {&LzmaAlloc, &LzmaFree, nullptr};

struct LzmaStreamEnd {
  void operator()(lzma_stream* stream) const { lzma_end(stream); }
};

// Decodes one block of input into the output pipe. 0 to go on, 1 on a decoder error,
// 2 at the end of the compressed stream, 3 when the reader closed the output (nobody
// wants the rest).
int DecodeBlock(lzma_stream& stream, const uint8_t* input, size_t count, StreamPipe& output,
                std::vector<uint8_t>& outBuffer) {
  stream.next_in = input;
  stream.avail_in = count;
  do {
    stream.next_out = outBuffer.data();
    stream.avail_out = outBuffer.size();
    const lzma_ret ret = lzma_code(&stream, LZMA_RUN);
    if (ret != LZMA_OK && ret != LZMA_STREAM_END) {
      std::fprintf(stderr, "lzma_code failed: %d", static_cast<int>(ret));
      return 1;
    }
    const int32_t produced = static_cast<int32_t>(outBuffer.size() - stream.avail_out);
    if (WritePipe(output, outBuffer.data(), produced) < 0) return 3;
    if (ret == LZMA_STREAM_END) return 2;
    // A full output buffer means the decoder may hold more output for the same input.
  } while (stream.avail_in > 0 || stream.avail_out == 0);
  return 0;
}

struct ReadRequest {
  FILE* file = nullptr;  // open input file; the stage closes it
  PipeRef output;        // where the file's bytes go
};

void FileReaderStage(std::shared_ptr<ReadRequest> request) {
  LogLine("[Streamer] [FileReader] Starting...\n");
  std::vector<uint8_t> block(kFileReaderBlock, 0);
  StreamPipe& pipe = *request->output;
  if (request->file == nullptr) {
    ClosePipe(pipe);
    LogLine("[Streamer] [FileReader] Done.\n");
    return;
  }
  while (!pipe.closed.load(std::memory_order_acquire)) {
    const size_t count = std::fread(block.data(), 1, block.size(), request->file);
    if (count == 0) break;
    std::fflush(stdout);
    // A closed pipe makes this fail; the loop test then ends the stage.
    WritePipe(pipe, block.data(), static_cast<int32_t>(count));
    if (std::feof(request->file)) break;
  }
  std::fclose(request->file);
  request->file = nullptr;
  ClosePipe(pipe);
  LogLine("[Streamer] [FileReader] Done.\n");
}

}  // namespace

int DecodeLzmaPipe(StreamPipe& input, StreamPipe& output) {
  lzma_stream stream = LZMA_STREAM_INIT;
  stream.allocator = &kLzmaAllocator;
  const lzma_ret init = lzma_auto_decoder(&stream, UINT64_MAX, 0);
  if (init != LZMA_OK) {
    std::fprintf(stderr, "Error initializing the decoder: %s (error code %u)\n",
                 LzmaInitErrorText(init), static_cast<unsigned>(init));
    ClosePipe(output);
    return 1;
  }
  std::unique_ptr<lzma_stream, LzmaStreamEnd> owner(&stream);
  std::vector<uint8_t> inBuffer(kLzmaBufferSize, 0);
  std::vector<uint8_t> outBuffer(kLzmaBufferSize, 0);
  for (;;) {
    const int32_t count = ReadPipe(input, inBuffer.data(), kLzmaBufferSize);
    if (count <= 0) break;  // the input ended, possibly before the compressed stream did
    const int step = DecodeBlock(stream, inBuffer.data(), count, output, outBuffer);
    if (step == 1) {
      ClosePipe(output);
      return 1;
    }
    if (step >= 2) break;  // whatever follows the compressed stream stays unread
  }
  ClosePipe(output);
  return 0;
}

void UnLZMAerStage(std::shared_ptr<UnpackRequest> request) {
  LogLine("[Streamer] [UnLZMAer] Starting...\n");
  const int result = DecodeLzmaPipe(*request->input, *request->decoded);
  LogLine("[Streamer] [UnLZMAer] Done (%d).\n", result);
}

// A write that fails or comes up short, or a failed close, loses data: the result then
// stays 1 so the caller does not take a partial file for a complete one.
void FileSaverStage(std::shared_ptr<SaveRequest> request) {
  LogLine("[Streamer] [FileSaver] Starting...\n");
  std::vector<uint8_t> block(kFileSaverBlock, 0);
  bool written = request->file != nullptr;
  for (;;) {
    const int32_t count = ReadPipe(*request->input, block.data(), kFileSaverBlock);
    if (count <= 0) break;
    if (written && std::fwrite(block.data(), 1, count, request->file) != static_cast<size_t>(count)) {
      LogLine("[Streamer] [FileSaver] ERROR: write failed (%s)\n", std::strerror(errno));
      written = false;
    }
  }
  if (request->file != nullptr && std::fclose(request->file) != 0 && written) {
    LogLine("[Streamer] [FileSaver] ERROR: close failed (%s)\n", std::strerror(errno));
    written = false;
  }
  request->file = nullptr;
  request->result = written ? 0 : 1;
  LogLine("[Streamer] [FileSaver] Done.\n");
}

PipeRef StartFileReader(FILE* file) {
  auto request = std::make_shared<ReadRequest>();
  request->file = file;
  request->output = CreatePipe(kFileStreamLabel, kPipeFile);
  PipeRef pipe = request->output;
  std::thread(FileReaderStage, std::move(request)).detach();
  return pipe;
}
