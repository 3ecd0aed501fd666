// Process entry: environment lines, switch dispatch, prepare-only flag.
#pragma once

constexpr const char kPrepareOnlyWord[] = "VTPREPARE_FOR_LAUNCH_ONLY";

// The whole entry point; returns the status of a stage-one test switch, otherwise
// hands over to the Extractor and never returns.
int RunEntryPoint(int argc, char** argv);
