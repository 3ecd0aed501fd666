// The Extractor: reads the wrapper, installs what is newer, launches. Never returns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

[[noreturn]] void Extractor(const std::string& programName, const std::vector<std::string>& passWords,
                            bool prepareOnly);

// What the run-or-extract decision looks at.
struct InstallState {
  std::optional<std::string> latestGu;   // newest installed GU folder name
  std::optional<std::string> latestJre;  // newest intact runtime folder name of the JRE name
  bool guEmbedded = false;               // the tail carries a GU
  bool offline = false;                  // the tail carries the application
  std::string guVersion;                 // the tail's "GU Version"
  std::string appVersion;                // the tail's "App Version"
};
// True to extract, false to run what is installed. Logs the decision lines; calls
// findApp (PickFolder of the application) only when the decision needs it.
bool DecideToExtract(const InstallState& state, const std::function<std::optional<std::string>()>& findApp);

// The silent, repair or reinstall word matched against the pass-through words,
// ignoring letter case; an empty word never matches.
bool MatchesWord(const std::string& word, const std::vector<std::string>& passWords);
