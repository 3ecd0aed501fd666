// NUL-terminated strings and decimal numbers taken from a StreamPipe.
#include "stream/pipe_strings.h"

#include <algorithm>
#include <vector>

#include "util/log.h"
#include "util/text.h"

namespace {

// ReadPipeNumber keeps at most 39 characters of a number, one byte being left for the NUL.
constexpr size_t kNumberBufferSize = 40;

// A full collector drops the string with a log line, so the digest never sees it; a null one keeps
// nothing.
void Collect(Collector* collector, std::string bytes) {
  if (collector == nullptr) return;
  if (collector->items.size() >= kCollectorCapacity) {
    LogLine("[Streamer] WARNING: header collector full, string dropped\n");
    return;
  }
  collector->items.push_back(std::move(bytes));
}

}  // namespace

std::optional<std::string> ReadPipeString(StreamPipe& pipe, size_t bufferSize,
                                          Collector* collector) {
  if (bufferSize == 0) return std::nullopt;
  // Clamped to fit the int32_t capacity passed to ReadPipeUntil; a bufferSize of 5 keeps at most 4
  // characters.
  const int32_t capacity = static_cast<int32_t>(std::min<size_t>(bufferSize, INT32_MAX));
  std::vector<uint8_t> buffer(capacity, 0);
  const int32_t taken = ReadPipeUntil(pipe, buffer.data(), capacity, 0);
  // A count of zero or less gives no string, never an empty one.
  if (taken <= 0) return std::nullopt;
  // An over-long string arrives cut to the buffer; keep room for its NUL.
  const size_t length = std::min<size_t>(static_cast<size_t>(taken) - 1, bufferSize - 1);
  std::string text(reinterpret_cast<const char*>(buffer.data()), length);
  if (collector != nullptr) {
    std::string bytes = text;
    bytes.push_back('\0');
    Collect(collector, std::move(bytes));
  }
  return text;
}

int64_t ReadPipeNumber(StreamPipe& pipe, Collector* collector) {
  const auto text = ReadPipeString(pipe, kNumberBufferSize, collector);
  if (!text) return -1;
  return ParseDecimal(*text);
}
