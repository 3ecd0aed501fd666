// The update server: version files and runtime archives.
#include "net/update_server.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "archive/unpack_tool.h"
#include "jre/prepare.h"
#include "net/download.h"
#include "splash/splash.h"
#include "startup/install_locations.h"
#include "util/exit.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"

namespace {

// Closes the version file when ReadVersionFile returns, on every path out of its loop.
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Logs the message and ends the process with status 1. Every DownloadJre failure that goes through
// here never returns to the caller.
[[noreturn]] void FailDownload(const char* message) {
  LogLine("%s", message);
  ExitProcess(1);
}

// These three bytes end the version text, so a trailing line feed from the server is not part of
// the version.
bool IsVersionSeparator(int c) { return c == ' ' || c == '\r' || c == '\n'; }

}  // namespace

// Prefix match: a URL that merely starts with kPlaceholderUpdateUrl counts too, and a string
// shorter than it never does.
bool IsPlaceholderUpdateUrl(const std::string* updateUrl) {
  return updateUrl != nullptr && updateUrl->compare(0, kPlaceholderUpdateUrl.size(), kPlaceholderUpdateUrl) == 0;
}

// Each call reads the clock again, so two URLs built for the same file usually differ in their
// query.
std::string NewTimeParam() { return std::to_string(EpochMillis()); }

std::string VersionFileName(const std::string& name) { return "Vantorel-" + name + "-version.txt"; }

// Builds a new time query on each call, so callers that log and fetch the URL build it once and
// reuse the string.
std::string VersionFileUrl(const std::string& updateUrl, const std::string& name) {
  return updateUrl + VersionFileName(name) + "?time=" + NewTimeParam();
}

// The update URL is joined to the name without a separator, so it must already end with "/".
std::string RuntimeArchiveUrl(const std::string& updateUrl, const std::string& jreName,
                              const std::string& version) {
  return updateUrl + "Vantorel-" + jreName + "-" + version + "-archive.p2.l2";
}

// The result of DownloadToFile is ignored here.
void FetchVersionFile(const std::string& folder, const std::string& updateUrl, const std::string& name) {
  // A failed fetch leaves whatever arrived; the GU copes with a missing or odd file.
  DownloadToFile(VersionFileUrl(updateUrl, name), JoinPath(folder, VersionFileName(name)));
}

// Skips the fetch entirely when the URL is the placeholder, so no version file is written.
void TryFetchVersionFile(const std::string& folder, const std::string& updateUrl, const std::string& name) {
  if (IsPlaceholderUpdateUrl(&updateUrl)) {
    LogLine("[Extractor] Invalid Update URL. Skipping...\n");
    return;
  }
  FetchVersionFile(folder, updateUrl, name);
}

// When the file cannot be opened, the loop never runs and the result is an empty version with stop
// kEndOfFile.
VersionFileText ReadVersionFile(const std::string& path) {
  VersionFileText text;
  FilePtr file(std::fopen(path.c_str(), "rbe"));
  text.opened = file != nullptr;
  if (!text.opened) {
    LogLine("[JREDownload] ************************** Unable to open version file! [%d]\n", errno);
  }
  LogLine("[JREDownload] Extracting version: ");
  // Reads byte by byte until end of file, a separator or the length limit.
  while (file) {
    int c = std::fgetc(file.get());
    if (c == EOF) break;
    LogLine("%c", c);
    if (IsVersionSeparator(c)) {
      LogLine("\n[JREDownload] Spaces in version file, assuming EOF\n");
      text.stop = VersionFileText::kSeparator;
      break;
    }
    text.version.push_back(static_cast<char>(c));
    // The byte is appended before the check. For example, the 51st byte makes size 51 > 50, so
    // kTooLong is set with 51 bytes held.
    if (text.version.size() > kMaxVersionLength) {
      LogLine("\n[JREDownload] Version invalid (too long)\n");
      text.stop = VersionFileText::kTooLong;
      break;
    }
  }
  LogLine("\n");
  return text;
}

// An empty version passes this test.
bool IsUsableVersion(std::string_view version) {
  return version.find('/') == std::string_view::npos && version.find('\0') == std::string_view::npos;
}

