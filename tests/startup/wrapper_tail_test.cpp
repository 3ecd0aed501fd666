// Wrapper tail reader: markers, marker search, Params region, dynamic and static properties.
#include "startup/wrapper_tail.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "stream/pipe_strings.h"
#include "support/startup_fixtures.h"
#include "support/startup_wrapper.h"

namespace {

using startuptest::CaptureOutput;
using startuptest::MarkerBytes;
using startuptest::ScratchDir;
using startuptest::WriteFile;

// These are the fourteen static fields in their stored order. Index 0 is the application name, 1
// the application version, 2 the JRE version and 3 the GU version. Index 7 is the install type, 10
// the update URL, and 12 and 13 the repair and reinstall parameters.
const std::vector<std::string> kFields = {
    "Demo", "7", "", "3", "1500", "", "1", "perm_user", "/S", "8", "http://0.0.254.254", "", "/R", "/I"};

// Builds a byte string from integer values so that marker slices, including zero bytes, can be
// compared exactly.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Spot slices of the tail marker and the Params marker are checked against fixed sequences. The
// closing marker must be the Params marker reversed byte for byte.
TEST(MarkersTest, BytesAreTheFormatsSequences) {
  std::string tail = MarkerBytes(TailMarker());
  ASSERT_EQ(tail.size(), kTailMarkerSize);
  EXPECT_EQ(tail.substr(0, 8), Bytes({0x1D, 0x43, 0x2A, 0x50, 0x5B, 0x7A, 0x1F, 0x64}));
  EXPECT_EQ(tail.substr(44, 8), Bytes({0x3D, 0x57, 0x49, 0x00, 0x11, 0x29, 0x05, 0x65}));
  EXPECT_EQ(tail.substr(120, 8), Bytes({0x47, 0x2D, 0x1A, 0x55, 0x2C, 0x2F, 0x42, 0x63}));

  std::string params = MarkerBytes(ParamsMarker());
  ASSERT_EQ(params.size(), kParamsMarkerSize);
  EXPECT_EQ(params.substr(0, 8), Bytes({0x59, 0xBD, 0xC9, 0x52, 0xAA, 0x35, 0xAD, 0xBB}));
  EXPECT_EQ(params.substr(56, 8), Bytes({0x51, 0xB1, 0x19, 0x1C, 0x3C, 0xE2, 0x94, 0xD8}));

  std::string closing = MarkerBytes(ClosingMarker());
  EXPECT_EQ(closing, std::string(params.rbegin(), params.rend()));
}

TEST(MarkersTest, LauncherBinaryHoldsNoMarker) {
  // The reader takes the first occurrence in the file, so the launcher itself must
  // never contain either marker.
  std::string binary = startuptest::ReadFile(VT_BINARY_DIR "/vantorel");
  // An empty read means the launcher binary is not at the build path, so the check is skipped
  // rather than failed.
  if (binary.empty()) GTEST_SKIP() << "launcher not built";
  EXPECT_EQ(binary.find(MarkerBytes(TailMarker())), std::string::npos);
  EXPECT_EQ(binary.find(MarkerBytes(ParamsMarker())), std::string::npos);
  EXPECT_EQ(binary.find(MarkerBytes(ClosingMarker())), std::string::npos);
}

// FindMarker returns how many bytes it consumed, up to and including the 128-byte tail marker, or
// -1. "after a partial match" gives 60 + 128 = 188, so a prefix that fails must not hide the full
// marker that starts inside the scanned bytes. The block cases put the marker across and just
// after a 1 MiB boundary.
TEST(FindMarkerTest, ConsumesUpToTheFirstOccurrence) {
  const std::string marker = MarkerBytes(TailMarker());
  const size_t block = 1 << 20;
  struct Case {
    const char* what;
    std::string content;
    int64_t consumed;  // -1: not found
  };
  const Case cases[] = {
      {"at the start", marker + "X", 128},
      {"after other bytes", "abc" + marker + "X", 131},
      {"after a partial match", marker.substr(0, 60) + marker + "X", 188},
      {"first of two", "ab" + marker + "X" + marker + "Y", 130},
      {"across a search block boundary", std::string(block - 50, 'z') + marker + "X",
       static_cast<int64_t>(block - 50 + 128)},
      {"right after a block boundary", std::string(block, 'z') + marker + "X", static_cast<int64_t>(block + 128)},
      {"missing", std::string(5000, 'z'), -1},
      {"cut short by the end of the file", "ab" + marker.substr(0, 127), -1},
      {"empty file", "", -1},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    std::string path = dir / "file";
    WriteFile(path, c.content);
    // The file is closed by unique_ptr at the end of each row, even when an assertion returns
    // early.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    ASSERT_TRUE(file);
    int64_t consumed = 0;
    std::string log = CaptureOutput([&] { consumed = FindMarker(file.get(), TailMarker(), "Tail"); });
    EXPECT_EQ(consumed, c.consumed) << c.what;
    if (c.consumed >= 0) {
      // After a successful search the stream must stand on the byte right after the marker.
      EXPECT_EQ(std::fgetc(file.get()), 'X') << c.what << ": the file stands right after the marker";
    } else {
      // Any failure, including a marker cut short at the end of the file or an empty file, logs
      // the marker's name.
      EXPECT_NE(log.find("Could not find marker: Tail\n"), std::string::npos) << c.what;
    }
  }
}

// Each test gets its own scratch directory and an empty property block shared by its ReadFrom
// calls.
class ParamsStreamTest : public ::testing::Test {
 protected:
  // Reads the dynamic properties of a file with the given content.
  DynamicState ReadFrom(const std::string& content, std::string* log = nullptr) {
    std::string path = dir_ / "wrapper";
    // The wrapper file is written executable, mode 0755.
    WriteFile(path, content, 0755);
    DynamicState state;
    std::string output = CaptureOutput([&] { ReadDynamicProperties(path, block_, state); });
    if (log != nullptr) *log = output;
    return state;
  }
  ScratchDir dir_;
  PropertyBlock block_;
};

TEST_F(ParamsStreamTest, ReadsTheRegionAtTheEndOfTheFile) {
  std::string log;
  // WrapperBytes takes the program bytes, the static fields, extra payload bytes and the dynamic
  // pairs for the Params region.
  DynamicState state = ReadFrom(startuptest::WrapperBytes("ELF-stand-in", kFields, "", {{"jre_name", "MyJre"}}), &log);
  EXPECT_EQ(state.jreName, "MyJre");
  EXPECT_NE(log.find("[Extractor] Found Params marker. Extracting now...\n"), std::string::npos);
  EXPECT_NE(log.find("+++ Processing 1 dynamic properties\n"), std::string::npos);
}

TEST_F(ParamsStreamTest, RegionAtTheEndWinsOverAMarkerInsideThePayload) {
  // A payload that happens to contain a Params region of its own (for example an
  // embedded wrapper) must not be taken for the real one at the end.
  std::string decoy = startuptest::ParamsRegion({{"jre_name", "Decoy"}});
  DynamicState state = ReadFrom(startuptest::WrapperBytes("exe", kFields, decoy, {{"jre_name", "Real"}}));
  EXPECT_EQ(state.jreName, "Real");
}

TEST_F(ParamsStreamTest, FallsBackToTheForwardScanWhenTheEndIsNotARegion) {
  // Bytes appended after the closing marker: the region is no longer the last bytes,
  // and the forward scan still finds it.
  std::string content = startuptest::WrapperBytes("exe", kFields, "", {{"jre_name", "Scanned"}}) + "trailing";
  EXPECT_EQ(ReadFrom(content).jreName, "Scanned");
}

// The log goes to standard output; a death test looks at standard error.
void WithLogOnStderr(const std::function<void()>& body) {
  // Points standard output at standard error, so the regex of EXPECT_EXIT sees the log lines.
  // EXPECT_EXIT runs the statement in a child process, so the redirection does not reach later
  // tests.
  dup2(STDERR_FILENO, STDOUT_FILENO);
  body();
}

// A 300000-byte file with no Params marker must end the process with exit code 1.
TEST_F(ParamsStreamTest, MissingMarkerEndsTheRun) {
  std::string path = dir_ / "no-params";
  WriteFile(path, std::string(300000, 'x'));
  PropertyBlock block;
  DynamicState state;
  EXPECT_EXIT(WithLogOnStderr([&] { ReadDynamicProperties(path, block, state); }), ::testing::ExitedWithCode(1),
              "Could not find marker: Params");
}

// A missing file ends the process with code 1 in both readers, each naming the file in its own
// message.
TEST_F(ParamsStreamTest, UnreadableFileEndsTheRun) {
  PropertyBlock block;
  DynamicState state;
  std::string path = dir_ / "missing";
  EXPECT_EXIT(WithLogOnStderr([&] { ReadDynamicProperties(path, block, state); }), ::testing::ExitedWithCode(1),
              "Failed to extract wrapper params - couldn't open file .*/missing");
  EXPECT_EXIT(WithLogOnStderr([&] { OpenTailStream(path); }), ::testing::ExitedWithCode(1),
              "Failed to extract wrapper tail - couldn't open file .*/missing");
}

// ReadDynamicPropertiesFrom expects its input to begin right after the Params marker, so the
// marker bytes are cut off before the region goes into a pipe.
DynamicState ParsePairs(const std::vector<std::pair<std::string, std::string>>& pairs, PropertyBlock& block,
                        std::string* log = nullptr) {
  std::string region = startuptest::ParamsRegion(pairs);
  // The pipe carries what follows the marker.
  PipeRef pipe = startuptest::PipeWith(region.substr(kParamsMarkerSize));
  DynamicState state;
  std::string output = CaptureOutput([&] { ReadDynamicPropertiesFrom(*pipe, block, state); });
  if (log != nullptr) *log = output;
  return state;
}

TEST(DynamicPropertiesTest, SpecialNamesSetTheRunState) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> pairs;
    bool silent, repair, reinstall, autoTest, hasUrl;
  };
  const Case cases[] = {
      {"no pairs", {}, false, false, false, false, false},
      {"a later false never clears silent", {{"show_no_ui", "true"}, {"show_no_ui", "false"}}, true, false, false,
       false, false},
      {"values other than exactly true", {{"show_no_ui", "TRUE"}, {"repair", "yes"}, {"reinstall", "1"}}, false,
       false, false, false, false},
      {"repair and reinstall", {{"repair", "true"}, {"reinstall", "true"}}, false, true, true, false, false},
      {"auto test by presence alone", {{"wrapper_autotest", "false"}}, false, false, false, true, false},
      {"names compare case-sensitively", {{"Show_No_UI", "true"}, {"Update_URL", "x"}}, false, false, false, false,
       false},
      {"update url", {{"update_url", "http://u"}}, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    PropertyBlock block;
    DynamicState state = ParsePairs(c.pairs, block);
    EXPECT_EQ(state.silent, c.silent) << c.what;
    EXPECT_EQ(state.repair, c.repair) << c.what;
    EXPECT_EQ(state.reinstall, c.reinstall) << c.what;
    EXPECT_EQ(state.autoTest, c.autoTest) << c.what;
    EXPECT_EQ(state.hasUpdateUrl, c.hasUrl) << c.what;
    EXPECT_EQ(state.pairs, c.pairs) << c.what;
  }
}

