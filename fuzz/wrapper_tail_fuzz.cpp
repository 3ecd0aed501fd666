// Fuzz driver: the static fields and the Params block read from a pipe, as after each marker.
#include <cstdint>

#include "fuzz_support.h"
#include "startup/wrapper_tail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::MarkDriverThread();
  // The same bytes are read both ways: as what follows the tail marker (14 fields and
  // then whatever comes), and as the Params data area.
  PipeRef tail = fuzzsupport::ClosedPipeWith(data, size);
  WrapperTail fields = ReadStaticFields(*tail);
  if (fields.fieldsRead < 0 || fields.fieldsRead > 14) __builtin_trap();
  for (const WrapperTailField& field : WrapperTailFields()) {
    if ((fields.*field.member).size() >= field.buffer) __builtin_trap();
  }

  PipeRef params = fuzzsupport::ClosedPipeWith(data, size);
  PropertyBlock block;
  DynamicState state;
  try {
    ReadDynamicPropertiesFrom(*params, block, state);
  } catch (const fuzzsupport::ProcessEnd&) {
  }
  if (PropertyBlockLength(block) >= block.bytes.size()) __builtin_trap();
  for (const auto& [name, value] : state.pairs) {
    if (name.size() >= kParamNameBuffer || value.size() >= kParamValueBuffer) __builtin_trap();
  }
  return 0;
}
