// LZMA encoder for in-line archives: ".lzma" streams with the 13-byte header.
#pragma once

#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pack/byte_sink.h"

constexpr size_t kLzmaHeaderSize = 13;
constexpr uint8_t kLzmaPropertiesByte = 0x5D;      // lc 3, lp 0, pb 2
constexpr uint32_t kLzmaDictionarySize = 8u << 20;  // 8 MiB
constexpr uint32_t kLzmaDefaultPreset = 6;

// Called with the bytes consumed so far and the total (0 when unknown).
using ProgressFn = std::function<void(uint64_t done, uint64_t total)>;

// Streams bytes through liblzma into a sink. With a known size the header carries
// that size and the stream has no end marker (the decoder stops at the size); without
// one the header says "unknown size" and the stream ends with an end marker.
class LzmaEncoder {
 public:
  LzmaEncoder();
  ~LzmaEncoder();
  LzmaEncoder(const LzmaEncoder&) = delete;
  LzmaEncoder& operator=(const LzmaEncoder&) = delete;

  // Writes the header and readies the encoder. `preset` 0..9 sets the effort only;
  // the dictionary is always 8 MiB and the properties byte always 0x5D.
  bool Start(ByteSink sink, std::optional<uint64_t> knownSize,
             uint32_t preset = kLzmaDefaultPreset);
  bool Write(const uint8_t* bytes, size_t count);
  // Flushes the rest; fails when fewer or more bytes came than the known size.
  bool Finish();

  uint64_t BytesIn() const { return bytesIn_; }
  uint64_t BytesOut() const { return bytesOut_; }
  const std::string& Error() const { return error_; }

 private:
  bool Run(lzma_action action);
  bool Fail(std::string message);

  ByteSink sink_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  std::unique_ptr<uint8_t[]> out_;          // encoder output staging
  std::optional<uint64_t> knownSize_;
  uint64_t bytesIn_ = 0;                    // uncompressed bytes taken
  uint64_t bytesOut_ = 0;                   // compressed bytes sent, header included
  bool started_ = false;
  bool failed_ = false;
  std::string error_;
};

// Builds the 13-byte header: properties, dictionary size, uncompressed size (all 0xFF
// when unknown), little-endian.
std::array<uint8_t, kLzmaHeaderSize> LzmaHeader(std::optional<uint64_t> size);

// Compresses a whole file (its size goes into the header) into the sink.
bool CompressFileToLzma(const std::string& inputPath, const ByteSink& sink, uint32_t preset,
                        const ProgressFn& progress, std::string* error);
