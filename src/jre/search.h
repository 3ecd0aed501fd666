// Looking for a usable Java runtime installed on the system.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "launch/launch.h"

// Runs the fixed command through popen; none when it cannot be started.
std::optional<std::string> ReadCommandOutput(const std::string& command);
// Runs `java -version` without a shell; the feature number as text, "0" when unknown.
std::string JavaCheck(const std::string& javaPath);
bool CheckJavaVersion(const std::string& javaPath, const std::optional<std::string>& requiredVersion);

struct JreSearchResult {
  std::string foundVersion;  // "00000000000" when a runtime was accepted and copied
  std::string jreTemp;       // the copy's temporary folder
};
// `context` carries what the compatibility test hands on (master folder, properties,
// words, URLs, wrapper path).
JreSearchResult JRESearch(bool autoTest, const std::optional<std::string>& requiredVersion,
                          const LaunchContext& context);
