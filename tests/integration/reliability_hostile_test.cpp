// Hostile wrappers: truncated files, flipped bytes, escaping archive paths, over-long and absurd fields.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <set>

#include "pack/params_block.h"
#include "support/pack_fixtures.h"
#include "support/reliability_install.h"
#include "support/startup_fixtures.h"
#include "support/startup_launcher.h"

namespace {

using reltest::Outcome;
using reltest::PackedSources;
using reltest::RawEntry;
using reltest::WrapperLayout;

// Puts each problem on its own indented line of a failure message.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "\n  " + line;
  return text;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every string, the last one included, gets a NUL after it, which is how tail fields, Params pairs
// and archive headers are laid out.
std::string Nul(const std::vector<std::string>& strings) {
  std::string out;
  for (const std::string& s : strings) out += s + std::string(1, '\0');
  return out;
}

class ReliabilityHostileTest : public ::testing::Test {
 protected:
  // Root is needed to run as a throwaway user. All other setup happens only when both checks pass.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the launcher as a throwaway user";
    if (!startuptest::Exists(startuptest::LauncherPath())) GTEST_SKIP() << "launcher not built";
    user_ = std::make_unique<startuptest::LauncherUser>();
    ASSERT_TRUE(user_->ready()) << "could not create a throwaway user";
    // The record folder lives in the user's home, which is why RunDamaged allows "record" there.
    record_ = user_->MakeOwnedFolder("record");
    startuptest::WrapperOptions options;
    options.launch = startuptest::TestLaunchSpec();
    options.recordFolder = record_;
    // One good wrapper is built for each test, and every damaged copy is derived from its bytes.
    packed_ = reltest::BuildPacked(wrappers_.path(), "good", options);
    ASSERT_FALSE(packed_.wrapper.empty());
    good_ = startuptest::ReadFile(packed_.wrapper);
    layout_ = reltest::ParseWrapper(good_, 7);
    ASSERT_TRUE(layout_.valid);
    // Several tests swap in new content for entries[2], so that entry must be the GU archive.
    ASSERT_EQ(layout_.entries[2].path, "gu.p2.l2");
  }

  void WipeInstall() const {
    std::error_code ignored;
    std::filesystem::remove_all(user_->home() + "/.Vantorel", ignored);
  }

  // Runs a damaged wrapper from a fresh state and checks what must hold whatever the
  // damage: no signal, a defined status, nothing written beside the master folders,
  // and every "-complete" folder a whole copy of something that was packed.
  Outcome RunDamaged(const std::string& bytes, const std::string& what) {
    // Wiped first, so every damaged run is a first install.
    WipeInstall();
    std::string path = wrappers_ / "damaged";
    reltest::WriteExecutable(path, bytes);
    // The limit is 60 seconds; a run that hits it is reported as timedOut.
    Outcome run = reltest::RunWrapper(*user_, path, {}, 60);
    EXPECT_FALSE(run.timedOut) << what;
    EXPECT_EQ(run.signal, 0) << what << "\n" << run.output;
    // 0 and 1 are the only statuses the launcher may end with, whatever the damage.
    EXPECT_TRUE(run.status == 0 || run.status == 1) << what << ": status " << run.status << "\n" << run.output;
    // The home holds only what the fixture made and the shared install folder.
    for (const std::string& name : startuptest::ListFolder(user_->home())) {
      EXPECT_TRUE(name == "record" || name == ".Vantorel") << what << ": wrote " << name;
    }
    std::string shared = user_->home() + "/.Vantorel";
    for (const std::string& name : startuptest::ListFolder(shared)) {
      // rfind with start 0 only matches at position 0, so this checks that the name starts with
      // "Vantorel-".
      EXPECT_EQ(name.rfind("Vantorel-", 0), 0u) << what << ": wrote " << name << " beside the master folder";
      // Every shared folder is checked against what was packed, so a folder that carries a
      // "-complete" name must hold a whole packed copy.
      std::vector<std::string> problems = reltest::CompleteFolderProblems(shared + "/" + name, packed_);
      EXPECT_TRUE(problems.empty()) << what << Joined(problems) << "\n" << run.output;
    }
    return run;
  }

