// Hex and Base64 decoding: exact bytes, bounds and the messages users see.
#include "util/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct HexCase {
  const char* name;
  std::string text;
  // Compared against the first count bytes; the NUL is checked separately.
  Bytes expected;  // the converted bytes, without the closing NUL
};

// Text is read two characters at a time. A non-hex first character ends the conversion. A non-hex
// second character leaves a one-digit value, and reading goes on after it: "1g34" gives 0x01, then
// 0x34.
TEST(HexToBytes, ConvertsPairsAndStopsAtTheFirstNonHexGroup) {
  const HexCase cases[] = {
      {"mixed case pairs", "0a1B", {0x0A, 0x1B}},
      {"empty text", "", {}},
      {"full byte range", "00ff7F80", {0x00, 0xFF, 0x7F, 0x80}},
      {"lone final digit is one number", "abc", {0xAB, 0x0C}},
      {"non-hex first digit ends it", "12zz34", {0x12}},
      {"non-hex second digit makes a one-digit group", "1g34", {0x01, 0x34}},
      {"blank ends it", "12 34", {0x12}},
  };
  for (const HexCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Half the text length plus two leaves room for the bytes and the NUL ("abc" gives 3 slots for
    // 2 bytes and a NUL). The 0xEE fill makes the NUL check see a written zero, not leftover
    // memory.
    std::vector<uint8_t> out(c.text.size() / 2 + 2, 0xEE);
    int count = HexToBytes(out.data(), out.size(), c.text);
    ASSERT_EQ(count, static_cast<int>(c.expected.size()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + count), c.expected);
    EXPECT_EQ(out[count], 0) << "NUL after the bytes";
  }
}

// The size counts the NUL as well. At most size minus one bytes are written, then the NUL, and
// nothing at all when the size is 0.
TEST(HexToBytes, NeverWritesPastItsSizeAndSaysSo) {
  struct Case {
    const char* name;
    size_t size;
    int expectedCount;
  };
  // "0102030405" holds 5 bytes; they and the NUL need 6.
  const Case cases[] = {
      {"exact fit", 6, 5},
      {"one short of the NUL", 5, 4},
      {"room for the NUL only", 1, 0},
      {"no room at all", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out(8, 0xEE);
    testing::internal::CaptureStdout();
    int count = HexToBytes(out.data(), c.size, "0102030405");
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count, c.expectedCount);
    // Every byte from the given size onward must still hold 0xEE, so nothing was written past the
    // limit.
    for (size_t i = c.size; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "byte " << i << " written";
    for (int i = 0; i < count; ++i) EXPECT_EQ(out[i], i + 1);
    if (c.size > 0) {
      EXPECT_EQ(out[count], 0);
    }
    // Only the exact fit prints nothing. Otherwise the message ends with the count and the size,
    // for example "4 5" when the size is 5.
    bool fits = c.expectedCount == 5;
    if (fits) {
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_EQ(printed, "[Utils] ERROR - HexToBytes is writing too far! " + std::to_string(count) + " " +
                             std::to_string(c.size) + "\n");
    }
  }
}

// The inner '=' case traced: T is 19, '=' is 0, F is 5 and u is 46. That gives 19<<2 = 0x4C, then
// (0<<4)|(5>>2) = 0x01, then ((5&3)<<6)|46 = 0x6E.
TEST(Base64Decode, DecodesStandardAlphabetWithPadding) {
  struct Case {
    const char* name;
    std::string text;
    Bytes expected;
  };
  const Case cases[] = {
      {"three bytes", "TWFu", {'M', 'a', 'n'}},
      {"one pad gives two bytes", "TWE=", {'M', 'a'}},
      {"two pads give one byte", "TQ==", {'M'}},
      {"empty text gives empty result", "", {}},
      {"last two alphabet characters", "+/+/", {0xFB, 0xFF, 0xBF}},
      {"two groups", "TWFuTWE=", {'M', 'a', 'n', 'M', 'a'}},
      {"inner '=' is six zero bits", "T=Fu", {0x4C, 0x01, 0x6E}},
      {"outside the alphabet decodes as 0", "T*Fu", {0x4C, 0x01, 0x6E}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = Base64Decode(c.text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, c.expected);
  }
}

TEST(Base64Decode, RefusesUnalignedLengthWithItsMessage) {
  // The lengths 5, 1 and 3 are not multiples of 4. Each literal becomes a std::string copy for
  // this round.
  for (std::string text : {"TWFuT", "T", "TWF"}) {
    SCOPED_TRACE(text);
    testing::internal::CaptureStdout();
    auto decoded = Base64Decode(text);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(decoded.has_value());
    // The printed line is matched exactly as a substring, so other output around it is allowed.
    EXPECT_NE(printed.find("[Extractor] Base64 deconding failed as input_length is not aligned\n"),
              std::string::npos);
  }
}

}  // namespace
