// Every byte of a signed archive matters: single flipped bytes are rejected and leave nothing behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>

#include "support/pack_fixtures.h"
#include "support/reliability_install.h"
#include "support/startup_fixtures.h"
#include "support/startup_launcher.h"

namespace {

using reltest::Outcome;


bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Where the parts of a plain archive lie: header strings, content, signature block.
struct ArchiveParts {
  std::vector<std::pair<size_t, size_t>> headers;  // [begin, end) of each header run
  std::vector<std::pair<size_t, size_t>> contents;
  size_t signatureStart = 0;
};

ArchiveParts PartsOf(const std::string& archive) {
  ArchiveParts parts;
  size_t at = 0;
  while (at < archive.size()) {
    size_t begin = at;
    size_t typeEnd = archive.find('\0', at);
    std::string type = archive.substr(at, typeEnd - at);
    size_t pathEnd = archive.find('\0', typeEnd + 1);
    std::string path = archive.substr(typeEnd + 1, pathEnd - typeEnd - 1);
    if (path == "vtArcSpBlock_DigitalSignature1") {
      parts.signatureStart = begin;
      break;
    }
    at = pathEnd + 1;
    size_t length = 0;
    if (type != "1") {
      size_t lengthEnd = archive.find('\0', at);
      length = std::stoull(archive.substr(at, lengthEnd - at));
      at = lengthEnd + 1;
    }
    parts.headers.emplace_back(begin, at);
    if (length > 0) parts.contents.emplace_back(at, at + length);
    at += length;
  }
  return parts;
}

class ReliabilityTamperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the launcher as a throwaway user";
    if (!startuptest::Exists(startuptest::LauncherPath())) GTEST_SKIP() << "launcher not built";
    user_ = std::make_unique<startuptest::LauncherUser>();
    ASSERT_TRUE(user_->ready()) << "could not create a throwaway user";
    record_ = user_->MakeOwnedFolder("record");
    master_ = user_->home() + "/.Vantorel/Vantorel-Demo";
  }

  std::unique_ptr<startuptest::LauncherUser> user_;
  startuptest::ScratchDir wrappers_;
  std::string record_;
  std::string master_;
};

TEST_F(ReliabilityTamperTest, AnyFlippedByteOfTheSignedGuArchiveIsRejected) {
  startuptest::WrapperOptions options;
  options.launch = startuptest::TestLaunchSpec();
  options.recordFolder = record_;
  options.guFiles = {{"lib/extra.txt", "more GU content for the sample"}};
  reltest::PackedSources packed = reltest::BuildPacked(wrappers_.path(), "signed", options);
  ASSERT_FALSE(packed.wrapper.empty());
  std::string good = startuptest::ReadFile(packed.wrapper);
  reltest::WrapperLayout layout = reltest::ParseWrapper(good, 7);
  ASSERT_TRUE(layout.valid);
  const reltest::TailEntry& guEntry = layout.entries[2];
  ASSERT_EQ(guEntry.path, "gu.p2.l2");
  std::optional<std::string> archive = packtest::DecodeLzma(good.substr(guEntry.contentStart, guEntry.contentLength));
  ASSERT_TRUE(archive.has_value());
  ArchiveParts parts = PartsOf(*archive);
  ASSERT_GT(parts.signatureStart, 0u);
  ASSERT_FALSE(parts.contents.empty());

  // The untouched archive, recompressed the same way, installs: the flips below are
  // what gets it rejected.
  std::string path = wrappers_ / "tampered";
  reltest::WriteExecutable(path, reltest::ReplaceEntryContent(good, guEntry, reltest::CompressLzma(*archive)));
  Outcome baseline = reltest::RunWrapper(*user_, path);
  ASSERT_EQ(baseline.status, 0) << baseline.output;

  // 70 positions each in the headers, the contents and the signature block, at random.
  std::mt19937 random(31337);
  auto pick = [&](const std::vector<std::pair<size_t, size_t>>& ranges) {
    size_t total = 0;
    for (const auto& [b, e] : ranges) total += e - b;
    size_t n = std::uniform_int_distribution<size_t>(0, total - 1)(random);
    for (const auto& [b, e] : ranges) {
      if (n < e - b) return b + n;
      n -= e - b;
    }
    return size_t{0};
  };
  std::vector<std::pair<const char*, size_t>> positions;
  for (int i = 0; i < 70; ++i) positions.emplace_back("header", pick(parts.headers));
  for (int i = 0; i < 70; ++i) positions.emplace_back("content", pick(parts.contents));
  for (int i = 0; i < 70; ++i) positions.emplace_back("signature", pick({{parts.signatureStart, archive->size()}}));
  // Every byte of the signature block's header and counts, which a random sample of the
  // block (mostly hex digits) would seldom hit. Its type byte is left out: any type but
  // folder marks the block, so "0" and "7" mean the same.
  size_t hexStart = archive->rfind('\0', archive->size() - 2) + 1;
  for (size_t at = parts.signatureStart + 1; at < hexStart; ++at) positions.emplace_back("signature header", at);

  int rejected = 0;
  for (const auto& [part, at] : positions) {
    std::string tampered = *archive;
    char& byte = tampered[at];
    // A hex digit becomes another digit value (a case change would mean the same byte).
    if (IsHexDigit(byte)) {
      byte = byte == '7' ? 'C' : '7';
    } else {
      byte = static_cast<char>(byte ^ std::uniform_int_distribution<int>(1, 255)(random));
    }
    std::error_code ignored;
    std::filesystem::remove_all(user_->home() + "/.Vantorel", ignored);
    reltest::WriteExecutable(path, reltest::ReplaceEntryContent(good, guEntry, reltest::CompressLzma(tampered)));
    Outcome run = reltest::RunWrapper(*user_, path, {}, 60);
    std::string what = std::string(part) + " byte " + std::to_string(at);
    EXPECT_EQ(run.signal, 0) << what;
    EXPECT_EQ(run.status, 1) << what << "\n" << run.output;
    EXPECT_TRUE(reltest::NamesStartingWith(master_, "VantorelTemp-").empty()) << what << ": temporary folder left";
    EXPECT_TRUE(reltest::NamesStartingWith(master_, "Vantorel-Vantorel-").empty()) << what << ": GU installed";
    if (run.status == 1 && reltest::NamesStartingWith(master_, "VantorelTemp-").empty()) ++rejected;
  }
  std::printf("[reliability] tampered archive bytes: %zu flipped, %d rejected with the temporary folder removed\n",
              positions.size(), rejected);
  RecordProperty("tampered_bytes", static_cast<int>(positions.size()));
  RecordProperty("tampered_rejected", rejected);
}

}  // namespace
