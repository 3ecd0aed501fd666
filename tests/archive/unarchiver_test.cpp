// Tests of the Unarchiver: entry kinds, refused paths, signatures, in-line archives and
// failed writes.
#include "archive/unarchiver.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "archive/signature.h"
#include "archive/unpack_tool.h"
#include "support/archive_builders.h"
#include "support/archive_keys.h"

namespace {

using Tree = std::map<std::string, std::string>;

// The same cached 2048-bit pair is used in every test, so signatures made here match the installed
// key.
rsa_key* Key() { return TestKeyPair(2048); }

// Death tests fork without re-running the test, so the parent can look at the folder the
// child was told to delete. The log goes to standard output: show it where the death
// test looks.
void LogToStderr() { dup2(2, 1); }

TEST(Unarchiver, EntryKinds) {
  SetUp200Path("/bin/cp");  // stands in for unpack200: copies the packed file
  struct Case {
    const char* name;
    std::string stream;
    Tree expected;
  } cases[] = {
      {"nested folders get mode 0755",
       FolderEntry("a") + FolderEntry("a/b"),
       {{"a", "<dir 755>"}, {"a/b", "<dir 755>"}}},
      {"a file creates its parent folders",
       FileEntry("0", "x/y/z.txt", "hello"),
       {{"x", "<dir 755>"}, {"x/y", "<dir 755>"}, {"x/y/z.txt", "hello"}}},
      {"an empty entry creates no file",
       FileEntry("0", "cacerts", "") + FileEntry("0", "after", "1"),
       {{"after", "1"}}},
      {"a type that is not a number is a plain file",
       FileEntry("abc", "plain", "text"),
       {{"plain", "text"}}},
      {"other special blocks are ordinary entries",
       FileEntry("0", "vtArcSpBlock_Other", "data"),
       {{"vtArcSpBlock_Other", "data"}}},
      {"a signature block of length 0 is an empty entry",
       FileEntry("0", "vtArcSpBlock_DigitalSignature1", "") + FileEntry("0", "next", "n"),
       {{"next", "n"}}},
      {"type 2 is unpacked and the packed file removed",
       FileEntry("2", "lib/rt.jar", "packed"),
       {{"lib", "<dir 755>"}, {"lib/rt.jar", "packed"}}},
      {"type 2 named .p2.l2 is not unpacked in-line",
       FileEntry("2", "gu.p2.l2", "not lzma"),
       {{"gu.p2.l2", "not lzma"}}},
      {"an empty type string ends the archive",
       FileEntry("0", "first", "1") + std::string("\0", 1) + FileEntry("0", "second", "2"),
       {{"first", "1"}}},
      {"content cut short keeps what arrived",
       FileEntry("0", "cut", "0123456789").substr(0, 12),
       {{"cut", "012"}}},
      {"a header cut short creates nothing",
       FileEntry("0", "full", "1") + std::string("0\0half", 6),
       {{"full", "1"}}},
  };
  // Each case gets a fresh folder. With /bin/cp as the tool, the type 2 result keeps the packed
  // bytes, and only "lib/rt.jar" remains. A lone NUL as the type ends the archive, so the entry
  // after it is never read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    UnarchiveBytes(c.stream, folder.path());
    EXPECT_EQ(TreeOf(folder.path()), c.expected);
  }
  // Clears the tool path so later tests do not run /bin/cp.
  SetUp200Path("");
}

