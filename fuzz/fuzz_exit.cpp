// Process end for the fuzz drivers: a controlled refusal becomes an exception the driver catches.
#include "util/exit.h"

#include "fuzz_support.h"
#include "util/log.h"

// The product ends the process on input it refuses (an unwritable entry, a missing
// marker). For the fuzzer that is an accepted outcome, not a finding, so the driver
// catches it and goes on with the next input. Only the driver's own thread may get
// here; a refusal on another thread is not expected by any driver and aborts, which
// libFuzzer reports as a crash.
[[noreturn]] void ExitProcess(int status) {
  FlushLogs();
  if (!fuzzsupport::OnDriverThread()) __builtin_trap();
  throw fuzzsupport::ProcessEnd{status};
}
