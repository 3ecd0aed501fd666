// Looking for a usable Java runtime installed on the system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launch/launch.h"

// Limits of the texts the search handles.
constexpr size_t kCommandOutputLimit = 9999;  // bytes of a command's output kept
constexpr size_t kLinkTargetLimit = 4999;     // longest symbolic-link target followed
constexpr int kMaxLinkHops = 40;              // links followed before giving up
// The java program the auto-test run looks at, whatever the shell finds.
constexpr const char kAutoTestJava[] = "/opt/JRE_VTAutoTest/bin/java";
// The version a runtime copied from the system gets.
constexpr const char kSystemJreVersion[] = "00000000000";

// Runs a fixed command (never one built from data) through popen; none when it cannot
// be started. Trailing line ends and blanks are removed.
std::optional<std::string> ReadCommandOutput(const std::string& command);
// Runs the program by path with the arguments (no shell, no PATH search), standard
// error joined to standard output; none when it cannot be started.
std::optional<std::string> ReadProgramOutput(const std::vector<std::string>& argv);

// The feature number of a version text: "1.8.0_292" -> 8, "11.0.2" -> 11, "17" -> 17;
// 0 when the text does not start with a number.
int64_t FeatureNumber(std::string_view version);
// The feature number, as text, of the first quoted version in `java -version` output;
// "0" when unknown.
std::string FeatureVersionOfOutput(const std::string& output);
// Runs `java -version`; the feature number as text, "0" when unknown.
std::string JavaCheck(const std::string& javaPath);
bool CheckJavaVersion(const std::string& javaPath, const std::optional<std::string>& requiredVersion);

// Follows symbolic links from the path (a relative target counts from the link's
// folder); none on a cycle, too many hops or an unreadable link.
std::optional<std::string> FollowLinks(std::string path);
// The runtime's home: the path cut where its last "bin" begins, without a final "/".
std::string RuntimeHomeOf(const std::string& javaPath);

struct JreSearchResult {
  std::string foundVersion;  // "00000000000" when a runtime was accepted and copied
  std::string jreTemp;       // the copy's temporary folder
};
// `context` carries what the compatibility test hands on (master folder, properties,
// words, URLs, wrapper path).
JreSearchResult JRESearch(bool autoTest, const std::optional<std::string>& requiredVersion,
                          const LaunchContext& context);
