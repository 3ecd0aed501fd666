// The one way the process ends: flush what was logged, then leave at once.
#include "util/exit.h"

#include <unistd.h>

#include <atomic>

#include "util/log.h"

[[noreturn]] void ExitProcess(int status) {
  // A second thread that fails while the first is already leaving must not
  // overwrite the first status; it simply waits for the process to end.
  static std::atomic<bool> leaving{false};
  if (leaving.exchange(true)) {
    for (;;) pause();
  }
  FlushLogs();
  _exit(status);
}
