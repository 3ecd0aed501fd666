// Helpers shared by the fuzz drivers: scratch folders, pipes holding the input, the exit trap.
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace fuzzsupport {
namespace {

// Per-thread flag: only the thread that called MarkDriverThread sees true, so ExitProcess throws
// there and ends every other thread.
thread_local bool gDriverThread = false;

// Created once, on first use, below TMPDIR, or below /tmp when TMPDIR is unset or empty; if it
// cannot be made, no driver can run, so the process aborts.
const std::string& ScratchRoot() {
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vt-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return root;
}

// Removes the scratch root when the fuzzer ends normally.
struct RootCleaner {
  // Runs at static destruction. The root stays empty until FreshFolder is first called, so a run
  // that never asked for a folder removes nothing.
  ~RootCleaner() {
    if (!root.empty()) RemoveTree(root);
  }
  std::string root;
};
RootCleaner gCleaner;

}  // namespace

void MarkDriverThread() { gDriverThread = true; }
bool OnDriverThread() { return gDriverThread; }

PipeRef ClosedPipeWith(const uint8_t* data, size_t size) {
  // The capacity holds the whole input, so the write does not wait for a reader; at least 1
  // because an empty input still needs a pipe. Closing it makes readers see the end right after
  // the bytes.
  PipeRef pipe = CreatePipe(1, static_cast<int32_t>(size > 0 ? size : 1));
  if (size > 0) WritePipe(*pipe, data, static_cast<int32_t>(size));
  ClosePipe(*pipe);
  return pipe;
}

std::string FreshFolder() {
  // Registers the root for removal at exit on first use.
  if (gCleaner.root.empty()) gCleaner.root = ScratchRoot();
  // One counter for the whole process, giving f0, f1, …; no name is used twice in a run.
  static unsigned counter = 0;
  std::string path = ScratchRoot() + "/f" + std::to_string(counter++);
  std::filesystem::create_directory(path);
  return path;
}

void RemoveTree(const std::string& path) {
  std::error_code ignored;
  // Folders the product made read-only must be writable again to be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ignored);
       !ignored && it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Only real folders, not links, get owner permissions added, so their contents can be deleted
    // without acting on targets outside the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path, ignored);
}

bool WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  // write may write fewer bytes than asked, so it loops; an error or a zero-byte write stops it,
  // and the result is then false.
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == size;
}

bool CanaryUntouched(const std::string& canary) {
  std::error_code ignored;
  // A missing canary sets the error code, so a canary that was deleted also counts as touched.
  return std::filesystem::is_empty(canary, ignored) && !ignored;
}

}  // namespace fuzzsupport
