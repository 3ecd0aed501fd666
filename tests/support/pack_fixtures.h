// Test helpers for the packager: temporary folders, files, a shared test key, LZMA decoding.
#pragma once

#include <tomcrypt.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace packtest {

// A temporary folder removed with its content when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
void MakeFolders(const std::string& path);  // like mkdir -p

// A 2048-bit key made once per test program (4096-bit keys take too long for tests).
rsa_key* TestKey();
// A second, different key.
rsa_key* OtherTestKey();

// Decodes a whole .lzma stream with liblzma's own decoder; none when it is invalid.
std::optional<std::string> DecodeLzma(const std::string& compressed);

// Runs a command (argument list, no shell) and returns its exit status and its
// standard output and error together.
struct RunResult {
  int status = -1;
  std::string output;
};
RunResult RunProgram(const std::vector<std::string>& argv);

}  // namespace packtest
