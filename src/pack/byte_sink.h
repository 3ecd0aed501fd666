// Byte sinks: where the packager's writers send what they produce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// Takes `count` bytes; false when they could not all be stored.
using ByteSink = std::function<bool(const uint8_t* bytes, size_t count)>;

// Writes to an open file; the caller keeps the file.
ByteSink FileSink(FILE* file);
// Appends to a string (for small archives in tests and for in-memory checks).
ByteSink StringSink(std::string* out);