  std::string Master() const { return user_->home() + "/.Vantorel/Vantorel-Demo"; }

  std::unique_ptr<startuptest::LauncherUser> user_;
  startuptest::ScratchDir wrappers_;
  std::string record_;
  PackedSources packed_;
  std::string good_;
  WrapperLayout layout_;
};

TEST_F(ReliabilityHostileTest, TruncatedWrappersNeverCrashOrLeaveABrokenInstall) {
  // Offsets inside every structure of the tail, plus random ones, fixed seed.
  std::vector<size_t> offsets = {layout_.fieldsStart - 1, layout_.fieldsStart + 3, layout_.fieldsEnd - 1,
                                 layout_.pairsStart + 1, layout_.pairsEnd - 1, good_.size() - 1};
  for (const auto& entry : layout_.entries) {
    offsets.push_back(entry.pathStart + 1);
    offsets.push_back(entry.contentStart);
    offsets.push_back(entry.contentStart + entry.contentLength / 2);
  }
  // A fixed seed gives the same offsets on every run.
  std::mt19937 random(1215);
  // Both ends are included, so a cut may fall exactly where Params begins.
  std::uniform_int_distribution<size_t> anywhere(layout_.fieldsStart, layout_.paramsStart);
  for (int i = 0; i < 8; ++i) offsets.push_back(anywhere(random));
  for (size_t offset : offsets) {
    // A download cut short, and a tail cut short in front of an intact Params block.
    RunDamaged(good_.substr(0, offset), "cut at " + std::to_string(offset));
    // The spliced copy keeps only the tail up to the offset, so it is tried only for offsets in
    // front of Params.
    if (offset < layout_.paramsStart) {
      Outcome run = RunDamaged(good_.substr(0, offset) + good_.substr(layout_.paramsStart),
                               "tail cut at " + std::to_string(offset));
      // Inside the last entry (the application's version file) the Params bytes can
      // stand in for what was cut; before it, every cut breaks something announced.
      if (offset < layout_.entries.back().headerStart) {
        EXPECT_EQ(run.status, 1) << "a tail cut at " << offset << " cannot install everything\n" << run.output;
      }
    }
  }
  std::printf("[reliability] truncated wrappers: %zu offsets, two cuts each\n", offsets.size());
}

TEST_F(ReliabilityHostileTest, FlippedBytesInFieldsParamsAndHeadersNeverCrashOrLeaveABrokenInstall) {
  struct Region {
    const char* name;
    size_t begin;
    size_t end;
  };
  std::vector<Region> regions = {{"static fields", layout_.fieldsStart, layout_.fieldsEnd},
                                 {"Params pairs", layout_.pairsStart, layout_.pairsEnd}};
  for (const auto& entry : layout_.entries) regions.push_back({"archive header", entry.headerStart, entry.contentStart});
  std::mt19937 random(4242);
  int runs = 0;
  for (const Region& region : regions) {
    // The region end is exclusive, so positions run up to end - 1.
    std::uniform_int_distribution<size_t> position(region.begin, region.end - 1);
    // A mask of at least 1 always changes at least one bit.
    std::uniform_int_distribution<int> mask(1, 255);
    // Regions over 40 bytes get 12 flips and the others 6.
    int flips = region.end - region.begin > 40 ? 12 : 6;
    for (int i = 0; i < flips; ++i) {
      // A fresh copy each time, so each run has exactly one damaged byte.
      std::string bytes = good_;
      size_t at = position(random);
      bytes[at] = static_cast<char>(bytes[at] ^ mask(random));
      RunDamaged(bytes, std::string(region.name) + " byte " + std::to_string(at) + " flipped");
      ++runs;
    }
  }
  std::printf("[reliability] byte flips in fields, Params and archive headers: %d runs\n", runs);
}