// Every pair is added with the "vtdyna_" prefix. An empty value is stored as the single byte 0x04,
// and log indexes count from 0.
TEST(DynamicPropertiesTest, EveryPairGoesIntoTheBlockInOrder) {
  PropertyBlock block;
  std::string log;
  DynamicState state = ParsePairs({{"update_url", "http://u"}, {"empty", ""}, {"jre_name", "J8"}}, block, &log);
  std::string used(block.bytes.begin(), block.bytes.begin() + static_cast<long>(PropertyBlockLength(block)));
  EXPECT_EQ(used, std::string("vtdyna_update_url\0http://u\0vtdyna_empty\0\x04\0vtdyna_jre_name\0J8", 60));
  EXPECT_EQ(state.updateUrl, "http://u");
  EXPECT_EQ(state.jreName, "J8");
  EXPECT_NE(log.find("[DynProps] Dynamic Update URL: http://u\n"), std::string::npos);
  EXPECT_NE(log.find("[DynProps] JRE name from dynamic launch properties is J8\n"), std::string::npos);
  EXPECT_NE(log.find("[DynProps] Dynamic Param 1: empty=[]\n"), std::string::npos);
}

// A jre_name holding '/' is logged and skipped, and the earlier "J8" stays.
TEST(DynamicPropertiesTest, JreNameWithASlashIsIgnored) {
  PropertyBlock block;
  std::string log;
  DynamicState state = ParsePairs({{"jre_name", "J8"}, {"jre_name", "../../../elsewhere"}}, block, &log);
  EXPECT_EQ(state.jreName, "J8");
  EXPECT_NE(log.find("[DynProps] Ignoring JRE name ../../../elsewhere: it holds a '/'\n"), std::string::npos);
}

