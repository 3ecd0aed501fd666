// NUL-terminated strings and decimal numbers read from a StreamPipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stream/pipe.h"

// Header strings of the current archive entry, kept until they are fed to the digest.
constexpr size_t kCollectorCapacity = 10;
struct Collector {
  std::vector<std::string> items;  // each item: exactly the bytes taken, NUL included
};

// The next string of the stream (without its NUL), cut to bufferSize - 1 characters,
// or none when the pipe closes before a complete string arrives. With a collector,
// the bytes taken are appended to it (dropped with a log line past its capacity).
std::optional<std::string> ReadPipeString(StreamPipe& pipe, size_t bufferSize,
                                          Collector* collector = nullptr);
// A string of at most 40 bytes, converted by ParseDecimal; -1 when none.
int64_t ReadPipeNumber(StreamPipe& pipe, Collector* collector = nullptr);
