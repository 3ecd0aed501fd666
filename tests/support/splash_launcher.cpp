// Launcher processes with captured output, optionally as a throwaway user.
#include "support/splash_launcher.h"

// Runs the launcher binary found by the network test support with the given words, environment,
// working folder and optional user, then copies the status, timeout flag and both captured streams
// into a LauncherRun.
std::string LauncherPath() { return nettest::LauncherBinaryPath(); }

LauncherRun RunLauncher(const LauncherOptions& options) {
  std::vector<std::string> argv = {LauncherPath()};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  nettest::ProgramRun program = nettest::RunAs(argv, options.env, options.folder, options.user,
                                               options.timeoutSeconds);
  LauncherRun run;
  run.status = program.status;
  run.timedOut = program.timedOut;
  run.out = program.out;
  run.err = program.err;
  return run;
}
