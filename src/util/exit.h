// The one way the process ends: flush what was logged, then leave at once.
#pragma once

// Safe from any thread while others run: it flushes standard output, standard error
// and the log file under the logger's lock and ends the process with _exit, so no
// static destructor races with live pipeline or splash threads.
[[noreturn]] void ExitProcess(int status);
