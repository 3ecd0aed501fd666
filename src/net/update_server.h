// The update server: version files and runtime archives.
#pragma once

#include <string>
#include <string_view>

// A version is at most this many characters; one more is an error.
constexpr size_t kMaxVersionLength = 50;
// URLs and paths built here hold at most this many characters.
constexpr size_t kMaxUpdatePathLength = 4999;
// An update URL that starts like this means that no update server is configured.
constexpr std::string_view kPlaceholderUpdateUrl = "http://0.0.254.254";

// False for an absent URL.
bool IsPlaceholderUpdateUrl(const std::string* updateUrl);
// EpochMillis in decimal, for the "?time=" query that keeps caches out of the way.
std::string NewTimeParam();
// "Vantorel-" name "-version.txt": the same name on the server and beside the GU.
std::string VersionFileName(const std::string& name);
std::string VersionFileUrl(const std::string& updateUrl, const std::string& name);
std::string RuntimeArchiveUrl(const std::string& updateUrl, const std::string& jreName,
                              const std::string& version);
void FetchVersionFile(const std::string& folder, const std::string& updateUrl, const std::string& name);
void TryFetchVersionFile(const std::string& folder, const std::string& updateUrl, const std::string& name);

// The version held by a downloaded version file.
struct VersionFileText {
  enum Stop {
    kEndOfFile,  // the file ended
    kSeparator,  // a space, carriage return or line feed ended the version
    kTooLong,    // a 51st character arrived
  };
  bool opened = false;     // false: the file could not be opened and counts as empty
  std::string version;     // the bytes before the stop
  Stop stop = kEndOfFile;
};
// Reads the version, echoing each byte to the log as it goes.
VersionFileText ReadVersionFile(const std::string& path);
// A version names a folder and a URL path: it must not hold a "/" or a NUL byte.
bool IsUsableVersion(std::string_view version);
// Without a signature key a downloaded runtime is trusted only when TLS delivered it.
bool IsRuntimeSourceTrusted(std::string_view archiveUrl, bool haveSignatureKey);

struct DownloadJreRequest {
  std::string updateUrl;          // ends with "/" (or is empty)
  std::string jreName;
  std::string guFolder;           // receives the version file
  std::string masterFolder;       // holds the new JRE temp
  std::string installType;
  bool showNoUi = false;          // silent or prepare-only: never show the splash
  bool haveSignatureKey = false;  // without a key, archives over anything but https are refused
};
struct DownloadJreResult {
  std::string version;  // the downloaded runtime's version
  std::string jreTemp;  // the folder holding it, ready to be renamed into place
};
// Every failure ends the process with status 1.
DownloadJreResult DownloadJre(const DownloadJreRequest& request);
