// Fuzz driver: hex and Base64 decoding of texts from the wrapper and from archives.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "util/encoding.h"

namespace {

// One guard byte behind the destination: the decoder must never touch it.
void CheckHex(std::string_view text, size_t destinationSize) {
  std::vector<uint8_t> destination(destinationSize + 1, 0xA5);
  int count = HexToBytes(destination.data(), destinationSize, text);
  if (count < 0 || static_cast<size_t>(count) > destinationSize) __builtin_trap();
  if (destination[destinationSize] != 0xA5) __builtin_trap();
  if (static_cast<size_t>(count) < destinationSize && destination[count] != 0) __builtin_trap();
  if (static_cast<size_t>(count) > text.size() / 2 + 1) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The size the archive reader uses ((length / 2) + 2), exact and short fits, none.
  for (size_t destinationSize : {size / 2 + 2, size / 2 + 1, size / 2, size_t{1}, size_t{0}}) {
    CheckHex(text, destinationSize);
  }

  auto decoded = Base64Decode(text);
  if (decoded) {
    if (size % 4 != 0) __builtin_trap();
    if (decoded->size() > size / 4 * 3) __builtin_trap();
  } else if (size % 4 == 0) {
    __builtin_trap();  // a well-sized text always decodes (unknown characters count as 0)
  }
  return 0;
}
