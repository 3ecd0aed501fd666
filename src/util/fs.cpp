// File-system helpers shared by the extractor, the unarchiver, the runtime and launch code.
#include "util/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "util/log.h"

namespace {

// A failed rename is tried this many times in all, with a pause between attempts.
constexpr int kRenameAttempts = 11;
// With 11 attempts there are 10 pauses, so Rename waits about 3 seconds in all before it falls
// back to a copy.
constexpr auto kRenamePause = std::chrono::milliseconds(300);

// Deleters for unique_ptr, which skips them for a null pointer, so closedir and fclose only ever
// get an open handle.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// Walks that delete or copy skip "." and "..", and with them every two-character name
// that starts with a dot; such entries stay where they are.
bool SkippedByWalk(const char* name) { return name[0] == '.' && std::strlen(name) < 3; }

bool IsDotOrDotDot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// With a null buffer and size 0, glibc's getcwd allocates a buffer that fits, and the unique_ptr
// frees it; an empty result means getcwd failed.
std::string WorkingFolder() {
  std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  return cwd ? std::string(cwd.get()) : std::string();
}

// stat follows links, so a link to a folder counts as a folder and a broken link counts as none;
// st is left filled for callers that compare device and inode.
bool IsFolderFollowingLinks(const std::string& path, struct stat* st) {
  return stat(path.c_str(), st) == 0 && S_ISDIR(st->st_mode);
}

// Gives mode 0755 to every entry of the open folder and below it. Links are left
// alone and never followed. Takes ownership of folderFd.
int ChmodBelow(int folderFd) {
  // On success the DIR owns the descriptor and closedir closes it; on failure it is closed here,
  // so ownership passes either way.
  DirHandle dir(fdopendir(folderFd));
  if (!dir) {
    close(folderFd);
    return 1;
  }
  int failures = 0;
  int fd = dirfd(dir.get());
  while (struct dirent* entry = readdir(dir.get())) {
    const char* name = entry->d_name;
    if (IsDotOrDotDot(name)) continue;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW describes a link itself, which is then skipped, so no chmod reaches a
    // target outside the tree.
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ++failures;
      continue;
    }
    if (S_ISLNK(st.st_mode)) continue;
    // The mode goes on first so that a folder without search rights can then be opened.
    if (fchmodat(fd, name, 0755, 0) != 0) ++failures;
    if (!S_ISDIR(st.st_mode)) continue;
    // O_NOFOLLOW makes the open fail, counted as a failure, if the entry has become a link since
    // the fstatat.
    int child = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      ++failures;
      continue;
    }
    // The recursive call takes over and closes child; failures add up over the whole tree.
    failures += ChmodBelow(child);
  }
  return failures;
}

// Deletes everything in the open folder, logging each entry by its path. Takes
// ownership of folderFd.
void DeleteContents(int folderFd, const std::string& path) {
  DirHandle dir(fdopendir(folderFd));
  if (!dir) {
    close(folderFd);
    return;
  }
  int fd = dirfd(dir.get());
  while (struct dirent* entry = readdir(dir.get())) {
    const char* name = entry->d_name;
    // Unlike ChmodBelow, this walk uses SkippedByWalk, so a name such as ".x" is neither deleted
    // nor entered.
    if (SkippedByWalk(name)) continue;
    std::string child = path;
    AppendPathPart(child, name);
    struct stat st;
    // A failed fstatat also leaves isFolder false, so the entry is still tried with unlinkat; a
    // link to a folder is removed as a link and its target is left alone.
    bool isFolder = fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    if (!isFolder) {
      LogLine("Deleting FILE %s\n", child.c_str());
      if (unlinkat(fd, name, 0) != 0) LogLine("Failed to delete file %s\n", child.c_str());
      continue;
    }
    LogLine("Deleting DIR %s\n", child.c_str());
    // O_NOFOLLOW keeps the walk out of a folder that was replaced by a link after the fstatat.
    int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      LogLine("[DeleteFolder] Deleting from '%s' is NULL\n", child.c_str());
      LogLine("Failed to delete %s\n", child.c_str());
      continue;
    }
    DeleteContents(sub, child);
    // A folder that still holds a kept entry stays; that is not reported.
    unlinkat(fd, name, AT_REMOVEDIR);
  }
}

