// Launching a Java program from an installed folder: launch file, properties, command line.
#pragma once

#include <string>
#include <vector>

#include "startup/property_block.h"

constexpr int kLaunchNormal = 0;
constexpr int kLaunchCompatibilityTest = 1;
constexpr int kCompatibleExitStatus = 72;

struct LaunchContext {
  std::string masterFolder;
  const PropertyBlock* properties = nullptr;
  std::vector<std::string> passWords;   // the launcher's own words after the program name
  std::string folderName;               // folder to launch, inside the master folder
  std::string staticUpdateUrl;
  std::string dynamicUpdateUrl;
  bool hasDynamicUpdateUrl = false;     // the Params block held "update_url"
  std::string jreName;                  // or the java path under test
  std::string wrapperPath;              // absolute path of the launcher's own file
};

int LaunchFromFolder(const LaunchContext& context, int launchClass);
int LaunchGU(const LaunchContext& context);
// True exactly when the compatibility class exited with status 72.
bool TestJreCompatibility(const LaunchContext& context);

std::vector<std::string> BuildLaunchCommand(const std::string& executable, const std::string& mainClass,
                                            const std::vector<std::string>& jvmOptions,
                                            const std::vector<std::string>& classPath,
                                            const std::vector<std::string>& programArgs);
std::string MakeLaunchPropertiesPath(const std::string& launchedFolder);