bool IsRuntimeSourceTrusted(std::string_view archiveUrl, bool haveSignatureKey) {
  if (haveSignatureKey) return true;
  constexpr std::string_view kHttps = "https://";
  return archiveUrl.size() > kHttps.size() && EqualsIgnoreCase(archiveUrl.substr(0, kHttps.size()), kHttps);
}

// The steps run in a fixed order: trust check, version file download, version read, temp folder,
// then archive download and unpack. A failure at any step ends the process before the next one
// starts.
DownloadJreResult DownloadJre(const DownloadJreRequest& request) {
  DownloadJreResult result;
  // Refused before anything is fetched: nothing unverifiable may end up runnable.
  if (!IsRuntimeSourceTrusted(request.updateUrl, request.haveSignatureKey)) {
    LogHighlighted("[JREDownload] Refusing to download a runtime from %s: the wrapper has no key to "
                   "verify it, so it must come over https\n",
                   request.updateUrl.c_str());
    ExitProcess(1);
  }
  // The update URL is what gets tested, because every archive URL built by RuntimeArchiveUrl
  // starts with it.
  std::string versionPath = JoinPath(request.guFolder, VersionFileName(request.jreName));
  std::string versionUrl = VersionFileUrl(request.updateUrl, request.jreName);
  // Both lengths are checked before anything is fetched. The archive URL, which also holds the
  // version, is checked separately once the version is known.
  if (versionPath.size() > kMaxUpdatePathLength || versionUrl.size() > kMaxUpdatePathLength) {
    FailDownload("[JREDownload] Update URL or JRE name too long\n");
  }
  if (!request.showNoUi) splash::showSplash();
  LogLine("[JREDownload] Fetching JRE Version from %s\n", versionUrl.c_str());
  LogLine("[JREDownload] Saving into %s\n", versionPath.c_str());
  if (!DownloadToFile(versionUrl, versionPath)) {
    LogHighlighted("[JREDownload] Failed to download JRE version file\n");
    ExitProcess(1);
  }
  splash::setProgress(-1);
  LogLine("[JREDownload] JRE version downloaded OK [%s]\n", versionPath.c_str());

  VersionFileText text = ReadVersionFile(versionPath);
  // ReadVersionFile has already logged the reason, so this exits without another message. A
  // version cut at a separator keeps the bytes before it.
  if (text.stop == VersionFileText::kTooLong) ExitProcess(1);
  if (!IsUsableVersion(text.version)) {
    FailDownload("[JREDownload] Version invalid (it may not hold a '/' or a NUL byte)\n");
  }
  result.version = text.version;
  LogLine("[JREDownload] JRE Version is %s\n", result.version.c_str());

  // The new folder is created under masterFolder, and the caller renames it into place.
  std::optional<std::string> jreTemp = CreateTempFolder(request.masterFolder);
  if (!jreTemp) FailDownload("[JREDownload] Unable to create a JRE temp folder\n");
  result.jreTemp = *jreTemp;
  CreateUnrestrictedFolder(result.jreTemp);

  // The archive URL embeds the version read from the server, which is why IsUsableVersion runs
  // first.
  std::string archiveUrl = RuntimeArchiveUrl(request.updateUrl, request.jreName, result.version);
  if (archiveUrl.size() > kMaxUpdatePathLength) FailDownload("[JREDownload] JRE archive URL too long\n");
  // The archive brings its own unpack tool before the entries that need it.
  SetUp200Path(LocateUnpack200(IsPermAll(request.installType), result.jreTemp));
  if (!request.showNoUi) splash::showSplash();
  LogLine("[JREDownload] Extracting JRE archive to %s\n", result.jreTemp.c_str());
  // A rejected archive ends the process inside the Unarchiver, so false here means the transfer or
  // its decoding failed.
  if (!DownloadAndUnarchive(archiveUrl, result.jreTemp)) {
    FailDownload("[JREDownload] Failed to download and extract JRE archive.\n");
  }
  LogLine("[JREDownload] Regenerating jsa...\n");
  RegenerateJsa(result.jreTemp);
  LogLine("[JREDownload] Downloaded JRE is now ready.\n");
  return result;
}
