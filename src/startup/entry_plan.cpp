// Decides what the entry point does with its command line; no side effects.
#include <cstdio>

#include "startup/entry.h"

namespace {

struct SwitchRule {
  const char* word;
  EntryAction action;
};

// Stage one: test switches that need a second word, compared in this order.
constexpr SwitchRule kStageOne[] = {
    {"--brisquel-extracttest", EntryAction::kExtractTest},
    {"--brisquel-downloadtest2", EntryAction::kDownloadTest2},
    {"--brisquel-downloadtest", EntryAction::kDownloadTest},
};

// Stage two: switches recognised with one word after the program name.
constexpr SwitchRule kStageTwo[] = {
    {"--test-macos-arch", EntryAction::kArchProbe},
    {"-TESTSPLASH", EntryAction::kSplashDemo},
};

std::string NullAsText(const char* value) { return value != nullptr ? value : "(null)"; }

}  // namespace

EntryPlan PlanEntry(const std::vector<std::string>& argv) {
  EntryPlan plan;
  if (argv.size() > 2) {
    for (const SwitchRule& rule : kStageOne) {
      if (argv[1] != rule.word) continue;
      plan.action = rule.action;
      if (rule.action != EntryAction::kExtractTest) plan.url = argv[2];
      return plan;
    }
  }
  if (argv.size() > 1) {
    for (const SwitchRule& rule : kStageTwo) {
      if (argv[1] != rule.word) continue;
      plan.action = rule.action;
      return plan;
    }
  }
  plan.action = EntryAction::kExtract;
  if (!argv.empty()) {
    plan.programName = argv[0];
    plan.passWords.assign(argv.begin() + 1, argv.end());
  }
  plan.prepareOnly = !plan.passWords.empty() && plan.passWords.back() == kPrepareOnlyWord;
  return plan;
}

std::string RunnerLines(int euid, const char* display, const char* xauthority) {
  std::string lines = "[Runner] Detected EUID " + std::to_string(euid) + "\n";
  lines += "[Runner] Detected DISPLAY " + NullAsText(display) + "\n";
  lines += "[Runner] Detected XAUTHORITY " + NullAsText(xauthority) + "\n";
  return lines;
}
