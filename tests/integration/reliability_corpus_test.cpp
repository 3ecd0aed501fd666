// The bad-input corpus: every file is fed to its reader and must be refused or read safely.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>

#include "archive/signature.h"
#include "archive/unarchiver.h"
#include "launch/launch_file.h"
#include "pack/signer.h"
#include "splash/png_image.h"
#include "startup/wrapper_tail.h"
#include "support/pack_fixtures.h"
#include "support/startup_fixtures.h"
#include "util/encoding.h"

namespace {

namespace fs = std::filesystem;
using startuptest::ReadFile;

// Every entry in this folder except README needs a key in Checks() and a README line that begins
// with its name followed by a space; the test at the end fails otherwise.
const std::string kCorpus = VT_SOURCE_DIR "/tests/data/bad";

// How a forked child ended: its exit status, or -1 and the signal.
struct ChildEnd {
  // Stays -1 when the child did not exit normally, and also when fork or waitpid failed, so such a
  // failure can never pass a check that expects status 0 or 1.
  int status = -1;
  // Stays 0 when the child was not ended by a signal, so a clean exit and a failed fork both read
  // as signal 0.
  int signal = 0;
};

// Runs the body in a child process (the readers may end the process on refusal); the
// child exits 0 when the body returns. Its output is dropped.
ChildEnd InChild(const std::function<void()>& body) {
  // Flushes before forking; otherwise text still buffered in the parent would be copied into the
  // child and printed twice.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    // Only the child's stdout is sent to /dev/null; the parent's output is untouched.
    std::freopen("/dev/null", "w", stdout);
    // The default action of SIGALRM ends the process, so a reader that loops for 60 seconds shows
    // up as a nonzero signal.
    alarm(60);  // a hang shows as SIGALRM
    body();
    std::fflush(stdout);
    // _exit skips atexit handlers and static destructors, including the test framework's own, so
    // the child does not run the parent's teardown. A body that returns gives status 0, which
    // ExpectArchiveRejected counts as a failure.
    _exit(0);
  }
  int status = 0;
  ChildEnd end;
  // A failed fork or wait returns the defaults, status -1 and signal 0.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return end;
  if (WIFEXITED(status)) end.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

std::string Path(const std::string& name) { return kCorpus + "/" + name; }

// An archive file extracted with the test key set, into a target beside a canary.
void ExpectArchiveRejected(const std::string& name) {
  // The scratch folder holds only target and canary, so any other name in it afterwards was
  // written by the extractor.
  startuptest::ScratchDir base;
  std::string target = base / "target";
  std::string canary = base / "canary";
  fs::create_directory(target);
  fs::create_directory(canary);
  // The file is read in the parent, so the child only sets up the key and extracts.
  std::string bytes = ReadFile(Path(name));
  ChildEnd end = InChild([&] {
    EnsureMathProvider();
    // The test key goes out as DER and comes back in through ImportPublicKey, so extraction checks
    // signatures against that key.
    std::vector<uint8_t> der = *ExportPublicKeyDer(packtest::TestKey());
    SetArchivePublicKey(ImportPublicKey(der.data(), der.size()));
    PipeRef pipe = startuptest::PipeWith(bytes);
    // A refused archive is expected to end the child with status 1; if UnarchiveStream returns
    // instead, the child exits 0 and the status check fails.
    UnarchiveStream(*pipe, target);
  });
  EXPECT_EQ(end.signal, 0) << name;
  EXPECT_EQ(end.status, 1) << name << ": the archive must be rejected";
  // The target existed before the run, so this requires the refusal to remove the folder itself,
  // not just leave it empty.
  EXPECT_FALSE(fs::exists(target)) << name << ": the rejected archive's folder stays";
  EXPECT_TRUE(fs::is_empty(canary)) << name;
  EXPECT_EQ(startuptest::ListFolder(base.path()), std::vector<std::string>{"canary"}) << name;
  // Checked for every archive file, not only the one whose entry names an absolute path.
  EXPECT_FALSE(fs::exists("/tmp/vt-bad-corpus-absolute.txt")) << name;
}

WrapperTail StaticFieldsOf(const std::string& name) {
  // Runs in this process, not in a child, so reading static fields from these files must return
  // rather than end the process.
  PipeRef pipe = startuptest::PipeWith(ReadFile(Path(name)));
  return ReadStaticFields(*pipe);
}

DynamicState ParamsOf(const std::string& name, PropertyBlock& block) {
  // The caller owns the block, so the tests can check how much of it the reader filled.
  PipeRef pipe = startuptest::PipeWith(ReadFile(Path(name)));
  DynamicState state;
  ReadDynamicPropertiesFrom(*pipe, block, state);
  return state;
}

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;
// The "e" mode is the glibc close-on-exec flag. A missing file gives an empty FilePtr, and
// unique_ptr never calls its deleter on null.
FilePtr Open(const std::string& name) { return FilePtr(std::fopen(Path(name).c_str(), "rbe")); }

struct PngSeen {
  bool loaded = false;
  bool started = false;  // the row format was settled (pixel memory comes next)
};
PngSeen LoadPng(const std::string& name) {
  PngSeen seen;
  PngReadHandlers handlers;
  // Returning true lets the read go on; the flag records only that the reader got as far as
  // settling the row format.
  handlers.start = [&] {
    seen.started = true;
    return true;
  };
  // Rows are thrown away, because only success and how far the reader got are checked.
  handlers.row = [](uint32_t, const uint8_t*) {};
  seen.loaded = ReadPngRgba(Path(name), handlers);
  return seen;
}

// One check per corpus file; a file without a check fails the test below.
const std::map<std::string, std::function<void(const std::string&)>>& Checks() {
  // Built once, on the first call. Its keys must match the corpus file names exactly.
  static const std::map<std::string, std::function<void(const std::string&)>> checks = {
      {"archive-dotdot-path", ExpectArchiveRejected},
      {"archive-dotdot-inside", ExpectArchiveRejected},
      {"archive-dotdot-folder", ExpectArchiveRejected},
      {"archive-absolute-path", ExpectArchiveRejected},
      {"archive-negative-length", ExpectArchiveRejected},
      {"archive-length-beyond-stream", ExpectArchiveRejected},
      {"archive-unsigned", ExpectArchiveRejected},
      {"archive-signature-huge-length", ExpectArchiveRejected},
      {"archive-signature-not-hex", ExpectArchiveRejected},
      {"archive-signature-truncated", ExpectArchiveRejected},
      {"archive-inline-bad-lzma", ExpectArchiveRejected},
      {"archive-overlong-type", ExpectArchiveRejected},
      {"tail-truncated-fields",
       [](const std::string& name) {
         WrapperTail tail = StaticFieldsOf(name);
         // The file ends after five fields: those keep what was read, and every later field stays
         // empty.
         EXPECT_EQ(tail.fieldsRead, 5);
         EXPECT_EQ(tail.minSplashMs, "1000");
         EXPECT_EQ(tail.signaturePublicKey, "");
       }},
      {"tail-overlong-fields",
       [](const std::string& name) {
         WrapperTail tail = StaticFieldsOf(name);
         EXPECT_EQ(tail.fieldsRead, 14);
         // Each cut field keeps one byte fewer than its buffer: 1023 of 1024 here, 4999 of 5000
         // for the update URL, 19 of 20 for the repair and reinstall fields, and one byte of 2 for
         // skipSystemJre.
         EXPECT_EQ(tail.appName, std::string(1023, 'N'));
         EXPECT_EQ(tail.appVersion, "1") << "the field after a cut one stays aligned";
         EXPECT_EQ(tail.updateUrl, std::string(4999, 'U'));
         EXPECT_EQ(tail.skipSystemJre, "y");
         EXPECT_EQ(tail.repairParameter, std::string(19, 'R'));
         EXPECT_EQ(tail.reinstallParameter, std::string(19, 'I'));
       }},
      {"params-absurd-count",
       [](const std::string& name) {
         PropertyBlock block;
         DynamicState state = ParamsOf(name, block);
         // The count is far larger than the data, and reading stops at the end of the stream with
         // the only pair present.
         EXPECT_EQ(state.pairs.size(), 1u);
         EXPECT_EQ(state.jreName, "J");
       }},
      {"params-negative-count",
       [](const std::string& name) {
         PropertyBlock block;
         DynamicState state = ParamsOf(name, block);
         // A negative count reads no pairs and leaves the block at length 0.
         EXPECT_TRUE(state.pairs.empty());
         EXPECT_EQ(PropertyBlockLength(block), 0u);
       }},
      {"params-value-over-limit",
       [](const std::string& name) {
         PropertyBlock block;
         DynamicState state = ParamsOf(name, block);
         ASSERT_EQ(state.pairs.size(), 2u);
         // The over-long value is cut to 199999 bytes, and the pair after it is still read, so the
         // JRE name stays J.
         EXPECT_EQ(state.pairs[1].second.size(), 199999u);
         EXPECT_EQ(state.jreName, "J");
         // The block is not filled to its capacity by the cut value.
         EXPECT_LT(PropertyBlockLength(block), block.bytes.size());
       }},
      {"params-name-over-limit",
       [](const std::string& name) {
         PropertyBlock block;
         DynamicState state = ParamsOf(name, block);
         ASSERT_EQ(state.pairs.size(), 1u);
         // A name is cut to 1023 bytes and its value still pairs with it.
         EXPECT_EQ(state.pairs[0].first, std::string(1023, 'k'));
         EXPECT_EQ(state.pairs[0].second, "x");
       }},
      {"params-slash-in-jre-name",
       [](const std::string& name) {
         PropertyBlock block;
         EXPECT_EQ(ParamsOf(name, block).jreName, "");
       }},
      {"params-splash-not-base64",
       [](const std::string& name) {
         PropertyBlock block;
         EXPECT_FALSE(ParamsOf(name, block).splashImage.has_value());
       }},
      {"wrapper-no-markers",
       [](const std::string& name) {
         // Reading from a path ends the process when the marker is missing, so the call runs in a
         // child and the child must end with status 1.
         ChildEnd end = InChild([&] {
           PropertyBlock block;
           DynamicState state;
           ReadDynamicProperties(Path(name), block, state);
         });
         EXPECT_EQ(end.signal, 0);
         EXPECT_EQ(end.status, 1) << "a wrapper without its Params marker ends the run";
       }},
      {"wrapper-params-region-cut",
       [](const std::string& name) {
         PropertyBlock block;
         DynamicState state;
         // Unlike the missing-marker case, a cut region must let the call return in this process.
         ReadDynamicProperties(Path(name), block, state);
         EXPECT_TRUE(state.pairs.empty()) << "a pair without its value is not used";
       }},
      {"launch-counts-beyond-content",
       [](const std::string& name) {
         FilePtr file = Open(name);
         ASSERT_TRUE(file);
         EXPECT_EQ(ReadFileNumber(file.get(), "LaunchFile VER"), 6);
         // Skips the seven strings between the version and the class path count.
         for (int i = 0; i < 7; ++i) ReadFileString(file.get(), "field", kLaunchStringSize);
         EXPECT_EQ(ReadFileNumber(file.get(), "Classpath Count"), 1000000000000);
         EXPECT_EQ(ReadFileString(file.get(), "Classpath Entry", kLaunchStringSize), "gu.jar");
         // Past the one entry, a read returns an empty string and leaves the stream at EOF, which
         // is the only way a loop driven by the 10^12 count can stop.
         EXPECT_EQ(ReadFileString(file.get(), "Classpath Entry", kLaunchStringSize), "");
         EXPECT_TRUE(std::feof(file.get())) << "the reader reports the end, so a count loop can stop";
       }},
      {"launch-overlong-strings",
       [](const std::string& name) {
         FilePtr file = Open(name);
         ASSERT_TRUE(file);
         EXPECT_EQ(ReadFileNumber(file.get(), "LaunchFile VER"), 6);
         EXPECT_EQ(ReadFileString(file.get(), "Class", kLaunchStringSize), std::string(1023, 'C'));
         // The rest of a cut string is where the next read begins.
         EXPECT_EQ(ReadFileString(file.get(), "Class OnUpdate", kLaunchStringSize), std::string(1023, 'C'));
         // Ends only because each read moves forward until EOF is set, and no piece may be longer
         // than 1023 bytes.
         while (!std::feof(file.get())) {
           EXPECT_LE(ReadFileString(file.get(), "field", kLaunchStringSize).size(), 1023u);
         }
       }},
      {"lso-count-int64-max",
       [](const std::string& name) {
         FilePtr file = Open(name);
         ASSERT_TRUE(file);
         // The largest int64 is read back exactly, with no overflow.
         EXPECT_EQ(ReadFileNumber(file.get(), "LSO Count"), std::numeric_limits<int64_t>::max());
         EXPECT_EQ(ReadFileString(file.get(), "LSO Entry", kLaunchStringSize), "-Dx=1");
         // One read past the single entry is enough to reach EOF.
         ReadFileString(file.get(), "LSO Entry", kLaunchStringSize);
         EXPECT_TRUE(std::feof(file.get()));
       }},
      {"png-truncated", [](const std::string& name) { EXPECT_FALSE(LoadPng(name).loaded); }},
      {"png-huge-dimensions",
       [](const std::string& name) {
         PngSeen seen = LoadPng(name);
         EXPECT_FALSE(seen.loaded);
         // Both the pixel count and the dimensions must be refused before the start handler runs.
         EXPECT_FALSE(seen.started) << "an absurd size must be refused before any pixel memory is taken";
       }},
      {"png-too-many-pixels",
       [](const std::string& name) {
         PngSeen seen = LoadPng(name);
         EXPECT_FALSE(seen.loaded);
         EXPECT_FALSE(seen.started) << "an absurd size must be refused before any pixel memory is taken";
       }},
      {"png-bad-crc", [](const std::string& name) { EXPECT_FALSE(LoadPng(name).loaded); }},
      {"png-short-image-data", [](const std::string& name) { EXPECT_FALSE(LoadPng(name).loaded); }},
      {"png-not-a-png", [](const std::string& name) { EXPECT_FALSE(LoadPng(name).loaded); }},
      {"hex-odd-length",
       [](const std::string& name) {
         // Bytes preset to 0xEE show which positions the decoder wrote.
         std::vector<uint8_t> bytes(8, 0xEE);
         // Three bytes decoded, the fourth set to 0, and the last four untouched: a zero is
         // written right after the decoded bytes and nothing past it.
         EXPECT_EQ(HexToBytes(bytes.data(), bytes.size(), ReadFile(Path(name))), 3);
         EXPECT_EQ(bytes, (std::vector<uint8_t>{0xAB, 0xCD, 0x0E, 0, 0xEE, 0xEE, 0xEE, 0xEE}));
       }},
      {"hex-not-hex",
       [](const std::string& name) {
         std::vector<uint8_t> bytes(8, 0xEE);
         // Decoding stops after one byte, and the byte after it is set to 0.
         EXPECT_EQ(HexToBytes(bytes.data(), bytes.size(), ReadFile(Path(name))), 1);
         EXPECT_EQ(bytes[0], 0x12);
         EXPECT_EQ(bytes[1], 0);
       }},
      {"base64-misaligned",
       [](const std::string& name) { EXPECT_FALSE(Base64Decode(ReadFile(Path(name))).has_value()); }},
      {"base64-bad-characters",
       [](const std::string& name) {
         // Bad characters do not make decoding fail, and the result stays at six bytes or fewer.
         auto decoded = Base64Decode(ReadFile(Path(name)));
         ASSERT_TRUE(decoded.has_value());
         EXPECT_LE(decoded->size(), 6u);
       }},
  };
  return checks;
}

TEST(ReliabilityCorpusTest, EveryBadInputIsRefusedOrReadSafely) {
  // Without the corpus folder, the listing below would be empty and the test would pass.
  ASSERT_TRUE(fs::is_directory(kCorpus));
  std::string readme = ReadFile(kCorpus + "/README");
  for (const std::string& name : startuptest::ListFolder(kCorpus)) {
    if (name == "README") continue;
    SCOPED_TRACE(name);
    // The name is searched for after a newline, so a match on the README's first line is not
    // found.
    EXPECT_NE(readme.find("\n" + name + " "), std::string::npos) << "no README line says why " << name << " is bad";
    auto check = Checks().find(name);
    if (check == Checks().end()) {
      // Marks the test failed and moves on to the other files.
      ADD_FAILURE() << "no check for corpus file " << name;
      continue;
    }
    check->second(name);
  }
}

}  // namespace
