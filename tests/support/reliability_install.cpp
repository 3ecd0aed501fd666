// Fault tests of whole installs: killable launcher runs, packed-versus-installed checks, wrapper surgery.
#include "support/reliability_install.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "archive/mixed_hash.h"
#include "pack/byte_sink.h"
#include "pack/launch_file_writer.h"
#include "pack/lzma_encoder.h"
#include "pack/markers.h"
#include "pack/params_block.h"
#include "pack/signer.h"
#include "support/pack_fixtures.h"
#include "support/startup_fixtures.h"

namespace reltest {
namespace fs = std::filesystem;

// The parent gets the child's pid (-1 if fork fails); the child exits 126, 125, 124 or 127 when
// opening the output, changing identity, entering the home folder or exec fails.
pid_t StartWrapper(const startuptest::LauncherUser& user, const std::string& wrapper,
                   const std::string& outputPath, const std::vector<std::string>& words) {
  std::vector<std::string> argv{wrapper};
  argv.insert(argv.end(), words.begin(), words.end());
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Its own group, so that a kill takes the launcher and whatever it started, as a
  // power cut would.
  setpgid(0, 0);
  int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0) _exit(126);
  dup2(out, STDOUT_FILENO);
  dup2(out, STDERR_FILENO);
  int null = open("/dev/null", O_RDONLY);
  if (null >= 0) dup2(null, STDIN_FILENO);
  // Groups, then gid, then uid: once the uid is no longer privileged the other two calls would be
  // refused.
  if (setgroups(0, nullptr) != 0 || setgid(user.gid()) != 0 || setuid(user.uid()) != 0) _exit(125);
  if (chdir(user.home().c_str()) != 0) _exit(124);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // A fixed environment replaces the test's; HOME is set to /nonexistent-home rather than the
  // user's home, which is still the working directory.
  std::vector<std::string> envText = {"HOME=/nonexistent-home", "PATH=/usr/bin:/bin", "LANG=C"};
  std::vector<char*> env;
  for (std::string& entry : envText) env.push_back(entry.data());
  env.push_back(nullptr);
  execve(args[0], args.data(), env.data());
  _exit(127);
}

namespace {

// Exit code or terminating signal; a status that is neither leaves both at their defaults.
Outcome Decode(int status) {
  Outcome outcome;
  if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

}  // namespace

Outcome WaitForWrapper(pid_t pid, const std::string& outputPath, int timeoutSeconds) {
  Outcome outcome;
  if (pid < 0) return outcome;
  int status = 0;
  // Polls with WNOHANG until the child is reaped or the timeout passes.
  bool done = startuptest::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                   std::chrono::seconds(timeoutSeconds));
  if (!done) {
    // The negative pid signals the whole process group the child created with setpgid, taking
    // anything the wrapper started with it; the blocking wait then reaps the child.
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    outcome = Decode(status);
    outcome.timedOut = true;
  } else {
    outcome = Decode(status);
  }
  // Output is read after a timeout too, so a hung run still shows what it printed.
  outcome.output = startuptest::ReadFile(outputPath);
  return outcome;
}

Outcome RunWrapper(const startuptest::LauncherUser& user, const std::string& wrapper,
                   const std::vector<std::string>& words, int timeoutSeconds) {
  // The scratch folder outlives WaitForWrapper, which reads the output before the folder goes.
  startuptest::ScratchDir scratch;
  std::string outputPath = scratch / "output";
  return WaitForWrapper(StartWrapper(user, wrapper, outputPath, words), outputPath, timeoutSeconds);
}