TEST(Unarchiver, HostilePathsAreRefusedAndTheStreamStaysAligned) {
  // "/." parts make a long spelling of the same folder, so a 1000-character entry path
  // joined to it passes 4999 characters while short names still fit the system's limit.
  std::string longSpelling;
  // 1990 repeats give 3980 characters of "/.", all naming the same folder.
  for (int i = 0; i < 1990; ++i) longSpelling += "/.";
  struct Case {
    const char* name;
    std::string stream;
    std::string targetSpelling;
  } cases[] = {
      {"parent part", FileEntry("0", "../evil", "x"), ""},
      {"parent part inside", FileEntry("0", "a/../../evil", "x"), ""},
      {"parent folder entry", FolderEntry("../evilfolder"), ""},
      {"absolute path", FileEntry("0", "/tmp/vt-evil-absolute", "x"), ""},
      {"in-line archive with a parent part", FileEntry("0", "../evil.p2.l2", Compressed("x")), ""},
      {"path too long after joining", FileEntry("0", std::string(1000, 'n'), "x"), longSpelling},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder outer;
    const std::string inner = outer / "target";
    std::filesystem::create_directory(inner);
    testing::internal::CaptureStdout();
    // Every hostile entry is followed by a good one. Finding "after" shows the refused entry's
    // bytes were skipped exactly.
    UnarchiveBytes(c.stream + FileEntry("0", "after", "ok"), inner + c.targetSpelling);
    const std::string log = testing::internal::GetCapturedStdout();
    // The tree is read from the outer folder, so anything written next to the target would show up
    // here.
    EXPECT_EQ(TreeOf(outer.path()), (Tree{{"target", "<dir 755>"}, {"target/after", "ok"}}));
    EXPECT_NE(log.find("WARNING: refusing entry"), std::string::npos);
    // The absolute-path case must not have created anything under /tmp either.
    EXPECT_FALSE(std::filesystem::exists("/tmp/vt-evil-absolute"));
  }
}

TEST(Unarchiver, SignedArchiveIsAcceptedAndNothingAfterItIsRead) {
  ScopedArchiveKey scopedKey(Key());
  const std::string body = FolderEntry("d") + FileEntry("0", "d/f", "content");
  const std::string archive = body + SignatureBlock(body, Key());
  const std::string junk = FileEntry("0", "junk", "never");
  auto pipe = CreatePipe(5, kPipeLarge);
  // The junk follows the signed archive in the same pipe. Reading it back afterwards shows where
  // the unarchiver stopped.
  const std::string all = archive + junk;
  ASSERT_EQ(WritePipe(*pipe, reinterpret_cast<const uint8_t*>(all.data()),
                      static_cast<int32_t>(all.size())),
            static_cast<int32_t>(all.size()));
  ClosePipe(*pipe);
  TempFolder folder;
  testing::internal::CaptureStdout();
  EXPECT_EQ(UnarchiveStream(*pipe, folder.path()), 0);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[Unarchiver] Archive signature verified.\n"), std::string::npos);
  EXPECT_EQ(TreeOf(folder.path()), (Tree{{"d", "<dir 755>"}, {"d/f", "content"}}));
  std::string rest(junk.size() + 10, '\0');
  // Asking for 10 bytes more than the junk returns exactly the junk, so none of it was consumed.
  ASSERT_EQ(ReadPipe(*pipe, reinterpret_cast<uint8_t*>(rest.data()), static_cast<int32_t>(rest.size())),
            static_cast<int32_t>(junk.size()));
  EXPECT_EQ(rest.substr(0, junk.size()), junk);
  // The slot is set: another call stops at once.
  int64_t signatureLength = 5;
  uint8_t buffer[16];
  EXPECT_EQ(ExtractEntry(*pipe, folder.path(), signatureLength, nullptr, nullptr, nullptr, buffer,
                         sizeof buffer),
            -1);
}

TEST(Unarchiver, UnsignedArchiveIsAcceptedOnlyWithoutAKey) {
  const std::string body = FileEntry("0", "f", "x");
  TempFolder folder;
  // Runs with no key installed, and the body has no signature block.
  UnarchiveBytes(body, folder.path());
  EXPECT_EQ(TreeOf(folder.path()), (Tree{{"f", "x"}}));
}