// A value of up to 100 characters is logged whole. The 101-character value is cut to its first 99
// characters followed by "...".
TEST(DynamicPropertiesTest, LongValuesAreLoggedCut) {
  PropertyBlock block;
  std::string log;
  std::string hundred(100, 'a');
  std::string longer = std::string(99, 'b') + "cc";
  ParsePairs({{"p", hundred}, {"q", longer}}, block, &log);
  EXPECT_NE(log.find("[DynProps] Dynamic Param 0: p=[" + hundred + "]\n"), std::string::npos);
  EXPECT_NE(log.find("[DynProps] Dynamic Param 1: q=[" + std::string(99, 'b') + "...]\n"), std::string::npos);
}

// "TWFu" decodes to the 3 bytes "Man". "TWF" is not a valid padded group and leaves no image.
TEST(DynamicPropertiesTest, SplashImageIsDecodedFromBase64) {
  PropertyBlock block;
  std::string log;
  DynamicState state = ParsePairs({{"splash_image", "TWFu"}}, block, &log);
  ASSERT_TRUE(state.splashImage.has_value());
  EXPECT_EQ(std::string(state.splashImage->begin(), state.splashImage->end()), "Man");
  EXPECT_NE(log.find("[DynProps] Splash Image is TWFu\n"), std::string::npos);
  EXPECT_NE(log.find("[DynProps] Base64 decoding image...\n"), std::string::npos);
  EXPECT_NE(log.find("[DynProps] Decode complete [image size is 3]\n"), std::string::npos);

  PropertyBlock other;
  DynamicState bad = ParsePairs({{"splash_image", "TWF"}}, other);
  EXPECT_FALSE(bad.splashImage.has_value());
}

