// The launcher's entry point: environment lines, developer switches, then the Extractor.
#include "startup/entry.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "startup/extractor.h"
#include "startup/switches.h"

int RunEntryPoint(int argc, char** argv) {
  // Prints the effective user ID and the two variables, with unset ones shown as "(null)".
  std::string runner = RunnerLines(static_cast<int>(geteuid()), std::getenv("DISPLAY"), std::getenv("XAUTHORITY"));
  std::fputs(runner.c_str(), stdout);

  std::vector<std::string> words;
  // Copies the arguments, stopping at argc or at the first null pointer.
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) words.emplace_back(argv[i]);
  EntryPlan plan = PlanEntry(words);

  switch (plan.action) {
    // Test switches that need a second word run and return status 0.
    case EntryAction::kExtractTest:
      RunExtractTest();
      return 0;
    case EntryAction::kDownloadTest2:
      RunDownloadTest2(plan.url);
      return 0;
    case EntryAction::kDownloadTest:
      RunDownloadTest(plan.url);
      return 0;
    case EntryAction::kArchProbe:
      RunArchProbe();
    case EntryAction::kSplashDemo:
      RunSplashDemo();
    case EntryAction::kExtract:
      break;
  }
  std::fputs("Extracting wrapper tail...\n", stdout);
  std::fflush(stdout);
  // Passes the program name, every later word and whether the last word is the prepare-only
  // marker; per its header, the Extractor does not return.
  Extractor(plan.programName, plan.passWords, plan.prepareOnly);
}