// Copies the bytes of one file; tag names the caller in the log lines. The files are
// opened before anything is read, so a missing destination folder leaves no trace.
int CopyBytes(const std::string& source, const std::string& destination, const char* tag) {
  FileHandle in(std::fopen(source.c_str(), "rbe"));
  if (!in) {
    LogLine("%s *************************** Unable to open source file for copy %s\n", tag,
            source.c_str());
    return 1;
  }
  FileHandle out(std::fopen(destination.c_str(), "wbe"));
  if (!out) {
    LogLine("%s *************************** Unable to open destination file for copy %s\n", tag,
            destination.c_str());
    return 1;
  }
  std::vector<char> block(kCopyBlockSize);
  bool writeFailed = false;
  for (;;) {
    size_t got = std::fread(block.data(), 1, block.size(), in.get());
    if (got > 0 && std::fwrite(block.data(), 1, got, out.get()) != got) {
      writeFailed = true;
      break;
    }
    // A short read means end of file or a read error; ferror below tells which.
    if (got < block.size()) break;
  }
  bool readFailed = std::ferror(in.get()) != 0;
  // Released so that the result of fclose can be checked, since buffered data is only written out
  // here; the FileHandle would drop that result.
  if (std::fclose(out.release()) != 0) writeFailed = true;
  if (readFailed) {
    LogLine("%s *************************** Failed to read %s\n", tag, source.c_str());
    return 1;
  }
  if (writeFailed) {
    LogLine("%s *************************** Failed to write %s\n", tag, destination.c_str());
    return 1;
  }
  return 0;
}

using FolderId = std::pair<dev_t, ino_t>;

int CopyFolderWalk(const std::string& source, const std::string& target,
                   std::vector<FolderId>& ancestors) {
  DirHandle dir(opendir(source.c_str()));
  if (!dir) {
    LogLine("[CopyFolder] SourceDir from '%s' is NULL\n", source.c_str());
    return 1;
  }
  struct stat self;
  // The folder's own device and inode go on the stack of folders being copied, and are popped
  // before returning.
  if (fstat(dirfd(dir.get()), &self) == 0) ancestors.emplace_back(self.st_dev, self.st_ino);
  int result = 0;
  while (struct dirent* entry = readdir(dir.get())) {
    const char* name = entry->d_name;
    if (SkippedByWalk(name)) continue;
    std::string sourcePath = JoinPath(source, name);
    std::string targetPath = JoinPath(target, name);
    struct stat st;
    // Anything stat does not show as a folder, a broken link included, goes to CopyBytes.
    if (!IsFolderFollowingLinks(sourcePath, &st)) {
      LogLine("[CopyFolder] Copying FILE %s\n", targetPath.c_str());
      // result is overwritten for each entry, but any non-zero value breaks out at once, so the
      // loop ends with 0 or with the first failure.
      result = CopyBytes(sourcePath, targetPath, "[CopyFolder]");
      if (result != 0) break;
      continue;
    }
    // Links are followed, so a link to a folder above would copy itself forever.
    bool loops = false;
    // Copying /a with a child link that points to /a gives the device and inode of the stack's
    // first entry, so that link is skipped.
    for (const FolderId& id : ancestors) loops = loops || (id == FolderId(st.st_dev, st.st_ino));
    if (loops) {
      LogLine("[CopyFolder] Skipping %s: it leads back to a folder being copied\n", sourcePath.c_str());
      continue;
    }
    LogLine("[CopyFolder] Copying DIR %s\n", targetPath.c_str());
    // Made before descending, since the walk writes into target without creating it.
    result = EnsureFolder(targetPath);
    if (result != 0) {
      LogLine("[CopyFolder] *************************** Failed to copy %s to %s (could not create target folder)\n",
              sourcePath.c_str(), targetPath.c_str());
      break;
    }
    result = CopyFolderWalk(sourcePath, targetPath, ancestors);
    if (result != 0) {
      // Each enclosing level logs its own failure line on the way up.
      LogLine("[CopyFolder] *************************** Failed to copy %s to %s\n", sourcePath.c_str(),
              targetPath.c_str());
      break;
    }
  }
  if (!ancestors.empty()) ancestors.pop_back();
  return result;
}

}  // namespace

void AppendPathPart(std::string& path, std::string_view name) {
  // "a" and "b" give "a/b", "a/" and "b" give "a/b" too, and an empty path gives "/b".
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
}

// Only the base's end is checked, so a part starting with "/" keeps it: "a" and "/b" give "a//b".
std::string JoinPath(std::string_view base, std::string_view part1) {
  std::string path(base);
  AppendPathPart(path, part1);
  return path;
}

std::string JoinPath(std::string_view base, std::string_view part1, std::string_view part2) {
  std::string path = JoinPath(base, part1);
  AppendPathPart(path, part2);
  return path;
}

std::string JoinPath(std::string_view base, std::string_view part1, std::string_view part2,
                     std::string_view part3) {
  std::string path = JoinPath(base, part1, part2);
  AppendPathPart(path, part3);
  return path;
}

std::string JoinPath(std::string_view base, std::string_view part1, std::string_view part2,
                     std::string_view part3, std::string_view part4) {
  std::string path = JoinPath(base, part1, part2, part3);
  AppendPathPart(path, part4);
  return path;
}

std::string JoinPath(std::string_view base, std::string_view part1, std::string_view part2,
                     std::string_view part3, std::string_view part4, std::string_view part5) {
  std::string path = JoinPath(base, part1, part2, part3, part4);
  AppendPathPart(path, part5);
  return path;
}

std::string AbsolutePath(std::string_view name) {
  // Only a leading "/" counts as absolute; an empty name gives the working folder plus "/", as
  // "/w" gives "/w/".
  if (!name.empty() && name.front() == '/') return std::string(name);
  std::string cwd = WorkingFolder();
  if (cwd.empty()) return std::string(name);
  AppendPathPart(cwd, name);
  return cwd;
}

