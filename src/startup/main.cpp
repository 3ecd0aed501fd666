// The launcher's process entry.
#include "startup/entry.h"
#include "util/exit.h"

int main(int argc, char** argv) { ExitProcess(RunEntryPoint(argc, argv)); }