Outcome RunAndKill(const startuptest::LauncherUser& user, const std::string& wrapper, int64_t delayMicros,
                   bool* killedRunning) {
  startuptest::ScratchDir scratch;
  std::string outputPath = scratch / "output";
  pid_t pid = StartWrapper(user, wrapper, outputPath);
  // The delay is the fault being injected (the moment of the power cut), not a wait
  // for something to happen.
  std::this_thread::sleep_for(std::chrono::microseconds(delayMicros));
  int status = 0;
  *killedRunning = waitpid(pid, &status, WNOHANG) == 0;
  // The child was still running when the delay ended; otherwise the WNOHANG wait above already
  // reaped it.
  if (*killedRunning) {
    kill(-pid, SIGKILL);
    // Signalled directly as well: after a very short delay the child may not have reached setpgid
    // yet, so its group does not exist.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else {
    // Exited on its own: its children may still be running in the group.
    kill(-pid, SIGKILL);
  }
  Outcome outcome = Decode(status);
  outcome.output = startuptest::ReadFile(outputPath);
  return outcome;
}

PackedSources BuildPacked(const std::string& folder, const std::string& fileName,
                          const startuptest::WrapperOptions& options) {
  PackedSources packed;
  packed.wrapper = startuptest::BuildWrapper(folder, fileName, options);
  packed.gu = folder + "/src-gu-" + fileName;
  // jre and app stay empty when their version option is empty, so CompleteFolderProblems skips
  // them; a launch file that cannot be built fails the test without stopping it.
  packed.jre = options.jreVersion.empty() ? "" : folder + "/src-jre-" + fileName;
  packed.app = options.appVersion.empty() ? "" : folder + "/src-app-" + fileName;
  packed.cacerts = startuptest::ReadFile(folder + "/cacerts-" + fileName);
  std::string error;
  if (!BuildLaunchFile(options.launch, &packed.launchFile, &error)) ADD_FAILURE() << error;
  packed.appName = options.appName;
  packed.jreName = options.jreName;
  return packed;
}

