// Byte sinks over files and strings.
#include "pack/byte_sink.h"

ByteSink FileSink(FILE* file) {
  return [file](const uint8_t* bytes, size_t count) {
    // A zero-length write succeeds without calling fwrite; otherwise every byte must be accepted,
    // so a short write reports failure.
    return count == 0 || fwrite(bytes, 1, count, file) == count;
  };
}

ByteSink StringSink(std::string* out) {
  return [out](const uint8_t* bytes, size_t count) {
    out->append(reinterpret_cast<const char*>(bytes), count);
    return true;
  };
}
