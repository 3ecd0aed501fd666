// Runs built programs (the packager, wrappers) as processes for the online tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace nettest {

// A user made for one test and deleted afterwards; its home is a fresh temporary folder.
class ThrowawayUser {
 public:
  ThrowawayUser();
  ~ThrowawayUser();
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;
  bool ready() const { return uid_ > 0; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& home() const { return home_; }

 private:
  std::string name_;
  std::string home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

struct ProgramRun {
  int status = -1;  // exit status; -1 when killed, timed out or not started
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs the program with exactly the given environment, in the folder, as the user when
// one is given; killed after the time-out.
ProgramRun RunAs(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& folder, const ThrowawayUser* user, int timeoutSeconds = 180);

// The programs built beside the tests.
std::string PackToolPath();
std::string LauncherBinaryPath();

}  // namespace nettest