std::vector<std::string> TreeListing(const std::string& folder) {
  std::vector<std::string> paths;
  std::error_code error;
  // Iteration stops at the first error, so a missing folder gives an empty list; folders are
  // listed as well as files, as sorted relative paths.
  for (auto it = fs::recursive_directory_iterator(folder, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    paths.push_back(fs::relative(it->path(), folder).string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::vector<std::string> NamesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const std::string& name : startuptest::ListFolder(folder)) {
    // rfind at position 0 is a starts-with test; an empty prefix matches every name.
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

namespace {

// Every regular file of the source must be in the installed folder with the same bytes;
// `alternatives` lists files that may instead hold one of the given contents.
void CompareTree(const std::string& source, const std::string& installed, const std::string& name,
                 const std::vector<std::pair<std::string, std::vector<std::string>>>& alternatives,
                 std::vector<std::string>& problems) {
  for (const std::string& relative : TreeListing(source)) {
    std::string from = source + "/" + relative;
    // Entries that are not regular files, such as folders, are skipped, and files present only in
    // the installed folder are not reported.
    if (!fs::is_regular_file(from)) continue;
    std::string to = installed + "/" + relative;
    if (!fs::exists(to)) {
      problems.push_back(name + ": missing " + relative);
      continue;
    }
    std::string expected = startuptest::ReadFile(from);
    std::string actual = startuptest::ReadFile(to);
    if (actual == expected) continue;
    bool allowed = false;
    // If several alternatives name the same file, the last one decides.
    for (const auto& [file, contents] : alternatives) {
      if (file != relative) continue;
      allowed = std::find(contents.begin(), contents.end(), actual) != contents.end();
    }
    if (!allowed) {
      problems.push_back(name + ": " + relative + " differs (" + std::to_string(actual.size()) + " bytes, packed " +
                         std::to_string(expected.size()) + ")");
    }
  }
}

void ExpectFile(const std::string& path, const std::string& content, const std::string& name,
                std::vector<std::string>& problems) {
  if (!fs::exists(path)) {
    problems.push_back(name + ": missing " + fs::path(path).filename().string());
  } else if (startuptest::ReadFile(path) != content) {
    problems.push_back(name + ": " + fs::path(path).filename().string() + " differs");
  }
}

}  // namespace

std::vector<std::string> CompleteFolderProblems(const std::string& masterFolder, const PackedSources& packed) {
  std::vector<std::string> problems;
  for (const std::string& name : startuptest::ListFolder(masterFolder)) {
    // Keeps names ending in "-complete", 9 characters: "app-complete" passes, a bare "complete" of
    // 8 does not.
    if (name.size() < 9 || name.compare(name.size() - 9, 9, "-complete") != 0) continue;
    std::string folder = masterFolder + "/" + name;
    // Judged by content, so that a folder named after a damaged name field is still
    // recognised: it must be a whole copy of one of the packed components.
    std::vector<std::vector<std::string>> candidates(1);
    // The first candidate collects the folder's problems against the GU: its tree, the trust store
    // and the launch file.
    CompareTree(packed.gu, folder, name, {}, candidates.back());
    ExpectFile(folder + "/cacerts", packed.cacerts, name, candidates.back());
    ExpectFile(folder + "/VantorelLaunch", packed.launchFile, name, candidates.back());
    if (!packed.jre.empty()) {
      // The GU's trust store replaces the runtime's once the runtime is in place.
      candidates.emplace_back();
      CompareTree(packed.jre, folder, name, {{"lib/security/cacerts", {packed.cacerts}}}, candidates.back());
    }
    if (!packed.app.empty()) {
      candidates.emplace_back();
      CompareTree(packed.app, folder, name, {}, candidates.back());
    }
    // The candidate with the fewest problems is reported, the earliest on a tie, so a folder that
    // fully matches any one component adds nothing.
    auto best = std::min_element(candidates.begin(), candidates.end(),
                                 [](const auto& a, const auto& b) { return a.size() < b.size(); });
    problems.insert(problems.end(), best->begin(), best->end());
  }
  return problems;
}

namespace {

// The string starting at `at` and the offset after its NUL; false past the end.
bool NextString(const std::string& bytes, size_t& at, std::string* text) {
  size_t nul = bytes.find('\0', at);
  if (nul == std::string::npos) return false;
  if (text != nullptr) *text = bytes.substr(at, nul - at);
  at = nul + 1;
  return true;
}

}  // namespace

// Finds the first tail marker, skips 14 NUL-terminated fields, then reads entryCount entries:
// type, path and, except for type "1", a decimal length followed by that many content bytes.
WrapperLayout ParseWrapper(const std::string& bytes, size_t entryCount) {
  WrapperLayout layout;
  std::string tailMarker = MarkerText(TailMarkerBytes());
  size_t marker = bytes.find(tailMarker);
  // layout.valid stays false on any early return, with offsets filled only up to where parsing
  // stopped.
  if (marker == std::string::npos || bytes.size() < kParamsRegionLength) return layout;
  layout.fieldsStart = marker + tailMarker.size();
  size_t at = layout.fieldsStart;
  for (size_t field = 0; field < 14; ++field) {
    if (!NextString(bytes, at, nullptr)) return layout;
  }
  layout.fieldsEnd = at;
  for (size_t index = 0; index < entryCount; ++index) {
    TailEntry entry;
    entry.headerStart = at;
    std::string type;
    std::string length;
    if (!NextString(bytes, at, &type)) return layout;
    entry.pathStart = at;
    if (!NextString(bytes, at, &entry.path)) return layout;
    if (type != "1") {
      entry.lengthStart = at;
      if (!NextString(bytes, at, &length)) return layout;
      entry.contentLength = std::stoull(length);
    }
    entry.contentStart = at;
    at += entry.contentLength;
    layout.entries.push_back(entry);
  }
  // The parameters region is the last kParamsRegionLength bytes; after its marker comes a count
  // and then that many pairs of strings, e.g. "2" means 4 more strings.
  layout.paramsStart = bytes.size() - kParamsRegionLength;
  layout.pairsStart = layout.paramsStart + kParamsMarkerLength;
  at = layout.pairsStart;
  std::string count;
  if (!NextString(bytes, at, &count)) return layout;
  for (long pair = 0; pair < std::stol(count) * 2; ++pair) {
    if (!NextString(bytes, at, nullptr)) return layout;
  }
  layout.pairsEnd = at;
  layout.valid = true;
  return layout;
}

// Needs an entry with a length field; e.g. "5\0hello" with new content "hi" becomes "2\0hi", and
// everything after shifts by the size change, so a parsed layout is stale afterwards.
std::string ReplaceEntryContent(const std::string& bytes, const TailEntry& entry, const std::string& content) {
  std::string out = bytes.substr(0, entry.lengthStart);
  out += std::to_string(content.size());
  out.push_back('\0');
  out += content;
  out += bytes.substr(entry.contentStart + entry.contentLength);
  return out;
}

std::string ReplaceParamsArea(const std::string& bytes, const WrapperLayout& layout, const std::string& area) {
  // Area bytes beyond kParamsDataSize are dropped; the filler counts up from one past the last
  // byte, wrapping after 255 to 0, so a region ending in 65 continues 66, 67 and so on. Everything
  // from paramsStart to the end is replaced.
  std::string region = MarkerText(ParamsMarkerBytes()) + area.substr(0, std::min(area.size(), kParamsDataSize));
  // The same ascending filler the packager writes.
  uint8_t next = region.empty() ? 0 : static_cast<uint8_t>(region.back() + 1);
  while (region.size() < kParamsMarkerLength + kParamsDataSize) region.push_back(static_cast<char>(next++));
  std::array<uint8_t, kParamsMarkerLength> closing = ClosingMarkerBytes();
  region += std::string(reinterpret_cast<const char*>(closing.data()), closing.size());
  return bytes.substr(0, layout.paramsStart) + region;
}

// Each entry is type NUL path NUL and, unless the type is "1", a decimal length NUL and the
// content; with sign, the MixedHash of those bytes is signed with TestKey and appended as one more
// entry.
std::string RawArchive(const std::vector<RawEntry>& entries, bool sign) {
  std::string out;
  for (const RawEntry& entry : entries) {
    out += entry.type;
    out.push_back('\0');
    out += entry.path;
    out.push_back('\0');
    if (entry.type == "1") continue;
    out += std::to_string(entry.content.size());
    out.push_back('\0');
    out += entry.content;
  }
  if (!sign) return out;
  MixedDigest digest = MixedHashOf(reinterpret_cast<const uint8_t*>(out.data()), out.size());
  std::string error;
  auto signature = SignArchiveDigest(digest, packtest::TestKey(), &error);
  if (!signature) {
    // A failed signature fails the test but still returns the unsigned bytes.
    ADD_FAILURE() << "signing: " << error;
    return out;
  }
  // The block holds the covered byte count and the hex signature, each NUL-ended: for 120 archive
  // bytes it starts "120\0".
  std::string covered = std::to_string(out.size());
  std::string hex = BytesToHex(signature->data(), signature->size());
  std::string block = covered + '\0' + hex + '\0';
  // The explicit length 33 keeps the embedded NULs, which a plain const char* constructor would
  // stop at.
  out += std::string("0\0vtArcSpBlock_DigitalSignature1\0", 33);
  out += std::to_string(block.size());
  out.push_back('\0');
  out += block;
  return out;
}

std::string CompressLzma(const std::string& plain) {
  std::string out;
  LzmaEncoder encoder;
  bool ok = encoder.Start(StringSink(&out), plain.size(), 0) &&
            encoder.Write(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()) && encoder.Finish();
  // A failed step fails the test and returns whatever was written so far.
  if (!ok) ADD_FAILURE() << "lzma: " << encoder.Error();
  return out;
}

void WriteExecutable(const std::string& path, const std::string& bytes) {
  startuptest::WriteFile(path, bytes, 0755);
  // chmod is not affected by the umask, so the file ends up exactly 0755.
  chmod(path.c_str(), 0755);
}

}  // namespace reltest
