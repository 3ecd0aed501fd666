// Install locations: shared and master folders, component and temporary folder names.
#include "startup/install_locations.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"

namespace {

using DirPtr = std::unique_ptr<DIR, int (*)(DIR*)>;

// A null from opendir gives an empty pointer, and closedir is not called on it.
DirPtr OpenDir(const std::string& path) { return DirPtr(opendir(path.c_str()), closedir); }

// The home folder the user database records for the real user (never $HOME).
std::string HomeFolder() {
  // The buffer size comes from sysconf, or 16384 when that is unknown, and doubles on each ERANGE
  // until the entry fits.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* result = nullptr;
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // With no entry or no home folder, the root folder is used.
  if (result == nullptr || result->pw_dir == nullptr) return "/";
  return result->pw_dir;
}

bool EndsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Tries bounded so that a folder full of stale temporary names cannot loop forever.
constexpr int kTempNameTries = 1000;

// The name is built from the seconds and a counter; for example, seconds 100 and entries 5 give a
// name ending "-100-5-app".
std::string TempFolderNameWithEntries(const std::string& masterFolder, long long seconds, long long entries) {
  std::string name = "VantorelTemp-" + std::to_string(seconds) + "-" + std::to_string(entries) + "-app";
  return JoinPath(masterFolder, name);
}

}  // namespace

long long CountFolderEntries(const std::string& folder) {
  DirPtr dir = OpenDir(folder);
  if (!dir) return 0;
  long long count = 0;
  while (readdir(dir.get()) != nullptr) ++count;
  return count;
}

bool IsPermAll(const std::string& installType) { return installType == "perm_all"; }

// perm_all uses /opt without creating it. Every other type uses a hidden folder in the user's
// home, created when missing.
std::string ResolveSharedDir(const std::string& installType) {
  if (IsPermAll(installType)) {
    LogLine("Permanent install for all users\n");
    return "/opt";
  }
  if (installType == "perm_user") {
    LogLine("Permanent install for current user\n");
  } else {
    LogLine("Temporary install\n");
  }
  std::string home = HomeFolder();
  LogLine("HomeDir is %s\n", home.c_str());
  std::string shared = JoinPath(home, ".Vantorel");
  EnsureFolder(shared);
  return shared;
}

// Compares the text between the first and second dash, or up to the end when there is no second
// dash, with componentName. For example, "X-jre-17-complete" matches "jre" but not "jr", since the
// lengths must be equal. Names ending ".plugin" never match.
bool FolderNameMatches(const std::string& entryName, const std::string& componentName) {
  if (EndsWith(entryName, ".plugin")) return false;
  size_t first = entryName.find('-');
  if (first == std::string::npos) return false;
  size_t second = entryName.find('-', first + 1);
  size_t length = (second == std::string::npos ? entryName.size() : second) - (first + 1);
  return entryName.compare(first + 1, length, componentName) == 0 && length == componentName.size();
}

// Parses the field between the second and third dash, for example 17 from "X-jre-17-complete". A
// name with fewer than three dashes gives -1.
int64_t FolderVersion(const std::string& entryName) {
  size_t first = entryName.find('-');
  if (first == std::string::npos) return -1;
  size_t second = entryName.find('-', first + 1);
  if (second == std::string::npos) return -1;
  size_t third = entryName.find('-', second + 1);
  if (third == std::string::npos) return -1;
  return ParseDecimal(std::string_view(entryName).substr(second + 1, third - second - 1));
}

// Keeps the matching entry with the highest version. Names of two characters or fewer, such as "."
// and "..", are skipped, and on a tie the first entry listed stays. None is returned when the
// folder cannot be opened or no match has a version above -1.
std::optional<std::string> PickFolder(const std::string& folder, const std::string& componentName) {
  DirPtr dir = OpenDir(folder);
  if (!dir) return std::nullopt;
  int64_t bestVersion = -1;
  std::optional<std::string> best;
  while (struct dirent* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name.size() <= 2 || !FolderNameMatches(name, componentName)) continue;
    int64_t version = FolderVersion(name);
    LogLine("[PickFolder] Folder %s matches %s with version %ld\n", name.c_str(), componentName.c_str(),
            static_cast<long>(version));
    if (version > bestVersion) {
      bestVersion = version;
      best = name;
      LogLine("[PickFolder] Set latest to %ld %s\n", static_cast<long>(version), name.c_str());
    }
  }
  if (bestVersion == -1) return std::nullopt;
  return best;
}