// GU archives signed with the wrapper's key that also carry a hostile entry.
TEST_F(ReliabilityHostileTest, EscapingAndOverLongArchivePathsNeverLeaveTheTargetFolder) {
  // The process id keeps this name apart from other runs and from leftovers of earlier ones.
  const std::string escape = "rel-escape-" + std::to_string(getpid());
  std::string deep;  // 1000 characters of nested folders: fits the header's 1024 bytes
  while (deep.size() < 990) deep += std::string(99, 'd') + "/";
  deep += "leaf";
  struct Case {
    const char* name;
    RawEntry entry;
    int status;                      // 0: the entry is dropped and the rest installs
    std::vector<std::string> absent; // paths relative to the home that must not exist
  };
  const std::vector<Case> cases = {
      {"a file one level up", {"0", "../" + escape, "up"}, 0, {".Vantorel/Vantorel-Demo/" + escape}},
      {"a file two levels up through a folder", {"0", "lib/../../../" + escape, "up"}, 0,
       {".Vantorel/" + escape}},
      {"a folder named ..", {"1", "../../" + escape, ""}, 0, {".Vantorel/" + escape}},
      {"an absolute path", {"0", "/tmp/" + escape, "absolute"}, 0, {}},
      {"deeply nested folders", {"0", deep, "deep"}, 0, {}},
      // Cut to its buffer, the header no longer matches what was signed.
      {"a path beyond its 1024 bytes", {"0", std::string(1500, 'p') + "/../../" + escape, "long"}, 1, {}},
      {"a name beyond what the file system takes", {"0", std::string(300, 'n'), "name"}, 1, {}},
  };
  for (const Case& c : cases) {
    // The hostile entry sits between good ones, so for status 0 the entries after it must still
    // install.
    std::vector<RawEntry> entries = {
        {"0", "gu.jar", startuptest::ReadFile(packed_.gu + "/gu.jar")},
        c.entry,
        {"0", "gu.txt", startuptest::ReadFile(packed_.gu + "/gu.txt")},
        {"0", "VantorelLaunch", packed_.launchFile},
    };
    // The archive is signed, so only the hostile entry can cause a rejection, not a missing
    // signature.
    std::string archive = reltest::RawArchive(entries, true);
    // Compressed and swapped in for the GU entry; the rest of the wrapper stays as packed.
    Outcome run = RunDamaged(reltest::ReplaceEntryContent(good_, layout_.entries[2], reltest::CompressLzma(archive)),
                             c.name);
    EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.output;
    if (c.status == 0) {
      EXPECT_TRUE(Has(run.output, "[Unarchiver] Archive signature verified.\n")) << c.name;
      // gu.txt comes after the hostile entry, so its presence shows that extraction went on past
      // the dropped entry.
      EXPECT_TRUE(startuptest::Exists(Master() + "/Vantorel-Vantorel-3-complete/gu.txt")) << c.name;
    } else {
      // A rejected archive leaves no GU folder at all.
      EXPECT_TRUE(reltest::NamesStartingWith(Master(), "Vantorel-Vantorel-").empty()) << c.name;
    }
    EXPECT_FALSE(startuptest::Exists("/tmp/" + escape)) << c.name;
    EXPECT_FALSE(startuptest::Exists(user_->home() + "/" + escape)) << c.name;
    // Each case names where its own entry would land if the path escaped.
    for (const std::string& path : c.absent) EXPECT_FALSE(startuptest::Exists(user_->home() + "/" + path)) << c.name;
  }
}

