// Sequential readers of launch, LSO and override files: strings, cuts and numbers.
#include "launch/launch_file.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/startup_fixtures.h"

namespace {

using startuptest::ScratchDir;

using FilePtr = std::unique_ptr<FILE, int (*)(FILE*)>;

// Tests the sequential field readers on small files of NUL-separated fields. OpenWith writes the
// bytes to a scratch file and opens it for binary reading, and each read call consumes one field
// from the shared file position, so the order of calls within a test matters. The cases cover
// strings ending at NUL or end of file, over-long strings cut with a warning and the rest left for
// the next read, and numbers read the way atol reads them.
FilePtr OpenWith(const ScratchDir& dir, const std::string& bytes) {
  std::string path = dir / "fields";
  startuptest::WriteFile(path, bytes);
  return FilePtr(std::fopen(path.c_str(), "rb"), std::fclose);
}

TEST(ReadFileStringTest, StringsEndAtNulOrEndOfFile) {
  ScratchDir dir;
  FilePtr file = OpenWith(dir, std::string("first\0\0last", 11));
  EXPECT_EQ(ReadFileString(file.get(), "a", 1024), "first");
  // The second NUL closes a field with nothing in it.
  EXPECT_EQ(ReadFileString(file.get(), "b", 1024), "");
  EXPECT_EQ(ReadFileString(file.get(), "c", 1024), "last");
  EXPECT_EQ(ReadFileString(file.get(), "d", 1024), "") << "a field missing at the end reads as empty";
}

TEST(ReadFileStringTest, OverLongStringIsCutAndTheRestStaysInTheFile) {
  ScratchDir dir;
  FilePtr file = OpenWith(dir, std::string("abcdefg\0next", 12));
  std::string output;
  std::string text;
  // With a limit of 5 the reader keeps 4 bytes and warns; the next read resumes at e.
  output = startuptest::CaptureOutput([&] { text = ReadFileString(file.get(), "label", 5); });
  EXPECT_EQ(text, "abcd");
  EXPECT_EQ(output, "***WARNING - STRING TOO LONG FOR ALLOC 4>5! (READSTRING) [abcd]\n");
  EXPECT_EQ(ReadFileString(file.get(), "label", 1024), "efg");
  EXPECT_EQ(ReadFileString(file.get(), "label", 1024), "next");
}

TEST(ReadFileNumberTest, ConvertsLikeAtol) {
  struct Case {
    std::string text;
    int64_t value;
    bool flag;
  };
  const Case cases[] = {
      {"512", 512, false}, {"  1", 1, true}, {"-3x", -3, false}, {"abc", 0, false},
      {"00001", 1, true},  {"", 0, false},   {"+7", 7, false},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    // Each text is written twice, the first copy read by ReadFileNumber and the second by
    // ReadFileFlag.
    std::string bytes = c.text + std::string(1, '\0') + c.text + std::string(1, '\0');
    FilePtr file = OpenWith(dir, bytes);
    EXPECT_EQ(ReadFileNumber(file.get(), "n"), c.value) << c.text;
    EXPECT_EQ(ReadFileFlag(file.get(), "f"), c.flag) << c.text;
  }
}

TEST(ReadFileNumberTest, NumberFieldIsCutAtThirtyNineBytes) {
  ScratchDir dir;
  // 45 digits in one field: the number reader takes 39 of them, which saturate, and the remaining
  // six are left for the next read.
  FilePtr file = OpenWith(dir, std::string(45, '1') + std::string(1, '\0'));
  int64_t value = 0;
  startuptest::CaptureOutput([&] { value = ReadFileNumber(file.get(), "n"); });
  EXPECT_EQ(value, INT64_MAX) << "39 digits saturate";
  EXPECT_EQ(ReadFileString(file.get(), "rest", 1024), "111111");
}

}  // namespace
