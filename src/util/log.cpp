// Process-wide logger: time-stamped lines to standard output and the run's log file.
#include "util/log.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "util/fs.h"

namespace {

// Guards the log file, the last log time and whole lines on both targets, so lines
// from pipeline threads never interleave. Written by OpenLogFile/CloseLogFile (main
// thread) and every LogLine caller.
std::mutex gLogLock;
// The open log file, or null when none is open; lines then go to standard output only. It is
// replaced by OpenLogFile and closed by CloseLogFile, both under gLogLock.
FILE* gLogFile = nullptr;
// Set only when fopen succeeded, so CurrentLogFilePath returns "" after a failed open or after a
// close.
std::string gLogFilePath;
// Epoch milliseconds at the end of the last write. It is 0 until the first line, so that line
// shows an elapsed time of 0.
uint64_t gLastLogTime = 0;

const char kAsterisks43[] = "*******************************************\n";
const char kPlus48[] = "++++++++++++++++++++++++++++++++++++++++++++++++\n";
const char kDash48[] = "------------------------------------------------\n";

// The caller must hold gLogLock. The prefix is built once, so both targets show the same number: a
// previous write ending at 1000 ms and now 1250 gives "+250" padded to 8 characters plus one
// space. Each target gets its own va_copy because vfprintf consumes a va_list.
void WriteLocked(const char* format, va_list args) {
  uint64_t now = EpochMillis();
  // A wall clock set back between two lines shows as 0, not as a wrapped-around count.
  uint64_t elapsed = gLastLogTime != 0 && now > gLastLogTime ? now - gLastLogTime : 0;
  std::string prefix = LogPrefix(elapsed);
  if (gLogFile != nullptr) {
    va_list fileArgs;
    va_copy(fileArgs, args);
    std::fputs(prefix.c_str(), gLogFile);
    std::vfprintf(gLogFile, format, fileArgs);
    va_end(fileArgs);
    std::fflush(gLogFile);
  }
  va_list outArgs;
  va_copy(outArgs, args);
  std::fputs(prefix.c_str(), stdout);
  std::vfprintf(stdout, format, outArgs);
  va_end(outArgs);
  std::fflush(stdout);
  std::fflush(stderr);
  // Taken after the writes and flushes, so the next prefix measures from the end of this line, not
  // its start.
  gLastLogTime = EpochMillis();
}

// For callers that already hold gLogLock. std::mutex is not recursive, so calling LogLine from
// them would deadlock.
void LogLocked(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogLocked(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLocked(format, args);
  va_end(args);
}

}  // namespace

std::string LogPrefix(uint64_t elapsedMillis) {
  char prefix[32];
  // The largest uint64_t has 20 digits, so the prefix is at most 22 characters and always fits the
  // buffer.
  std::snprintf(prefix, sizeof prefix, "+%-8llu ", static_cast<unsigned long long>(elapsedMillis));
  return prefix;
}

uint64_t EpochMillis() {
  struct timeval tv;
  // A failure gives 0, which WriteLocked treats like "no previous line" and prints an elapsed time
  // of 0.
  if (gettimeofday(&tv, nullptr) != 0) return 0;
  return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

int MillisOfSecond() {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return 0;
  return static_cast<int>(tv.tv_usec / 1000);
}

void LogLine(const char* format, ...) {
  std::lock_guard<std::mutex> guard(gLogLock);
  va_list args;
  va_start(args, format);
  WriteLocked(format, args);
  va_end(args);
}

// The lock is held across both frames and the message, so no other thread's line lands between
// them. Each of the three pieces gets its own prefix.
void LogHighlighted(const char* format, ...) {
  std::lock_guard<std::mutex> guard(gLogLock);
  LogLocked("%s", kAsterisks43);
  va_list args;
  va_start(args, format);
  WriteLocked(format, args);
  va_end(args);
  LogLocked("%s", kAsterisks43);
  std::fflush(stdout);
  std::fflush(stderr);
}

void LogStepStart(const char* stepName) {
  // One lock hold keeps the three banner lines together.
  std::lock_guard<std::mutex> guard(gLogLock);
  LogLocked("%s", kPlus48);
  LogLocked("+++ Start: %s\n", stepName);
  LogLocked("%s", kPlus48);
}

void LogStepEnd(const char* stepName) {
  std::lock_guard<std::mutex> guard(gLogLock);
  LogLocked("%s", kDash48);
  LogLocked("--- End: %s\n", stepName);
  LogLocked("%s", kDash48);
}

std::string LogFileName(int64_t epochSeconds, int millis) {
  time_t seconds = static_cast<time_t>(epochSeconds);
  struct tm local;
  char stamp[64] = {0};
  // If the local time cannot be computed the stamp stays empty, giving "Wrapper--007.log" for
  // millis 7.
  if (localtime_r(&seconds, &local) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &local);
  }
  char name[128];
  std::snprintf(name, sizeof name, "Wrapper-%s-%03d.log", stamp, millis);
  return name;
}

// Longest log path the format allows (a 1024-byte buffer with its NUL).
constexpr size_t kMaxLogPath = 1023;

void OpenLogFile(const std::string& masterFolder) {
  std::string name = LogFileName(static_cast<int64_t>(std::time(nullptr)), MillisOfSecond());
  std::string path = JoinPath(masterFolder, "logs");
  path += "/";
  path += name;
  // Written before the new file is opened, so it goes to standard output and to any file still
  // open.
  LogLine("[Extractor] Logging to %s\n", path.c_str());
  if (path.size() > kMaxLogPath) {
    LogLine("[Extractor] Log path too long, logging to standard output only\n");
    return;
  }
  // "e" is the glibc flag for close-on-exec. The open runs outside the lock, so a slow open does
  // not stall other threads' logging.
  FILE* file = std::fopen(path.c_str(), "we");
  std::lock_guard<std::mutex> guard(gLogLock);
  // A failed open still closes the previous file, which leaves standard output as the only target.
  if (gLogFile != nullptr) std::fclose(gLogFile);
  gLogFile = file;
  gLogFilePath = file != nullptr ? path : std::string();
}

void CloseLogFile() {
  std::lock_guard<std::mutex> guard(gLogLock);
  // Logged before the close, so the closing line also ends up in the file.
  LogLocked("[Utils] Closing logging file.\n");
  if (gLogFile != nullptr) {
    std::fclose(gLogFile);
    gLogFile = nullptr;
    gLogFilePath.clear();
  }
}

std::string CurrentLogFilePath() {
  std::lock_guard<std::mutex> guard(gLogLock);
  return gLogFilePath;
}

void FlushLogs() {
  std::lock_guard<std::mutex> guard(gLogLock);
  if (gLogFile != nullptr) std::fflush(gLogFile);
  std::fflush(stdout);
  std::fflush(stderr);
}
