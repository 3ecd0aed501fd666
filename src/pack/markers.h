// The byte sequences that delimit the wrapper tail and the Params block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t kTailMarkerLength = 128;
constexpr size_t kParamsMarkerLength = 64;

// The packager holds the markers whole; only the launcher must never contain them.
const std::array<uint8_t, kTailMarkerLength>& TailMarkerBytes();
const std::array<uint8_t, kParamsMarkerLength>& ParamsMarkerBytes();
// The Params marker reversed; it ends the file.
std::array<uint8_t, kParamsMarkerLength> ClosingMarkerBytes();

template <size_t N>
std::string MarkerText(const std::array<uint8_t, N>& marker) {
  return std::string(reinterpret_cast<const char*>(marker.data()), N);
}

// Finds a byte sequence in a stream fed piece by piece (first occurrence), without
// holding more than the sequence itself.
class MarkerScanner {
 public:
  explicit MarkerScanner(std::string pattern);
  // Feeds bytes; returns true once the pattern has been seen completely.
  bool Feed(const uint8_t* bytes, size_t count);
  bool Found() const { return found_; }
  // Offset of the byte just past the first occurrence (valid when Found()).
  uint64_t EndOffset() const { return endOffset_; }

 private:
  std::string pattern_;
  std::vector<size_t> failure_;  // prefix function of the pattern
  size_t matched_ = 0;
  uint64_t consumed_ = 0;
  bool found_ = false;
  uint64_t endOffset_ = 0;
};
