// LZMA encoder: header layout, round trips through liblzma, size mismatches.
#include "pack/lzma_encoder.h"

#include <gtest/gtest.h>

#include <random>

#include "support/pack_fixtures.h"

namespace {

// Returns the encoded bytes, or an empty string on any failure. The error text is copied out even
// when encoding succeeds.
std::string Encode(const std::string& input, std::optional<uint64_t> size, std::string* error = nullptr) {
  std::string out;
  LzmaEncoder encoder;
  bool ok = encoder.Start(StringSink(&out), size, 1);
  // Feed in uneven pieces so chunk boundaries are exercised.
  size_t pos = 0, piece = 1;
  while (ok && pos < input.size()) {
    size_t n = std::min(piece, input.size() - pos);
    ok = encoder.Write(reinterpret_cast<const uint8_t*>(input.data()) + pos, n);
    pos += n;
    piece = piece * 3 + 1;
  }
  // Finish runs only after every write has succeeded, so the error reported is the first
  // failure's.
  ok = ok && encoder.Finish();
  if (error) *error = encoder.Error();
  if (!ok) return "";
  // BytesOut must agree with what actually reached the sink.
  EXPECT_EQ(encoder.BytesOut(), out.size());
  return out;
}

std::string RandomBytes(size_t n, bool compressible) {
  // Seeded from the length, so each size always yields the same bytes.
  std::mt19937 rng(static_cast<unsigned>(n));
  std::string s(n, '\0');
  // Compressible data picks from "abcab", so 'a' and 'b' come twice as often as 'c'. Otherwise
  // each byte is random.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(compressible ? "abcab"[rng() % 5] : rng());
  return s;
}

TEST(LzmaEncoder, HeaderCarriesPropertiesDictionaryAndSize) {
  // The header is five fixed bytes followed by the size as eight little-endian bytes. For example,
  // 0x0102030405 becomes 05 04 03 02 01 00 00 00, and an unknown size is eight 0xFF bytes.
  struct Case {
    std::optional<uint64_t> size;
    std::string sizeBytes;
  } cases[] = {
      {0, std::string(8, '\0')},
      {0x0102030405ull, std::string("\x05\x04\x03\x02\x01\0\0\0", 8)},
      {std::nullopt, std::string(8, '\xFF')},
  };
  for (const auto& c : cases) {
    auto header = LzmaHeader(c.size);
    std::string text(reinterpret_cast<const char*>(header.data()), header.size());
    EXPECT_EQ(text, std::string("\x5D\x00\x00\x80\x00", 5) + c.sizeBytes);
  }
}

TEST(LzmaEncoder, RoundTripsKnownAndUnknownSizes) {
  struct Case {
    const char* name;
    size_t size;
    bool compressible;
  } cases[] = {
      {"empty", 0, true},
      {"one byte", 1, false},
      {"text", 100000, true},
      {"beyond the dictionary", 9 * 1024 * 1024, true},
  };
  for (const auto& c : cases) {
    std::string input = RandomBytes(c.size, c.compressible);
    // Each input is encoded twice, once with its length in the header and once announced as
    // unknown, and both must decode back to the same bytes.
    for (bool known : {true, false}) {
      std::string packed = Encode(input, known ? std::optional<uint64_t>(input.size()) : std::nullopt);
      // Even empty input must produce the full 13-byte header.
      ASSERT_GE(packed.size(), kLzmaHeaderSize) << c.name;
      EXPECT_EQ(packed.substr(0, 13), std::string(reinterpret_cast<const char*>(
                                                      LzmaHeader(known ? std::optional<uint64_t>(input.size())
                                                                       : std::nullopt).data()), 13))
          << c.name;
      auto decoded = packtest::DecodeLzma(packed);
      ASSERT_TRUE(decoded.has_value()) << c.name << (known ? " known" : " unknown");
      EXPECT_TRUE(*decoded == input) << c.name;
    }
  }
}

TEST(LzmaEncoder, RefusesInputThatDoesNotMatchTheAnnouncedSize) {
  std::string error;
  // Announcing 4 bytes and then giving 3 or 5 both return an empty string, with a message that
  // says which way the count missed.
  EXPECT_EQ(Encode("abc", 4, &error), "");
  EXPECT_EQ(error, "input ended after 3 of 4 announced bytes");
  EXPECT_EQ(Encode("abcde", 4, &error), "");
  EXPECT_EQ(error, "more input than the size announced in the LZMA header");
}

TEST(LzmaEncoder, CompressesAFileWithItsSizeAndReportsProgress) {
  packtest::TempDir dir;
  std::string input = RandomBytes(2500000, true);
  packtest::WriteFile(dir / "in", input);
  std::string out, error;
  uint64_t lastDone = 0, lastTotal = 0;
  // The callback keeps only the last progress report, and that report must reach the file's size
  // for both done and total.
  ASSERT_TRUE(CompressFileToLzma(dir / "in", StringSink(&out), 1,
                                 [&](uint64_t d, uint64_t t) { lastDone = d; lastTotal = t; }, &error))
      << error;
  EXPECT_EQ(lastDone, input.size());
  EXPECT_EQ(lastTotal, input.size());
  // Bytes 5 to 12 are the size field, so the file's real length must be written there instead of
  // the unknown-size marker.
  EXPECT_EQ(out.substr(5, 8), std::string(reinterpret_cast<const char*>(LzmaHeader(input.size()).data()) + 5, 8));
  auto decoded = packtest::DecodeLzma(out);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(*decoded == input);
  // out is reused here, and on failure only the returned status and the error are checked.
  EXPECT_FALSE(CompressFileToLzma(dir / "missing", StringSink(&out), 1, nullptr, &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos);
}

}  // namespace
