// Process entry: environment lines, switch dispatch, prepare-only flag.
#pragma once

#include <string>
#include <vector>

constexpr const char kPrepareOnlyWord[] = "VTPREPARE_FOR_LAUNCH_ONLY";

// What the entry point does with its command line.
enum class EntryAction {
  kExtractTest,    // "--brisquel-extracttest" with a further word
  kDownloadTest2,  // "--brisquel-downloadtest2" URL
  kDownloadTest,   // "--brisquel-downloadtest" URL
  kArchProbe,      // "--test-macos-arch"
  kSplashDemo,     // "-TESTSPLASH"
  kExtract,        // the normal run: hand over to the Extractor
};

struct EntryPlan {
  EntryAction action = EntryAction::kExtract;
  std::string url;                     // the download tests' second word
  std::string programName;             // the first word, unchanged
  std::vector<std::string> passWords;  // every word after the program name
  bool prepareOnly = false;            // the last word after the program name is kPrepareOnlyWord
};

// The decision alone, from the command line as the process received it.
EntryPlan PlanEntry(const std::vector<std::string>& argv);

// The three "[Runner]" lines; an unset variable (nullptr) shows as "(null)".
std::string RunnerLines(int euid, const char* display, const char* xauthority);

// The whole entry point; returns the status of a stage-one test switch, otherwise
// hands over to the Extractor and never returns.
int RunEntryPoint(int argc, char** argv);
