// Hex and Base64 decoding of texts carried in the wrapper and in archives.
#include "util/encoding.h"

#include <array>
#include <cstdio>
#include <new>

#include "util/log.h"

namespace {

// Either case is accepted; -1 for any other character ends HexToBytes at the start of a group.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each alphabet character to its 6-bit value; everything else, "=" included, is 0.
constexpr std::array<uint8_t, 256> MakeBase64Table() {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<uint8_t>(i);
  return table;
}

constexpr std::array<uint8_t, 256> kBase64Table = MakeBase64Table();

}  // namespace

int HexToBytes(uint8_t* destination, size_t size, std::string_view text) {
  size_t count = 0;
  // Characters go in groups of two: "4g5" gives the groups "4g" and "5", which store bytes 4 and
  // 5, and the g is skipped.
  for (size_t at = 0; at < text.size(); at += 2) {
    int high = HexDigitValue(text[at]);
    if (high < 0) break;
    // A group whose second character is no digit is a one-digit number.
    int value = high;
    if (at + 1 < text.size()) {
      int low = HexDigitValue(text[at + 1]);
      if (low >= 0) value = high * 16 + low;
    }
    // The byte and the closing NUL must both fit.
    if (count + 1 >= size) {
      std::printf("[Utils] ERROR - HexToBytes is writing too far! %d %d\n", static_cast<int>(count),
                  static_cast<int>(size));
      std::fflush(stdout);
      break;
    }
    destination[count++] = static_cast<uint8_t>(value);
  }
  // With size 0 nothing is written, not even the NUL.
  if (count < size) destination[count] = 0;
  return static_cast<int>(count);
}

std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  size_t length = text.size();
  if (length % 4 != 0) {
    LogLine("[Extractor] Base64 deconding failed as input_length is not aligned\n");
    return std::nullopt;
  }
  // Three bytes per four characters, one less per trailing '=': 8 characters ending in "==" give 6
  // - 2 = 4. A non-zero length is at least 4 here, so text[length - 2] is in range.
  size_t outputSize = length / 4 * 3;
  if (length > 0 && text[length - 1] == '=') --outputSize;
  if (length > 0 && text[length - 2] == '=') --outputSize;

  std::vector<uint8_t> output;
  try {
    output.resize(outputSize);
  } catch (const std::bad_alloc&) {
    LogLine("[Extractor] Base64 deconding failed as malloc failed to init %d\n", static_cast<int>(outputSize));
    return std::nullopt;
  }

  size_t written = 0;
  for (size_t at = 0; at < length; at += 4) {
    uint32_t triple = 0;
    // Four 6-bit values fill the low 24 bits, which the loop below takes out as three bytes,
    // highest first.
    for (size_t k = 0; k < 4; ++k) triple = (triple << 6) | kBase64Table[static_cast<unsigned char>(text[at + k])];
    // Stopping at outputSize keeps the zero bits that '=' adds from being stored.
    for (int shift = 16; shift >= 0 && written < outputSize; shift -= 8) {
      output[written++] = static_cast<uint8_t>(triple >> shift);
    }
  }
  return output;
}
