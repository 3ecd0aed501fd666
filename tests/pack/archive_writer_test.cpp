// Archive stream writer: exact bytes, signature block, digest coverage, refusals.
#include "pack/archive_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "archive/mixed_hash.h"
#include "archive/signature.h"
#include "pack/signer.h"
#include "support/pack_fixtures.h"

namespace {

using packtest::TempDir;
using packtest::WriteFile;

using namespace std::string_literals;

// Writes the folder through WriteFolderArchive with default TreeOptions into a string, and a null
// key gives an unsigned stream. A failure is recorded against the calling test, but the string is
// still returned, so the caller's own comparison fails as well.
std::string WriteTree(const std::string& folder, rsa_key* key) {
  std::string out;
  std::string error;
  EXPECT_TRUE(WriteFolderArchive(folder, StringSink(&out), key, {}, &error)) << error;
  return out;
}

// Splits a signed stream into the digested part and the five texts of its block.
struct SignedParts {
  // Every byte before the last signature marker, which is what the signature must cover.
  std::string covered;
  // The NUL-separated texts from the marker to the end: the entry type "0", the block's entry
  // name, the length text, the covered-size text and the hex signature.
  std::vector<std::string> block;
};

SignedParts SplitSigned(const std::string& stream) {
  std::string marker = "0\0vtArcSpBlock_DigitalSignature1\0"s;
  // rfind takes the last marker, so file content that happens to hold the same bytes earlier does
  // not split the stream in the wrong place.
  size_t at = stream.rfind(marker);
  SignedParts parts;
  // Without a marker both members stay empty, and the callers' size-5 assertions then reject the
  // result.
  if (at == std::string::npos) return parts;
  parts.covered = stream.substr(0, at);
  size_t pos = at;
  // Each pass takes the text up to the next NUL and steps past it. The stream ends with a NUL
  // after the hex, so five texts result.
  while (pos < stream.size()) {
    size_t end = stream.find('\0', pos);
    parts.block.push_back(stream.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

bool Verifies(const std::string& covered, const std::string& hex, rsa_key* key) {
  // Two hex digits make one byte, so a 512-character text gives 256 bytes.
  std::vector<uint8_t> sig(hex.size() / 2);
  for (size_t i = 0; i < sig.size(); ++i) sig[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  // The digest is recomputed from the given bytes, so a tampered copy can be checked against the
  // untouched signature.
  MixedDigest digest = MixedHashOf(reinterpret_cast<const uint8_t*>(covered.data()), covered.size());
  return VerifyArchiveSignature(sig.data(), sig.size(), digest, key);
}

// Round-trips the key through its public DER export, so verification runs with a key that holds
// only the public half. The caller releases it with FreePublicKey.
rsa_key* PublicOnly(rsa_key* key) {
  auto der = ExportPublicKeyDer(key);
  return ImportPublicKey(der->data(), der->size());
}

TEST(ArchiveWriter, TreeGivesExactEntriesInSortedOrder) {
  TempDir dir;
  packtest::MakeFolders(dir / "tree/b/deep");
  WriteFile(dir / "tree/b/deep/x.txt", "hi");
  WriteFile(dir / "tree/a.txt", "");
  WriteFile(dir / "tree/c", "xyz");
  // "\0000" is a NUL followed by the character '0', because an octal escape takes at most three
  // digits; "\0002" and "\0003" work the same way. A file entry is "0", its path, its size text
  // and its raw bytes, while a folder entry is "1" and its path only. a.txt is empty, so its size
  // is "0" with no bytes after it, and each folder comes before what it holds.
  std::string expected =
      "0\0a.txt\0000\0"s
      "1\0b\0"s
      "1\0b/deep\0"s
      "0\0b/deep/x.txt\0002\0hi"s
      "0\0c\0003\0xyz"s;
  EXPECT_EQ(WriteTree(dir / "tree", nullptr), expected);
}

TEST(ArchiveWriter, PackedPredicateAndPrefixShapeEntries) {
  TempDir dir;
  packtest::MakeFolders(dir / "t");
  WriteFile(dir / "t/lib.jar", "J");
  WriteFile(dir / "t/readme", "R");
  TreeOptions options;
  options.prefix = "top/";
  // Only lib.jar is marked packed, so it gets type "2" while readme stays "0". Both paths gain the
  // "top/" prefix.
  options.isPacked = [](const std::string& rel) { return rel == "lib.jar"; };
  std::string out;
  std::string error;
  ASSERT_TRUE(WriteFolderArchive(dir / "t", StringSink(&out), nullptr, options, &error)) << error;
  EXPECT_EQ(out, "2\0top/lib.jar\0001\0J0\0top/readme\0001\0R"s);
}

TEST(ArchiveWriter, SignatureBlockCoversExactlyThePrecedingBytes) {
  TempDir dir;
  packtest::MakeFolders(dir / "tree/sub");
  WriteFile(dir / "tree/sub/f.bin", std::string(5000, '\x01'));
  std::string stream = WriteTree(dir / "tree", packtest::TestKey());
  SignedParts parts = SplitSigned(stream);
  ASSERT_EQ(parts.block.size(), 5u);
  const std::string& lengthText = parts.block[2];
  const std::string& coveredText = parts.block[3];
  const std::string& hex = parts.block[4];
  // The covered-size text must equal the number of bytes before the marker, so a reader can tell
  // where digesting stops.
  EXPECT_EQ(coveredText, std::to_string(parts.covered.size()));
  // The length text counts the block's payload: the covered-size text and the hex, each with its
  // NUL.
  EXPECT_EQ(lengthText, std::to_string(coveredText.size() + 1 + hex.size() + 1));
  EXPECT_EQ(hex.size(), 2 * 256u);  // a 2048-bit key signs 256 bytes
  EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << "upper-case hex";
  rsa_key* pub = PublicOnly(packtest::TestKey());
  EXPECT_TRUE(Verifies(parts.covered, hex, pub));
  // Digesting the block's own texts as well must not verify.
  std::string withBlock = stream.substr(0, stream.size() - hex.size() - 1);
  EXPECT_FALSE(Verifies(withBlock, hex, pub));
  // A key other than the signer's must not accept the same signature.
  rsa_key* other = PublicOnly(packtest::OtherTestKey());
  EXPECT_FALSE(Verifies(parts.covered, hex, other));
  FreePublicKey(pub);
  FreePublicKey(other);
}

TEST(ArchiveWriter, AnyFlippedCoveredByteBreaksTheSignature) {
  TempDir dir;
  packtest::MakeFolders(dir / "tree");
  WriteFile(dir / "tree/f", "content of the file");
  SignedParts parts = SplitSigned(WriteTree(dir / "tree", packtest::TestKey()));
  ASSERT_EQ(parts.block.size(), 5u);
  rsa_key* pub = PublicOnly(packtest::TestKey());
  for (size_t i = 0; i < parts.covered.size(); ++i) {
    std::string tampered = parts.covered;
    // XOR with 0x20 changes exactly one bit, so each pass differs from the signed bytes in one
    // position only.
    tampered[i] = static_cast<char>(tampered[i] ^ 0x20);
    EXPECT_FALSE(Verifies(tampered, parts.block[4], pub)) << "flipped byte " << i;
  }
  FreePublicKey(pub);
}

TEST(ArchiveWriter, UnsignedArchiveHasNoBlockAndEmptyArchiveIsEmpty) {
  TempDir dir;
  packtest::MakeFolders(dir / "empty");
  // An unsigned empty folder produces no bytes at all.
  EXPECT_EQ(WriteTree(dir / "empty", nullptr), "");
  std::string signedEmpty = WriteTree(dir / "empty", packtest::TestKey());
  SignedParts parts = SplitSigned(signedEmpty);
  ASSERT_EQ(parts.block.size(), 5u);
  // Signing an empty folder still appends a block, and its covered size is "0".
  EXPECT_EQ(parts.block[3], "0");
}

TEST(ArchiveWriter, LargeFileIsStreamedWhole) {
  TempDir dir;
  // 3 * 1024 * 1024 + 17 = 3145745 bytes, filled from a fixed seed so that every run uses the same
  // data.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(7);
  for (char& c : big) c = static_cast<char>(rng());
  WriteFile(dir / "big", big);
  std::string out;
  ArchiveWriter writer(StringSink(&out));
  ASSERT_TRUE(writer.AddFile("big", dir / "big"));
  ASSERT_TRUE(writer.Finish(nullptr));
  // For this size the header is "0", "big" and "3145745", each NUL-terminated, and the file bytes
  // follow it unchanged.
  std::string header = "0\0big\0"s + std::to_string(big.size()) + '\0';
  EXPECT_EQ(out, header + big);
  // BytesWritten must count every byte handed to the sink.
  EXPECT_EQ(writer.BytesWritten(), out.size());
}

TEST(ArchiveWriter, RefusesEntriesTheReaderCannotPlaceSafely) {
  struct Case {
    const char* name;
    std::string path;
    const char* message;
  } cases[] = {
      {"parent part", "a/../b", "leaves the target folder"},
      {"leading parent", "../x", "leaves the target folder"},
      {"absolute", "/etc/passwd", "leaves the target folder"},
      {"empty", "", "empty"},
      {"too long", std::string(1024, 'p'), "longer than 1023 bytes"},
      {"reserved prefix", "vtArcSpBlock_Other", "reserved prefix"},
  };
  // Each case uses a new writer. A refused entry must write nothing, set an error that names the
  // reason and leave the writer failed, so Finish also returns false.
  for (const Case& c : cases) {
    std::string out;
    ArchiveWriter writer(StringSink(&out));
    EXPECT_FALSE(writer.AddBytes(c.path, "x", 1)) << c.name;
    EXPECT_NE(writer.Error().find(c.message), std::string::npos) << c.name << ": " << writer.Error();
    EXPECT_EQ(out, "") << c.name << ": nothing may be written for a refused entry";
    EXPECT_FALSE(writer.Finish(nullptr)) << c.name << ": a failed writer stays failed";
  }
  std::string out;
  ArchiveWriter writer(StringSink(&out));
  // A 1024-byte path is refused above, so this pins the limit exactly.
  EXPECT_TRUE(writer.AddBytes(std::string(1023, 'p'), "x", 1)) << "1023 bytes still fit";
}

TEST(ArchiveWriter, TreeRefusals) {
  TempDir dir;
  packtest::MakeFolders(dir / "loop/in");
  // The link "back" points at "..", which is the loop folder itself, so following it would never
  // end.
  ASSERT_EQ(symlink("..", (dir / "loop/in/back").c_str()), 0);
  packtest::MakeFolders(dir / "inline");
  // A file whose name ends in ".p2.l2" inside the tree is refused as an in-line archive.
  WriteFile(dir / "inline/data.p2.l2", "not lzma");
  packtest::MakeFolders(dir / "dangling");
  // The link target does not exist, so the walk cannot read it.
  ASSERT_EQ(symlink("/nonexistent/x", (dir / "dangling/l").c_str()), 0);
  struct Case {
    std::string folder;
    const char* message;
  } cases[] = {
      {dir / "loop", "link loop"},
      {dir / "inline", "in-line archive"},
      {dir / "dangling", "cannot read"},
      {dir / "missing", "does not exist"},
  };
  // No key is passed, so each refusal comes from walking the folder and not from signing.
  for (const Case& c : cases) {
    std::string out, error;
    EXPECT_FALSE(WriteFolderArchive(c.folder, StringSink(&out), nullptr, {}, &error)) << c.folder;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(ArchiveWriter, LinksToFilesAreFollowed) {
  TempDir dir;
  packtest::MakeFolders(dir / "t");
  WriteFile(dir / "target", "T");
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "t/link").c_str()), 0);
  // The link is stored as an ordinary file entry under the link's own name with the target's
  // content, even though the target lies outside the folder.
  EXPECT_EQ(WriteTree(dir / "t", nullptr), "0\0link\0001\0T"s);
}

TEST(ArchiveWriter, FailingSinkIsReported) {
  // The sink reports failure on every write, so the very first entry already fails.
  ArchiveWriter writer([](const uint8_t*, size_t) { return false; });
  EXPECT_FALSE(writer.AddFolder("a"));
  EXPECT_EQ(writer.Error(), "cannot write the archive output");
}

}  // namespace