// Archives that must be rejected: the folder goes and the process ends with status 1.
TEST(UnarchiverDeathTest, RejectedArchivesDeleteTheirFolder) {
  // Each stream is built in the parent. The key is set only inside the forked child, so the parent
  // process stays keyless.
  const std::string body = FolderEntry("d") + FileEntry("0", "d/f", "content");
  const std::string signedArchive = body + SignatureBlock(body, Key());
  std::string tampered = signedArchive;
  // Changes one byte of the signed file content.
  tampered[tampered.find("content")] = 'C';
  // A signer that wrongly digests the block's own strings too.
  const std::string blockStart = SignatureBlock(body, Key());
  // Signed over the body plus the block's first 40 bytes, so it only matches a verifier that also
  // digests part of the block.
  const std::string overBlock = body + SignatureBlock(body + blockStart.substr(0, 40), Key());
  std::string badHex = signedArchive;
  // Two characters near the end of the signature text become "ZZ", which is not hexadecimal.
  badHex.replace(badHex.size() - 3, 2, "ZZ");
  struct Case {
    const char* name;
    std::string stream;
    bool withKey;
  } cases[] = {
      {"tampered content", tampered, true},
      {"signature over the block's own strings", overBlock, true},
      {"signed archive without a key", signedArchive, false},
      {"unsigned archive with a key", body, true},
      {"signature text cut short", signedArchive.substr(0, signedArchive.size() - 100) + '\0', true},
      {"bad hex digit", badHex, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder outer;
    const std::string target = outer / "VantorelTemp-1-2-app";
    std::filesystem::create_directory(target);
    // The child's output is matched against the pattern; LogToStderr makes the log visible there.
    EXPECT_EXIT(
        {
          LogToStderr();
          if (c.withKey) SetArchivePublicKey(ImportPublicKey(PublicKeyDer(Key()).data(), PublicKeyDer(Key()).size()));
          UnarchiveBytes(c.stream, target);
        },
        testing::ExitedWithCode(1), "unable to verify signature of hash of archive");
    // Checked in the parent after the child has exited: the rejection removed the folder.
    EXPECT_FALSE(std::filesystem::exists(target));
  }
}

// The compressed inner archive sits between two plain entries, so the entries on both sides of it
// must still be read.
std::string InlineOuter(const std::string& innerArchive) {
  return FileEntry("0", "VantorelLaunch", "launch") +
         FileEntry("0", "gu.p2.l2", Compressed(innerArchive)) + FileEntry("0", "splash.png", "png");
}

TEST(Unarchiver, InlineArchiveIsExtractedIntoTheSameFolder) {
  ScopedArchiveKey scopedKey(Key());
  const std::string innerBody = FolderEntry("lib") + FileEntry("0", "lib/gu.jar", std::string(300000, 'j'));
  const std::string inner = innerBody + SignatureBlock(innerBody, Key());
  const std::string outerBody = InlineOuter(inner);
  TempFolder folder;
  UnarchiveBytes(outerBody + SignatureBlock(outerBody, Key()), folder.path());
  // The inner entries land beside the outer ones, and "gu.p2.l2" itself is not left in the folder.
  EXPECT_EQ(TreeOf(folder.path()), (Tree{{"VantorelLaunch", "launch"},
                                         {"lib", "<dir 755>"},
                                         {"lib/gu.jar", std::string(300000, 'j')},
                                         {"splash.png", "png"}}));
}

TEST(UnarchiverDeathTest, TamperedInlineArchiveEndsTheProcess) {
  const std::string innerBody = FileEntry("0", "gu.jar", "jar");
  std::string inner = innerBody + SignatureBlock(innerBody, Key());
  // Changes one byte of the inner file content. The outer signature covers the tampered bytes and
  // stays valid, so only the inner check can fail.
  inner[inner.find("jar")] = 'J';
  const std::string outerBody = InlineOuter(inner);
  const std::string outer = outerBody + SignatureBlock(outerBody, Key());
  TempFolder parent;
  const std::string target = parent / "t";
  std::filesystem::create_directory(target);
  EXPECT_EXIT(
      {
        LogToStderr();
        ScopedArchiveKey scopedKey(Key());
        UnarchiveBytes(outer, target);
      },
      testing::ExitedWithCode(1), "unable to verify signature");
  EXPECT_FALSE(std::filesystem::exists(target));
}

void FeedAndClose(StreamPipe& pipe, const std::string& bytes) {
  ASSERT_EQ(WritePipe(pipe, reinterpret_cast<const uint8_t*>(bytes.data()),
                      static_cast<int32_t>(bytes.size())),
            static_cast<int32_t>(bytes.size()));
  ClosePipe(pipe);
}

TEST(TailEntries, ExtractAndSkipKeepTheStreamAligned) {
  auto pipe = CreatePipe(3, kPipeFile);
  FeedAndClose(*pipe, FileEntry("0", "VantorelLaunch", "first") + FileEntry("0", "skipped", "zzz") +
                          FolderEntry("f") + FileEntry("0", "f/third", "3"));
  TempFolder folder;
  // Each ExtractTailEntry reads exactly one entry, and SkipTailEntry drops one without writing it.
  // So "skipped" is absent, while the folder and the file after it still arrive.
  ExtractTailEntry(*pipe, folder.path());
  SkipTailEntry(*pipe);
  ExtractTailEntry(*pipe, folder.path());
  ExtractTailEntry(*pipe, folder.path());
  EXPECT_EQ(TreeOf(folder.path()),
            (Tree{{"VantorelLaunch", "first"}, {"f", "<dir 755>"}, {"f/third", "3"}}));
}

TEST(TailEntriesDeathTest, TruncatedTailEntryIsAFailedExtraction) {
  TempFolder parent;
  const std::string target = parent / "VantorelTemp-1-1-app";
  std::filesystem::create_directory(target);
  // The stream is cut at 500 bytes, inside the 1000-byte content, and the extraction must end the
  // process and delete the target.
  EXPECT_EXIT(
      {
        LogToStderr();
        auto pipe = CreatePipe(3, kPipeFile);
        FeedAndClose(*pipe, FileEntry("0", "jre.p2", std::string(1000, 'r')).substr(0, 500));
        ExtractTailEntry(*pipe, target);
      },
      testing::ExitedWithCode(1), "the stream ended inside the file");
  EXPECT_FALSE(std::filesystem::exists(target));
}

// A 1 MiB tmpfs that a 2 MiB file cannot fit into.
class FullDisk : public testing::Test {
 protected:
  void SetUp() override {
    // mount needs root; without it the test is skipped instead of failing.
    if (mount("vt-full", mount_.path().c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs (needs root)";
    }
    mounted_ = true;
  }
  void TearDown() override {
    // MNT_DETACH unmounts even while something still has files open there.
    if (mounted_) umount2(mount_.path().c_str(), MNT_DETACH);
  }
  TempFolder mount_;
  bool mounted_ = false;
};

using FullDiskDeathTest = FullDisk;

TEST_F(FullDiskDeathTest, ShortWriteDeletesTheFolderAndEndsTheProcess) {
  const std::string target = mount_ / "VantorelTemp-5-1-app";
  std::filesystem::create_directory(target);
  // 2 << 20 is 2 MiB, twice the tmpfs size, so "small" fits and writing "big" runs out of space.
  const std::string body = FileEntry("0", "small", "s") + FileEntry("0", "big", std::string(2 << 20, 'b'));
  for (bool tail : {false, true}) {
    SCOPED_TRACE(tail);
    // Created again on each pass, since the previous child deleted it.
    std::filesystem::create_directory(target);
    EXPECT_EXIT(
        {
          LogToStderr();
          if (tail) {
            auto pipe = CreatePipe(3, kPipeFile);
            // A feeder thread writes 100000-byte pieces so that writing and extracting run at the
            // same time. It is detached because the child exits inside ExtractTailEntry.
            std::thread feeder([&] {
              for (size_t i = 0; i < body.size(); i += 100000) {
                WritePipe(*pipe, reinterpret_cast<const uint8_t*>(body.data() + i),
                          static_cast<int32_t>(std::min<size_t>(100000, body.size() - i)));
              }
              ClosePipe(*pipe);
            });
            feeder.detach();
            ExtractTailEntry(*pipe, target);
            // The first call extracts "small"; the second fails on "big".
            ExtractTailEntry(*pipe, target);
          } else {
            UnarchiveBytes(body, target);
          }
        },
        testing::ExitedWithCode(1), "ERROR - unable to extract big");
    EXPECT_FALSE(std::filesystem::exists(target));
  }
}

}  // namespace
