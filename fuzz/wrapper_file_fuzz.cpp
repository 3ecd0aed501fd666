// Fuzz driver: a whole wrapper file, found by its markers and read as the Extractor does.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "startup/wrapper_tail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::MarkDriverThread();
  static const std::string path = fuzzsupport::FreshFolder() + "/wrapper";
  if (!fuzzsupport::WriteBytes(path, data, size)) return 0;

  // A missing marker ends the run through ExitProcess: an accepted outcome here.
  try {
    PropertyBlock block;
    DynamicState state;
    ReadDynamicProperties(path, block, state);
  } catch (const fuzzsupport::ProcessEnd& end) {
    if (end.status != 1) __builtin_trap();
  }
  try {
    PipeRef tail = OpenTailStream(path);
    WrapperTail fields = ReadStaticFields(*tail);
    ClosePipe(*tail);
    if (fields.fieldsRead > 14) __builtin_trap();
  } catch (const fuzzsupport::ProcessEnd& end) {
    if (end.status != 1) __builtin_trap();
  }
  return 0;
}