std::string ComponentFolderName(const std::string& masterFolder, const std::string& name,
                                const std::string& version) {
  return JoinPath(masterFolder, "Vantorel-" + name + "-" + version + "-complete");
}

std::string TempFolderName(const std::string& masterFolder) {
  return TempFolderNameWithEntries(masterFolder, static_cast<long long>(std::time(nullptr)),
                                   CountFolderEntries(masterFolder));
}

// The counter starts at the current entry count and rises by one on each EEXIST, for up to 1000
// tries; any other mkdir error stops at once.
std::optional<std::string> CreateTempFolder(const std::string& masterFolder) {
  long long seconds = static_cast<long long>(std::time(nullptr));
  long long entries = CountFolderEntries(masterFolder);
  for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
    std::string path = TempFolderNameWithEntries(masterFolder, seconds, entries + attempt);
    // mkdir fails on an existing name, so no two runs ever share a temporary folder.
    if (mkdir(path.c_str(), 0755) == 0) {
      // chmod sets exactly 0755, because the umask can reduce the mode given to mkdir.
      chmod(path.c_str(), 0755);
      return path;
    }
    if (errno != EEXIST) {
      LogLine("[Extractor] Unable to create temporary folder %s [%d]\n", path.c_str(), errno);
      return std::nullopt;
    }
  }
  LogLine("[Extractor] No free temporary folder name in %s\n", masterFolder.c_str());
  return std::nullopt;
}

// Reinstall deletes the whole master folder. Repair deletes only the entries that pass the prefix
// test below and keeps the rest.
void RepairOrReinstall(const std::string& masterFolder, bool reinstall) {
  if (!FileExists(masterFolder)) return;
  if (reinstall) {
    LogLine("[Extractor] Performing reinstall...");
    DeleteFolder(masterFolder);
    return;
  }
  DirPtr dir = OpenDir(masterFolder);
  if (!dir) return;
  LogLine("[Extractor] Performing repair...");
  std::vector<std::string> doomed;
  while (struct dirent* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name.size() > 2 && StartsWith("Vantorel-", name)) doomed.push_back(name);
  }
  // The listing is closed before anything is deleted, so it is not read while entries are removed.
  dir.reset();
  for (const std::string& name : doomed) DeleteFolder(JoinPath(masterFolder, name));
}

void CreateUnrestrictedFolder(const std::string& folder) {
  LogLine("[Extractor] Creating unrestricted directory under %s\n", folder.c_str());
  EnsureFolder(JoinPath(folder, "unrestricted"));
}

void CreateStandardSubfolders(const std::string& masterFolder) {
  for (const char* name : {"logs", "VTApps", "VTAppsSharedConfig"}) {
    std::string path = JoinPath(masterFolder, name);
    LogLine("[Extractor] Creating %s\n", path.c_str());
    EnsureFolder(path);
  }
}

// The non-blocking try comes first only so the wait can be logged. After that the call blocks,
// retrying when a signal interrupts it. The lock lasts while the descriptor is open, which is why
// UnlockMasterFolder only closes it.
int LockMasterFolder(const std::string& masterFolder) {
  // O_CLOEXEC stops launched processes from inheriting the descriptor, and with it the lock.
  int fd = open(masterFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    LogLine("[Extractor] Unable to open %s for locking [%d]\n", masterFolder.c_str(), errno);
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    LogLine("[Extractor] Another run is installing into %s, waiting for it\n", masterFolder.c_str());
    while (flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        LogLine("[Extractor] Unable to lock %s [%d]\n", masterFolder.c_str(), errno);
        close(fd);
        return -1;
      }
    }
  }
  return fd;
}

void UnlockMasterFolder(int lockFd) {
  if (lockFd >= 0) close(lockFd);
}

// syncfs flushes the whole file system that holds the folder. A folder that cannot be opened is
// skipped without a log line.
void MakeFolderDurable(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (syncfs(fd) != 0) LogLine("[Extractor] Unable to flush %s to disk [%d]\n", folder.c_str(), errno);
  close(fd);
}
