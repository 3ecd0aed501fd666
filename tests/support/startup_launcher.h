// Offline install tests: a throwaway user, wrappers made with the packager, launcher runs.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pack/launch_file_writer.h"

namespace startuptest {

// A user made for one test and removed with its home afterwards; the home is a fresh
// temporary folder.
class LauncherUser {
 public:
  LauncherUser();
  ~LauncherUser();
  LauncherUser(const LauncherUser&) = delete;
  LauncherUser& operator=(const LauncherUser&) = delete;
  bool ready() const { return uid_ > 0; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& home() const { return home_; }
  // A folder in the home that belongs to the user.
  std::string MakeOwnedFolder(const std::string& name) const;

 private:
  std::string name_;
  std::string home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

struct LauncherRun {
  int status = -1;     // exit status; -1 when killed or not started
  std::string output;  // standard output and error together
};

// Runs the wrapper as the user, in its home, with only a minimal environment (HOME
// deliberately points elsewhere: the launcher must take the home from the user
// database).
LauncherRun RunWrapper(const LauncherUser& user, const std::string& wrapper,
                       const std::vector<std::string>& words = {}, int timeoutSeconds = 120,
                       const std::vector<std::string>& extraEnv = {});
// Starts several runs at once and waits for all of them.
std::vector<LauncherRun> RunWrappersTogether(const LauncherUser& user, const std::string& wrapper, int count,
                                             int timeoutSeconds = 180);

// What goes into a test wrapper.
struct WrapperOptions {
  std::string appName = "Demo";
  std::string appVersion = "1";   // "" for an online wrapper
  std::string guVersion = "3";    // "" for a launcher only
  std::string jreVersion = "8";   // "" for none embedded
  std::string jreName = "J";      // the Params pair "jre_name"; "" for none
  std::string installType = "perm_user";
  std::string silentWord = "/S";
  std::string repairWord = "/R";
  std::string reinstallWord = "/I";
  std::string updateUrl = "http://0.0.254.254";
  std::string requiredJava;
  std::string skipSystemJre;
  std::string minSplashMs = "1000";
  std::string canOverrideSplash = "0";
  std::vector<std::pair<std::string, std::string>> params;  // after "jre_name"
  LaunchSpec launch;              // the GU's launch file
  std::string guMarker = "gu";    // content of the GU's "gu.txt"
  std::vector<std::pair<std::string, std::string>> guFiles;  // more GU files: path, content
  std::string appMarker = "app";  // content of the application's "app.txt"
  bool sign = true;
  std::string recordFolder;       // where the fake java records its runs
  std::string javaOverride;       // a bin/java script to use instead of the fake one
  std::string runtimeFolder;      // an existing runtime to embed instead of the fake one
};

// The default launch file of the test GU.
LaunchSpec TestLaunchSpec();

// Builds a wrapper in the folder with the packager and returns its path ("" and a
// test failure when it cannot be built).
std::string BuildWrapper(const std::string& folder, const std::string& fileName, const WrapperOptions& options);

// The launcher built beside the tests.
std::string LauncherPath();

// Pairs as the launch properties file holds them: key, NUL, value, NUL ... without the
// last NUL; an empty value is the byte 0x04.
std::string PropertyBytes(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace startuptest
