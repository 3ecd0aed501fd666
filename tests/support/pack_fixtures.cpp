// Test helpers for the packager.
#include "support/pack_fixtures.h"

#include <lzma.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "pack/signer.h"

// Passed to posix_spawn so the child inherits the test's environment.
extern char** environ;

namespace packtest {

TempDir::TempDir() {
  // Placed under std::filesystem::temp_directory_path, unlike the fixed /tmp of RunProgram's
  // output file.
  std::string templ = (std::filesystem::temp_directory_path() / "vtpack-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Throws when opening or writing fails.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void MakeFolders(const std::string& path) { std::filesystem::create_directories(path); }

namespace {
rsa_key* MakeKey() {
  std::string error;
  RsaKeyPtr key = GenerateKey(2048, &error);
  if (!key) throw std::runtime_error(error);
  return key.release();  // lives for the whole test program
}
}  // namespace

rsa_key* TestKey() {
  // Made on the first call only; the two functions each hold their own static, so they return two
  // distinct keys.
  static rsa_key* key = MakeKey();
  return key;
}

rsa_key* OtherTestKey() {
  static rsa_key* key = MakeKey();
  return key;
}

std::optional<std::string> DecodeLzma(const std::string& compressed) {
  lzma_stream strm = LZMA_STREAM_INIT;
  // lzma_alone_decoder reads the .lzma format with no memory limit; all input is given at once, so
  // LZMA_FINISH is used and output is drained 64 KiB at a time while lzma_code returns LZMA_OK.
  if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK) return std::nullopt;
  std::string out;
  std::vector<uint8_t> buffer(1 << 16);
  strm.next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  strm.avail_in = compressed.size();
  lzma_ret ret;
  do {
    strm.next_out = buffer.data();
    strm.avail_out = buffer.size();
    ret = lzma_code(&strm, LZMA_FINISH);
    out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - strm.avail_out);
  } while (ret == LZMA_OK);
  size_t trailing = strm.avail_in;
  lzma_end(&strm);
  // Valid only when the stream ends and no input is left, so bytes appended after a correct stream
  // give none.
  if (ret != LZMA_STREAM_END || trailing != 0) return std::nullopt;
  return out;
}

// posix_spawn does not search PATH, so argv[0] must be a path; status is the exit code or 128 plus
// the signal, e.g. 137 for SIGKILL, and stays -1 if the temp file or the spawn fails.
RunResult RunProgram(const std::vector<std::string>& argv) {
  RunResult result;
  char outTemplate[] = "/tmp/vtpack-out-XXXXXX";
  int fd = mkstemp(outTemplate);
  if (fd < 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  posix_spawn_file_actions_adddup2(&actions, fd, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(fd);
  result.output = ReadFile(outTemplate);
  unlink(outTemplate);
  return result;
}

}  // namespace packtest
