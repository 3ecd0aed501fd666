// Fault tests of whole installs: killable launcher runs, packed-versus-installed checks, wrapper surgery.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/startup_launcher.h"

namespace reltest {

// How a launcher process ended.
struct Outcome {
  int status = -1;     // exit status; -1 when it did not exit normally
  int signal = 0;      // the signal that ended it, 0 when none
  bool timedOut = false;
  std::string output;  // standard output and error together
};

// Starts the wrapper as the user (in its own process group, home as working folder,
// minimal environment) with its output going to `outputPath`. -1 on failure.
pid_t StartWrapper(const startuptest::LauncherUser& user, const std::string& wrapper,
                   const std::string& outputPath, const std::vector<std::string>& words = {});
// Waits for the process, killing its group after the deadline.
Outcome WaitForWrapper(pid_t pid, const std::string& outputPath, int timeoutSeconds = 120);
Outcome RunWrapper(const startuptest::LauncherUser& user, const std::string& wrapper,
                   const std::vector<std::string>& words = {}, int timeoutSeconds = 120);
// Starts the wrapper and sends SIGKILL to its process group after `delayMicros`.
// `killedRunning` tells whether it was still running then.
Outcome RunAndKill(const startuptest::LauncherUser& user, const std::string& wrapper, int64_t delayMicros,
                   bool* killedRunning);

// The sources a wrapper was packed from (startuptest::BuildWrapper's layout).
struct PackedSources {
  std::string wrapper;
  std::string gu;           // GU files (without the generated launch file)
  std::string jre;          // runtime files ("" when none)
  std::string app;          // application files ("" when none)
  std::string cacerts;      // the GU's trust store
  std::string launchFile;   // the generated "VantorelLaunch" bytes
  std::string appName = "Demo";
  std::string jreName = "J";
};
// Builds a wrapper like startuptest::BuildWrapper and notes its sources.
PackedSources BuildPacked(const std::string& folder, const std::string& fileName,
                          const startuptest::WrapperOptions& options);

// What is wrong with the "-complete" folders of the master folder, compared with what
// was packed: missing or differing files. Empty when every one is intact.
std::vector<std::string> CompleteFolderProblems(const std::string& masterFolder, const PackedSources& packed);
// Names in the folder that start with the prefix.
std::vector<std::string> NamesStartingWith(const std::string& folder, const std::string& prefix);
// Every path below `folder` (relative, sorted), folders included.
std::vector<std::string> TreeListing(const std::string& folder);

// Byte layout of a wrapper file, found by parsing it as the launcher does.
struct TailEntry {
  size_t headerStart = 0;   // offset of the type string
  size_t pathStart = 0;
  size_t lengthStart = 0;   // 0 for folders
  size_t contentStart = 0;
  size_t contentLength = 0;
  std::string path;
};
struct WrapperLayout {
  bool valid = false;
  size_t fieldsStart = 0;   // first byte after the tail marker
  size_t fieldsEnd = 0;     // first byte after the 14th field's NUL
  std::vector<TailEntry> entries;
  size_t paramsStart = 0;   // first byte of the Params marker
  size_t pairsStart = 0;    // first byte after the Params marker (the count)
  size_t pairsEnd = 0;      // first byte after the last pair's value
};
WrapperLayout ParseWrapper(const std::string& bytes, size_t entryCount);
// The wrapper with one tail entry's content replaced (its length field rewritten).
std::string ReplaceEntryContent(const std::string& bytes, const TailEntry& entry, const std::string& content);
// The wrapper with the Params region rebuilt from raw area bytes (count and pairs as
// given, filler appended).
std::string ReplaceParamsArea(const std::string& bytes, const WrapperLayout& layout, const std::string& area);

// A plain archive stream from raw entries (type, path, content; folders get no length),
// signed with the test key when `sign` is set.
struct RawEntry {
  std::string type;
  std::string path;
  std::string content;
};
std::string RawArchive(const std::vector<RawEntry>& entries, bool sign);
// The bytes compressed as an in-line archive entry expects (LZMA, size in the header).
std::string CompressLzma(const std::string& plain);

// Writes the bytes as an executable file.
void WriteExecutable(const std::string& path, const std::string& bytes);

}  // namespace reltest