TEST_F(ReliabilityHostileTest, OverLongStaticFieldsAreCutAndNeverOverflow) {
  struct Case {
    const char* name;
    size_t field;
    std::string value;
    int status;  // expected exit status
  };
  const std::vector<Case> cases = {
      {"App Name beyond its buffer (and any file name)", 0, std::string(5000, 'n'), 1},
      {"Skip System JRE beyond its 2 bytes", 11, "yes please", 0},
      {"Repair Parameter beyond its 20 bytes", 12, std::string(300, 'r'), 0},
      {"Signature Public Key beyond 8192 bytes", 5, std::string(20000, 'A'), 1},
      {"Update URL beyond 5000 bytes", 10, "http://" + std::string(9000, 'u'), 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> fields;
    size_t at = layout_.fieldsStart;
    // Splits the fourteen NUL-ended fields that start at fieldsStart; each field's NUL is skipped
    // so the next one starts right after it.
    for (int i = 0; i < 14; ++i) {
      size_t nul = good_.find('\0', at);
      fields.push_back(good_.substr(at, nul - at));
      at = nul + 1;
    }
    fields[c.field] = c.value;
    // Nul puts back each field's NUL, so only the chosen field differs from the good tail; all
    // bytes after fieldsEnd are kept.
    std::string bytes = good_.substr(0, layout_.fieldsStart) + Nul(fields) + good_.substr(layout_.fieldsEnd);
    Outcome run = RunDamaged(bytes, c.name);
    EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.output;
  }
}

TEST_F(ReliabilityHostileTest, HostileParamsBlocksAreReadSafely) {
  struct Case {
    const char* name;
    std::string area;
  };
  const std::vector<Case> cases = {
      {"a value over 200000 bytes", Nul({"2", "jre_name", "J", "big", std::string(200500, 'v')})},
      {"a splash image over 200000 bytes", Nul({"2", "jre_name", "J", "splash_image", std::string(200400, 'Q')})},
      {"an absurd count", Nul({"99999999999999999999999", "jre_name", "J"})},
      {"a negative count", Nul({"-7", "jre_name", "J"})},
      {"a value without its NUL up to the end", Nul({"2", "jre_name", "J", "open"}) + std::string(204000, 'w')},
      {"a name beyond 1024 bytes", Nul({"2", std::string(3000, 'k'), "x", "jre_name", "J"})},
  };
  for (const Case& c : cases) {
    // Only the Params area is replaced. Every case must still install and launch, with status 0.
    Outcome run = RunDamaged(reltest::ReplaceParamsArea(good_, layout_, c.area), c.name);
    EXPECT_EQ(run.status, 0) << c.name << "\n" << run.output;
  }
}

TEST_F(ReliabilityHostileTest, SignatureBlocksWithHugeOrBrokenFieldsAreRejected) {
  std::vector<RawEntry> entries = {{"0", "gu.jar", startuptest::ReadFile(packed_.gu + "/gu.jar")},
                                   {"0", "gu.txt", startuptest::ReadFile(packed_.gu + "/gu.txt")},
                                   {"0", "VantorelLaunch", packed_.launchFile}};
  // Built from the same entries, the signed archive is the unsigned one with the signature block
  // appended.
  std::string unsigned_ = reltest::RawArchive(entries, false);
  std::string signed_ = reltest::RawArchive(entries, true);
  std::string block = signed_.substr(unsigned_.size());
  // Starting the search two bytes before the end skips the block's final NUL, so this takes the
  // last field, and pop_back drops that final NUL.
  std::string hex = block.substr(block.rfind('\0', block.size() - 2) + 1);
  hex.pop_back();
  // The covered count is the number of archive bytes before the block, in decimal.
  std::string covered = std::to_string(unsigned_.size());
  // The length spans the covered count, the signature text and their two NULs: a 5-digit count and
  // 512 hex characters would give 5 + 1 + 512 + 1 = 519.
  std::string blockLength = std::to_string(covered.size() + 1 + hex.size() + 1);
  // Builds a header of type "0", the block's name, the length, then the count and the signature
  // text.
  auto signatureBlock = [&](const std::string& length, const std::string& count, const std::string& text) {
    return Nul({"0", "vtArcSpBlock_DigitalSignature1", length, count, text});
  };
  struct Case {
    const char* name;
    std::string archive;
    int status;
  };
  const std::vector<Case> cases = {
      {"the block as the packager writes it", unsigned_ + signatureBlock(blockLength, covered, hex), 0},
      {"a block length of 10^18", unsigned_ + signatureBlock("999999999999999999", covered, hex), 1},
      {"a block length one short", unsigned_ + signatureBlock(std::to_string(std::stoi(blockLength) - 1), covered, hex),
       1},
      {"a covered count of 10^18", unsigned_ + signatureBlock(blockLength, "999999999999999999", hex), 1},
      {"a covered count one more than the bytes before the block",
       unsigned_ + signatureBlock(blockLength, std::to_string(unsigned_.size() + 1), hex), 1},
      {"a signature text beyond 4096 bytes", unsigned_ + signatureBlock("9000", covered, hex + std::string(8000, 'A')),
       1},
      {"a block cut after its length", unsigned_ + Nul({"0", "vtArcSpBlock_DigitalSignature1", blockLength}), 1},
      {"no signature block", unsigned_, 1},
      {"a signature of other bytes", unsigned_ + Nul({"0", "x", "1"}) + "z" + block, 1},
  };
  for (const Case& c : cases) {
    std::string wrapper = reltest::ReplaceEntryContent(good_, layout_.entries[2], reltest::CompressLzma(c.archive));
    Outcome run = RunDamaged(wrapper, c.name);
    EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.output;
    if (c.status == 0) continue;
    // Every rejection must show this message and leave no temporary or GU folder behind.
    EXPECT_TRUE(Has(run.output, "[Unarchiver] ERROR - unable to verify signature of hash of archive.\n")) << c.name;
    EXPECT_TRUE(reltest::NamesStartingWith(Master(), "VantorelTemp-").empty()) << c.name;
    EXPECT_TRUE(reltest::NamesStartingWith(Master(), "Vantorel-Vantorel-").empty()) << c.name;
  }
}

TEST_F(ReliabilityHostileTest, LaunchAndLsoFilesWithCountsBeyondTheirContentStillLaunch) {
  // One good install first; the cases then edit its files and run again without wiping.
  WipeInstall();
  ASSERT_EQ(reltest::RunWrapper(*user_, packed_.wrapper).status, 0);
  std::string gu = Master() + "/Vantorel-Vantorel-3-complete";
  std::string lso = Master() + "/VTApps/JRE-LastSuccessfulOptions-Vantorel-J-8-complete";
  struct Case {
    const char* name;
    std::string launchFile;
    std::string lsoFile;  // "" for none
  };
  // Version 6 and the seven strings that follow it, used as the start of the launch files below.
  const std::string head = Nul({"6", "com.example.gu.Main", "", "java", "", "0", "256", "0"});
  const std::vector<Case> cases = {
      {"class path count 10^12", head + Nul({"1000000000000", "gu.jar"}), ""},
      {"extra argument count beyond int64", head + Nul({"0", "99999999999999999999999", "a"}), ""},
      {"negative counts", head + Nul({"-5", "-9", "C", "P", "U", "-3"}), ""},
      {"a launch file that ends after its class", Nul({"6", "com.example.gu.Main"}), ""},
      {"a version far beyond the known ones", Nul({"999999", "com.example.gu.Main", "", "java"}), ""},
      {"an over-long class path entry", head + Nul({"1", std::string(5000, 'c')}), ""},
      {"an LSO count of int64 max", head + Nul({"0", "0"}), Nul({"9223372036854775807", "-Dlso=1"})},
      {"an LSO count far beyond its entries", head + Nul({"0", "0"}), Nul({"100000000", "-Dlso=1"})},
      {"a negative LSO count", head + Nul({"0", "0"}), Nul({"-9223372036854775808"})},
  };
  struct stat owner {};
  ASSERT_EQ(stat(gu.c_str(), &owner), 0);
  for (const Case& c : cases) {
    // The installed launch file is overwritten in place, so each run reads it from the existing
    // install.
    startuptest::WriteFile(gu + "/VantorelLaunch", c.launchFile);
    // Removed every time, so a case without an LSO file does not see the one left by the case
    // before it.
    std::filesystem::remove(lso);
    if (!c.lsoFile.empty()) startuptest::WriteFile(lso, c.lsoFile);
    Outcome run = reltest::RunWrapper(*user_, packed_.wrapper, {}, 60);
    EXPECT_FALSE(run.timedOut) << c.name;
    EXPECT_EQ(run.signal, 0) << c.name;
    EXPECT_EQ(run.status, 0) << c.name << "\n" << run.output;
    // Every case must still get as far as spawning the launch, whatever the counts say.
    EXPECT_TRUE(Has(run.output, "[Extractor] Attempting spawn launch\n")) << c.name << "\n" << run.output;
  }
}

}  // namespace
