// The update server: version files and runtime archives.
#pragma once

#include <string>

constexpr size_t kMaxVersionLength = 50;

bool IsPlaceholderUpdateUrl(const std::string* updateUrl);
std::string NewTimeParam();
void FetchVersionFile(const std::string& folder, const std::string& updateUrl, const std::string& name);
void TryFetchVersionFile(const std::string& folder, const std::string& updateUrl, const std::string& name);

struct DownloadJreRequest {
  std::string updateUrl;
  std::string jreName;
  std::string guFolder;
  std::string masterFolder;
  std::string installType;
  bool showNoUi = false;
  bool haveSignatureKey = false;  // without a key, plain-http archives are refused
};
struct DownloadJreResult {
  std::string version;
  std::string jreTemp;
};
// Every failure ends the process with status 1.
DownloadJreResult DownloadJre(const DownloadJreRequest& request);
