// Hand-made archive streams, temporary folders and tree snapshots for archive tests.
#pragma once

#include <tomcrypt.h>

#include <map>
#include <string>

// One entry as raw stream bytes. The type is text so that odd types can be written.
std::string FolderEntry(const std::string& path);
std::string FileEntry(const std::string& type, const std::string& path, const std::string& content);
// The signature block over the mixed digest of `archive` (everything before the block).
std::string SignatureBlock(const std::string& archive, rsa_key* key);
// The same bytes as an ".lzma" stream (size in the header).
std::string Compressed(const std::string& bytes);

// A fresh folder below /tmp, removed with its content at the end of the scope.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Feeds the bytes through a pipe from another thread (closing it at the end) and runs
// UnarchiveStream into the folder.
void UnarchiveBytes(const std::string& bytes, const std::string& folder);

// Relative path -> content for files, "<dir 755>" style marks for folders.
std::map<std::string, std::string> TreeOf(const std::string& folder);

// Sets the process-wide archive key for the scope, then clears it.
class ScopedArchiveKey {
 public:
  explicit ScopedArchiveKey(rsa_key* key);
  ~ScopedArchiveKey();
};