// The prefix comes first: StartsWith("/a", "/a/b") is true, StartsWith("/a/b", "/a") false, and an
// empty prefix matches any text.
bool StartsWith(std::string_view prefix, std::string_view text) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

int LastIndexOf(std::string_view text, char c) {
  size_t at = text.rfind(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

bool FileExists(const std::string& path) {
  // Non-blocking, so that a named pipe in the way cannot stall the caller.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Any failed open counts as missing, including a file without read permission.
  if (fd < 0) {
    LogLine("[Utils] File does NOT exist: %s\n", path.c_str());
    return false;
  }
  close(fd);
  LogLine("[Utils] File exists: %s\n", path.c_str());
  return true;
}

int EnsureFolder(const std::string& path) {
  // An existing folder, or a link to one, is accepted without changing its mode.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return 0;
  }
  if (mkdir(path.c_str(), 0755) != 0) {
    // Another stage thread may have created it a moment ago.
    struct stat st;
    // EEXIST for something that is not a folder still gives -1.
    if (errno == EEXIST && IsFolderFollowingLinks(path, &st)) return 0;
    return -1;
  }
  // mkdir's mode is cut by the umask; the explicit change makes it exactly 0755.
  SetTreeMode755(path);
  return 0;
}

int SetTreeMode755(const std::string& path) {
  std::string change = "mode 755, recursive, on " + path;
  LogLine("[ChMod] Executing %s\n", change.c_str());
  // chmod follows a link at the path itself; only the entries beneath get ChmodBelow's no-follow
  // checks.
  if (chmod(path.c_str(), 0755) != 0) return 1;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // ENOTDIR means a plain file, for which the chmod above was all there was to do.
  if (fd < 0) return errno == ENOTDIR ? 0 : 1;
  // ChmodBelow takes the descriptor and returns a count of failed entries; any count above zero
  // becomes 1.
  return ChmodBelow(fd) == 0 ? 0 : 1;
}

int SetMode755(const std::string& path) {
  int result = chmod(path.c_str(), 0755);
  if (result != 0) LogLine("[ChMod] Unable to set 755 for %s\n", path.c_str());
  return result;
}

int CopyFile(const std::string& source, const std::string& destination) {
  LogLine("[Extractor] Copying FILE %s\n", destination.c_str());
  return CopyBytes(source, destination, "[Extractor]");
}

int CopyFolder(const std::string& source, const std::string& target) {
  std::vector<FolderId> ancestors;
  return CopyFolderWalk(source, target, ancestors);
}

int DeleteFolder(const std::string& path) {
  // O_NOFOLLOW makes a path that is itself a link fail here, so neither the link nor its target is
  // touched.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    LogLine("[DeleteFolder] Deleting from '%s' is NULL\n", path.c_str());
    return 1;
  }
  DeleteContents(fd, path);
  // rmdir's result is ignored; a folder that still holds kept entries remains, and 0 is returned
  // anyway.
  rmdir(path.c_str());
  return 0;
}

void Rename(const std::string& from, const std::string& to) {
  // Logged first because from and to may be relative paths.
  LogWorkingDir();
  // FileExists also holds for a plain file, which DeleteFolder cannot open as a folder, so such a
  // target stays for the rename below to meet.
  if (FileExists(to)) {
    LogLine("[Rename] The target already exists. Deleting.\n");
    DeleteFolder(to);
  }
  int error = 0;
  for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
    // Retrying does not help a move across filesystems (EXDEV); that case always ends in the copy
    // below.
    if (rename(from.c_str(), to.c_str()) == 0) {
      LogLine("[Rename] File '%s' renamed to '%s'\n", from.c_str(), to.c_str());
      return;
    }
    error = errno;
    // The last failure is not logged here; the FAIL line after the loop reports it with the same
    // errno.
    if (attempt == kRenameAttempts) break;
    LogLine("[Rename] Could not rename '%s' to '%s' [%d]\n", from.c_str(), to.c_str(), error);
    std::this_thread::sleep_for(kRenamePause);
  }
  LogLine("[Rename] [FAIL] Could not rename '%s' to '%s' [%d]\n", from.c_str(), to.c_str(), error);
  LogLine("[Rename] Can do no better than a copy on this filesystem\n");
  // CopyFolder needs an existing target, so the folder is made first; from is left in place after
  // the copy.
  EnsureFolder(to);
  LogLine("[Rename] Created folder %s\n", to.c_str());
  if (CopyFolder(from, to) == 0) {
    LogLine("[Rename] Copied %s to %s\n", from.c_str(), to.c_str());
  } else {
    LogLine("[Rename] Copy failed too! Severe filesystem issues.\n");
  }
}

// Empty quotes in the log line mean getcwd failed.
void LogWorkingDir() { LogLine("[Extractor] Working dir is '%s'\n", WorkingFolder().c_str()); }
