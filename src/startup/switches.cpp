// Developer switches: extraction and download tests, processor probe, splash demonstration.
#include "startup/switches.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "archive/signature.h"
#include "archive/unarchiver.h"
#include "net/download.h"
#include "splash/splash.h"
#include "stream/pipe.h"
#include "stream/stages.h"
#include "util/encoding.h"
#include "util/exit.h"
#include "util/fs.h"
#include "util/log.h"

namespace {

constexpr const char kTestArchive[] = "test.p2.l2";
constexpr const char kTestTarget[] = "/tmp/test";
// The key the extraction test checks signatures with, as hex of a DER public key. It is
// a setting rather than part of the program, so no key is ever built in.
constexpr const char kTestKeyVariable[] = "VT_EXTRACTTEST_PUBLIC_KEY";
constexpr size_t kTestKeyBufferSize = 552;
constexpr int64_t kTestCopyLength = 63586021;
constexpr int32_t kTestCopyBlock = 1048576;
constexpr int32_t kTestPipeLabel = 2;

void InstallTestKey() {
  const char* hex = std::getenv(kTestKeyVariable);
  std::string_view text = hex != nullptr ? hex : "";
  std::vector<uint8_t> der(kTestKeyBufferSize, 0);
  int length = HexToBytes(der.data(), der.size(), text);
  LogLine("[Extractor] Processed public key of length %d\n", length);
  LogLine("[Extractor] Hex: %.*s\n", static_cast<int>(text.size()), text.data());
  if (length <= 0) return;  // no key configured: archives are taken unverified
  SetArchivePublicKey(ImportPublicKey(der.data(), static_cast<size_t>(length)));
}

// Copies up to kTestCopyLength bytes, then closes the output so the decoder ends even
// when the file held less than that or the stream had not ended by then.
void CopyTestArchive(StreamPipe& input, StreamPipe& output) {
  std::vector<uint8_t> block(kTestCopyBlock);
  int64_t missing = kTestCopyLength;
  while (missing > 0) {
    int32_t wanted = static_cast<int32_t>(std::min<int64_t>(missing, kTestCopyBlock));
    int32_t got = ReadPipe(input, block.data(), wanted);
    if (got < 0) break;
    if (WritePipe(output, block.data(), got) < 0) break;
    missing -= got;
  }
  ClosePipe(input);
  ClosePipe(output);
}

void Pause(unsigned seconds) {
  std::fflush(stdout);
  struct timespec interval = {static_cast<time_t>(seconds), 0};
  while (nanosleep(&interval, &interval) != 0) {
  }
}

void Say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

}  // namespace

int RunExtractTest() {
  FILE* file = std::fopen(kTestArchive, "rbe");
  InstallTestKey();
  if (file == nullptr) {
    Say("Could not open test.p2.l2");
    return 0;
  }
  // Entries create the folders below the target, not the target itself.
  EnsureFolder(kTestTarget);
  PipeRef compressed = StartFileReader(file);
  PipeRef unpackInput = CreatePipe(kTestPipeLabel, kPipeLarge);
  UnpackStageThreads stages = StartUnpackStages(unpackInput, kTestTarget);
  CopyTestArchive(*compressed, *unpackInput);
  if (stages.unlzmaer.joinable()) stages.unlzmaer.join();
  if (stages.unarchiver.joinable()) stages.unarchiver.join();
  return 0;
}

int RunDownloadTest2(const std::string& url) {
  std::printf("[DEBUG] Downloading %s\n", url.c_str());
  std::fflush(stdout);
  // A rejected archive takes its whole target folder with it, so the test never unpacks
  // into the shared /tmp itself but into a fresh folder of its own there.
  char target[] = "/tmp/vt-downloadtest-XXXXXX";
  if (mkdtemp(target) == nullptr) {
    Say("[DEBUG] Download FALED!");
    return 0;
  }
  std::printf("[DEBUG] Unpacking into %s\n", target);
  std::fflush(stdout);
  InstallTestKey();
  bool worked = DownloadAndUnarchive(url, target);
  Say(worked ? "[DEBUG] Download worked!" : "[DEBUG] Download FALED!");
  return 0;
}

int RunDownloadTest(const std::string& url) {
  DownloadToFile(url, "deleteme.tmp");
  return 0;
}

void RunArchProbe() {
  // Linux never runs the launcher translated from another processor type.
  Say("INTEL");
  ExitProcess(0);
}

void RunSplashDemo() {
  Say("[TestSplash] Initialising splash");
  splash::init();
  Say("[TestSplash] Configure splash to use bq_logo.png");
  splash::configureSplash("bq_logo.png");
  Say("[TestSplash] Show");
  splash::showSplash();
  Say("[TestSplash] SetProgress -1");
  splash::setProgress(-1);
  Say("[TestSplash] Sleep");
  Pause(1);
  splash::hideSplash();
  splash::hideSplash();
  splash::hideSplash();
  Pause(2);
  splash::showSplash();
  for (int value = 0; value <= 90; value += 10) {
    std::printf("[TestSplash] SetProgress %d\n", value);
    splash::setProgress(value);
    Say("[TestSplash] Sleep");
    Pause(1);
  }
  Say("[TestSplash] SetProgress 100");
  splash::setProgress(100);
  ExitProcess(1);
}
