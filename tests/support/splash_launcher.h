// Runs the launcher program as a process for the switch and splash integration tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/net_launcher.h"

// A user made for one test and deleted afterwards; its home is a temporary folder.
using SplashThrowawayUser = nettest::ThrowawayUser;

struct LauncherRun {
  int status = -1;     // exit status; -1 when killed or not started
  bool timedOut = false;
  std::string out;
  std::string err;
};

struct LauncherOptions {
  std::vector<std::string> args;   // words after the program name
  std::string folder;              // working folder
  std::vector<std::string> env;    // the whole environment, "NAME=value"
  const SplashThrowawayUser* user = nullptr;  // run as this user when set
  int timeoutSeconds = 120;
};

// The launcher built beside the tests.
std::string LauncherPath();
LauncherRun RunLauncher(const LauncherOptions& options);