// An empty stream gives a count of -1. No pair is read and the block stays empty.
TEST(DynamicPropertiesTest, MissingCountReadsNoPairs) {
  PipeRef pipe = startuptest::PipeWith("");
  PropertyBlock block;
  DynamicState state;
  std::string log = CaptureOutput([&] { ReadDynamicPropertiesFrom(*pipe, block, state); });
  EXPECT_NE(log.find("+++ Processing -1 dynamic properties\n"), std::string::npos);
  EXPECT_EQ(PropertyBlockLength(block), 0u);
}

// In a 64-byte block, "a" and "1" take 11 bytes. "big" with its 100-byte value would need 112 and
// is dropped with a log line. The later pair "b" still fits and is added, for 21 used bytes.
TEST(DynamicPropertiesTest, FullBlockDropsThePairWithALogLine) {
  PropertyBlock block(64);
  std::string log;
  DynamicState state = ParsePairs({{"a", "1"}, {"big", std::string(100, 'v')}, {"b", "2"}}, block, &log);
  std::string used(block.bytes.begin(), block.bytes.begin() + static_cast<long>(PropertyBlockLength(block)));
  EXPECT_EQ(used, std::string("vtdyna_a\0" "1\0vtdyna_b\0" "2", 21));
  EXPECT_NE(log.find("[DynProps] No room left in the property block, dropped big\n"), std::string::npos);
}

// Each field has a buffer limit that keeps its size minus one character. "yes" in a buffer of 2
// becomes "y", and 25 characters in a buffer of 20 become 19. After the fourteenth field the pipe
// stands at the first archive entry.
TEST(StaticFieldsTest, ReadsTheFourteenFieldsWithTheirLimits) {
  std::vector<std::string> fields = kFields;
  fields[11] = "yes";                     // "Skip System JRE": buffer of 2
  fields[12] = std::string(25, 'r');      // "Repair Parameter": buffer of 20
  PipeRef pipe = startuptest::PipeWith(startuptest::NulJoined(fields) + std::string("entry\0", 6));
  WrapperTail tail = ReadStaticFields(*pipe);
  EXPECT_EQ(tail.fieldsRead, 14);
  EXPECT_EQ(tail.appName, "Demo");
  EXPECT_EQ(tail.appVersion, "7");
  EXPECT_EQ(tail.jreVersion, "");
  EXPECT_EQ(tail.guVersion, "3");
  EXPECT_EQ(tail.installType, "perm_user");
  EXPECT_EQ(tail.updateUrl, "http://0.0.254.254");
  EXPECT_EQ(tail.skipSystemJre, "y");
  EXPECT_EQ(tail.repairParameter, std::string(19, 'r'));
  EXPECT_EQ(tail.reinstallParameter, "/I");
  // The pipe now stands at the first archive entry.
  EXPECT_EQ(ReadPipeString(*pipe, 100).value_or(""), "entry");
}

// When the stream ends early, fieldsRead counts the fields that arrived, and the fields not read
// stay empty.
TEST(StaticFieldsTest, TruncatedTailCountsTheFieldsRead) {
  PipeRef pipe = startuptest::PipeWith(startuptest::NulJoined({"Demo", "7", "", "3", "1500"}));
  WrapperTail tail = ReadStaticFields(*pipe);
  EXPECT_EQ(tail.fieldsRead, 5);
  EXPECT_EQ(tail.minSplashMs, "1500");
  EXPECT_EQ(tail.signaturePublicKey, "");
}

// The marker comes after a 70000-byte program, and OpenTailStream returns a pipe that starts right
// after it. The pipe is closed after the fields are read.
TEST(StaticFieldsTest, TailStreamStartsAfterTheMarker) {
  ScratchDir dir;
  std::string path = dir / "wrapper";
  WriteFile(path, startuptest::WrapperBytes(std::string(70000, 'e'), kFields, "", {}));
  PipeRef pipe;
  std::string log = CaptureOutput([&] { pipe = OpenTailStream(path); });
  EXPECT_NE(log.find("[Extractor] Found tail marker\n"), std::string::npos);
  WrapperTail tail = ReadStaticFields(*pipe);
  ClosePipe(*pipe);
  EXPECT_EQ(tail.fieldsRead, 14);
  EXPECT_EQ(tail.reinstallParameter, "/I");
}

}  // namespace
