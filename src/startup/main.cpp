// The launcher's process entry.
#include "startup/entry.h"

int main(int argc, char** argv) { return RunEntryPoint(argc, argv); }
