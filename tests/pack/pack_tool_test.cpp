// vantorel-pack as a user runs it: wrap round trips, params in place, verify, refusals,
// publish-jre output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "pack/archive_scanner.h"
#include "pack/params_block.h"
#include "pack/signer.h"
#include "pack/wrapper_reader.h"
#include "startup/property_block.h"
#include "startup/wrapper_tail.h"
#include "support/pack_fixtures.h"

namespace {

using packtest::ReadFile;
using packtest::RunProgram;
using packtest::RunResult;
using packtest::WriteFile;

// Path to the built tool, taken from the VT_BINARY_DIR compile definition.
const std::string kTool = VT_BINARY_DIR "/vantorel-pack";
// Starts with the eight-byte PNG signature, and the rest is plain text, so only the leading bytes
// look like an image.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "not really an image";

class PackTool : public ::testing::Test {
 protected:
  // Each test gets its own temporary folder holding: a key pair as k.key and k.pub (later cases
  // use both), a GU folder with a jar and a splash image, a runtime with bin/java, an application,
  // and a 21-byte launcher.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(WriteKeyFiles(packtest::TestKey(), dir_ / "k", &error)) << error;
    packtest::MakeFolders(dir_ / "gu/lib");
    WriteFile(dir_ / "gu/lib/gu.jar", "GU classes");
    WriteFile(dir_ / "gu/nativesplash.png", kPng);
    packtest::MakeFolders(dir_ / "jre/bin");
    packtest::MakeFolders(dir_ / "jre/lib");
    WriteFile(dir_ / "jre/bin/java", "#!/bin/sh\n");
    WriteFile(dir_ / "jre/lib/modules", std::string(70000, 'm'));
    packtest::MakeFolders(dir_ / "app");
    WriteFile(dir_ / "app/app.jar", "application");
    // The literal is split after "\x7f" because a hex escape would otherwise swallow the following
    // 'E' as a digit. The file is 1 + 20 = 21 bytes.
    WriteFile(dir_ / "launcher", "\x7f" "ELF pretend launcher");
  }

  // Runs the tool with the given arguments, with the tool path placed first.
  RunResult Pack(std::vector<std::string> args) {
    args.insert(args.begin(), kTool);
    return RunProgram(args);
  }

  // The minimum a wrap needs, with compression level 0. Tests append options to this list or swap
  // values in it.
  std::vector<std::string> WrapArgs() {
    return {"wrap", "--out", dir_ / "w", "--launcher", dir_ / "launcher", "--app-name", "Demo",
            "--gu", dir_ / "gu", "--gu-version", "0012", "--key", dir_ / "k.key", "--level", "0",
            "--main-class", "demo.Gu"};
  }

  packtest::TempDir dir_;
};

TEST_F(PackTool, WrapRoundTripThroughBothReaders) {
  std::vector<std::string> args = WrapArgs();
  std::vector<std::string> more = {
      "--jre", dir_ / "jre", "--jre-version", "17", "--jre-name", "rt17", "--app", dir_ / "app",
      "--app-version", "5", "--install-type", "temp_user", "--update-url", "D", "--min-splash-ms", "1500",
      "--can-override-splash", "--silent-word", "/S", "--repair-word", "/repair", "--reinstall-word",
      "/reinstall", "--required-java", "17", "--skip-system-jre", "--param", "update_url=http://u/",
      "--param", "empty=", "--cacerts", dir_ / "launcher"};
  args.insert(args.end(), more.begin(), more.end());
  RunResult r = Pack(args);
  ASSERT_EQ(r.status, 0) << r.output;

  std::string wrapper = dir_ / "w";
  struct stat st;
  ASSERT_EQ(stat(wrapper.c_str(), &st), 0);
  // The wrapper must be executable, with mode 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The wrapper starts with the launcher's 21 bytes unchanged.
  EXPECT_EQ(ReadFile(wrapper).substr(0, 21), ReadFile(dir_ / "launcher"));

  // The fourteen static fields in written order. The two "1" values come from
  // --can-override-splash and --skip-system-jre, and the sixth field is the signing key's public
  // hex.
  std::vector<std::string> expectedFields = {
      "Demo", "5", "17", "0012", "1500", PublicKeyHex(packtest::TestKey()), "1", "temp_user", "/S",
      "17", "D", "1", "/repair", "/reinstall"};
  // --jre-name becomes the first pair, ahead of the --param pairs in command-line order, and
  // "empty=" keeps an empty value.
  std::vector<ParamPair> expectedParams = {{"jre_name", "rt17"}, {"update_url", "http://u/"}, {"empty", ""}};

  WrapperContents contents;
  std::string error;
  ASSERT_TRUE(ReadWrapper(wrapper, &contents, &error)) << error;
  EXPECT_EQ(contents.launcherSize, 21u);
  for (size_t i = 0; i < kStaticFieldCount; ++i) EXPECT_EQ(contents.fields[i], expectedFields[i]) << i;
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& e : contents.entries) entries.emplace_back(e.component, e.path);
  // GU entries come first, with the splash image and cacerts stored as separate files. Each
  // component's archive comes before its version text.
  std::vector<std::pair<std::string, std::string>> expectedEntries = {
      {"GU", "nativesplash.png"}, {"GU", "cacerts"}, {"GU", "gu.p2.l2"},
      {"GU", "Vantorel-Vantorel-version.txt"}, {"runtime", "jre.p2.l2"},
      {"application", "app.p2.l2"}, {"application", "Vantorel-Demo-version.txt"}};
  EXPECT_EQ(entries, expectedEntries);
  EXPECT_EQ(contents.entries[0].length, kPng.size());
  // cacerts was given the launcher file, so its entry is also 21 bytes.
  EXPECT_EQ(contents.entries[1].length, 21u);
  EXPECT_EQ(contents.entries[3].length, 4u);
  EXPECT_EQ(contents.params, expectedParams);
  // The Params region is 204928 bytes (a 64-byte marker, a 204800-byte area and a 64-byte closing
  // marker) and ends the wrapper.
  EXPECT_EQ(contents.paramsOffset + 204928, static_cast<uint64_t>(st.st_size));

  // The GU archive holds the folder minus its splash image, plus the generated launch file.
  ArchiveScan gu;
  // Entry 2 is gu.p2.l2, and the scan reads only its byte range inside the wrapper.
  ASSERT_TRUE(ScanCompressedArchive(wrapper, contents.entries[2].offset, contents.entries[2].length, &gu, &error));
  std::vector<std::string> guPaths;
  for (const auto& e : gu.entries) guPaths.push_back(e.path);
  EXPECT_EQ(guPaths, (std::vector<std::string>{"lib", "lib/gu.jar", "VantorelLaunch"}));
  // The signature is checked against the hex key stored in the wrapper's own fields.
  EXPECT_TRUE(ArchiveSignatureHolds(gu, expectedFields[5], &error)) << error;

  // The launcher's own readers see the same fields and pairs.
  PipeRef tail = OpenTailStream(wrapper);
  WrapperTail read = ReadStaticFields(*tail);
  ClosePipe(*tail);
  // All fourteen static fields must be found.
  EXPECT_EQ(read.fieldsRead, 14);
  std::vector<std::string> launcherFields = {
      read.appName, read.appVersion, read.jreVersion, read.guVersion, read.minSplashMs,
      read.signaturePublicKey, read.canOverrideSplash, read.installType, read.silentParameter,
      read.requiredJavaVersion, read.updateUrl, read.skipSystemJre, read.repairParameter,
      read.reinstallParameter};
  EXPECT_EQ(launcherFields, expectedFields);
  PropertyBlock block;
  DynamicState state;
  // Fills state from the Params region, where jre_name and update_url also come out as members of
  // their own.
  ReadDynamicProperties(wrapper, block, state);
  EXPECT_EQ(state.pairs, expectedParams);
  EXPECT_EQ(state.jreName, "rt17");
  EXPECT_EQ(state.updateUrl, "http://u/");
}

TEST_F(PackTool, ParamsSetTouchesOnlyTheParamsRegion) {
  ASSERT_EQ(Pack(WrapArgs()).status, 0);
  std::string before = ReadFile(dir_ / "w");
  // 199999 bytes is the longest value the Params area accepts, so this set-file value sits at the
  // limit until --unset removes it.
  WriteFile(dir_ / "splash.b64", std::string(199999, 'A'));
  // Edits apply left to right: splash_image is added by --set-file and then removed by --unset.
  // Only show_no_ui and update_url remain, and those are printed.
  RunResult r = Pack({"params", dir_ / "w", "--set", "show_no_ui=true", "--set-file", "splash_image=" + dir_ / "splash.b64",
                      "--set", "update_url=http://x/", "--unset", "splash_image"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "show_no_ui=true\nupdate_url=http://x/\n");
  // The same edits in another order, run on the already-edited file, must give the same pairs,
  // because --set replaces an existing value instead of adding a second one.
  r = Pack({"params", dir_ / "w", "--set-file", "splash_image=" + dir_ / "splash.b64", "--unset", "splash_image",
            "--set", "update_url=http://x/"});
  ASSERT_EQ(r.status, 0) << r.output;
  std::string after = ReadFile(dir_ / "w");
  ASSERT_EQ(after.size(), before.size());
  // keep counts every byte in front of the 204928-byte Params region.
  size_t keep = before.size() - 204928;
  EXPECT_TRUE(after.compare(0, keep, before, 0, keep) == 0) << "bytes before the Params region changed";
  // The region itself must differ, since the pairs changed.
  EXPECT_NE(after.substr(keep), before.substr(keep));
  struct stat st;
  ASSERT_EQ(stat((dir_ / "w").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // With no edits, params only prints the current pairs.
  r = Pack({"params", dir_ / "w"});
  EXPECT_EQ(r.output, "show_no_ui=true\nupdate_url=http://x/\n");
  // The signatures still hold because only the Params region changed.
  EXPECT_EQ(Pack({"verify", dir_ / "w"}).status, 0);
  // No work files are left beside the wrapper.
  size_t files = 0;
  // Each directory entry whose name begins with '.' adds one to the count.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) files += e.path().filename().string()[0] == '.';
  EXPECT_EQ(files, 0u);
}

TEST_F(PackTool, VerifyFailsOnAFlippedByteInAnySignedArchive) {
  std::vector<std::string> args = WrapArgs();
  // A const char* list cannot hold the runtime path, so an empty placeholder goes after --jre and
  // is replaced on the next line.
  for (const char* a : {"--jre", "", "--jre-version", "17", "--jre-name", "rt17"}) args.push_back(a);
  // Six items were appended, so size() - 5 is the placeholder that follows --jre.
  args[args.size() - 5] = dir_ / "jre";
  ASSERT_EQ(Pack(args).status, 0);
  RunResult ok = Pack({"verify", dir_ / "w"});
  ASSERT_EQ(ok.status, 0) << ok.output;
  WrapperContents contents;
  std::string error;
  ASSERT_TRUE(ReadWrapper(dir_ / "w", &contents, &error)) << error;
  std::string original = ReadFile(dir_ / "w");
  // Only the compressed archives, whose paths contain "p2.l2", are tampered with.
  for (const TailEntry& entry : contents.entries) {
    if (entry.path.find("p2.l2") == std::string::npos) continue;
    // Three positions per archive: the first byte after the 13-byte LZMA header, the middle byte
    // and the last byte.
    for (uint64_t at : {entry.offset + 13, entry.offset + entry.length / 2, entry.offset + entry.length - 1}) {
      // Each tampered copy starts from the original, so exactly one byte differs in each run.
      std::string tampered = original;
      tampered[at] = static_cast<char>(tampered[at] ^ 0x01);
      WriteFile(dir_ / "w", tampered);
      RunResult r = Pack({"verify", dir_ / "w"});
      // A failed verification exits with status 1.
      EXPECT_EQ(r.status, 1) << entry.path << " byte " << at << "\n" << r.output;
      EXPECT_NE(r.output.find("do not verify"), std::string::npos) << r.output;
    }
  }
}

TEST_F(PackTool, RefusalsNameTheOffendingValue) {
  // Appends the given options to the minimal wrap arguments.
  auto with = [this](std::vector<std::string> extra) {
    std::vector<std::string> a = WrapArgs();
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // Replaces the value after every occurrence of option; an option that is absent leaves the
  // arguments unchanged.
  auto replace = [this](const std::string& option, const std::string& value) {
    std::vector<std::string> a = WrapArgs();
    for (size_t i = 0; i + 1 < a.size(); ++i) {
      if (a[i] == option) a[i + 1] = value;
    }
    return a;
  };
  packtest::MakeFolders(dir_ / "nojava");
  // Value files of 200000, 150000 and 60000 bytes. The first is one byte over the 199999 value
  // limit. The last two each fit alone, but together they exceed the 204800-byte area.
  for (size_t n : {200000, 150000, 60000}) WriteFile(dir_ / ("v" + std::to_string(n)), std::string(n, 'v'));
  // In these cases status 2 goes with bad or missing arguments and values, and 1 with key files
  // that cannot be used and files that are not wrappers.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {"dash in app name", replace("--app-name", "My-App"), 2, "application name \"My-App\" contains \"-\""},
      {"app name too long", replace("--app-name", std::string(1024, 'a')), 2, "App Name (--app-name)"},
      {"non-decimal GU version", replace("--gu-version", "1.2"), 2, "GU version \"1.2\" is not a decimal number"},
      {"non-decimal app version", with({"--app", dir_ / "app", "--app-version", "v5"}), 2,
       "application version \"v5\" is not a decimal number"},
      {"runtime without java", with({"--jre", dir_ / "nojava", "--jre-version", "17", "--jre-name", "rt"}), 2,
       "has no bin/java"},
      {"repair word too long", with({"--repair-word", std::string(20, 'r')}), 2, "Repair Parameter (--repair-word)"},
      {"update URL too long", with({"--update-url", std::string(5000, 'u')}), 2, "at most 4999"},
      {"param value too long", with({"--param-file", "big=" + dir_ / "v200000"}), 2,
       "Params value of big is 200000 bytes long; at most 199999 fit"},
      {"params block too big", with({"--param-file", "a=" + dir_ / "v150000", "--param-file", "b=" + dir_ / "v60000"}),
       2, "at most 204800 fit"},
      {"param file missing", with({"--param-file", "a=" + dir_ / "nofile"}), 2, "--param-file: cannot open"},
      {"param without =", with({"--param", "novalue"}), 2, "--param novalue is not NAME=VALUE"},
      {"unknown option", with({"--colour", "red"}), 2, "unknown option --colour"},
      {"missing value", with({"--xmx"}), 2, "option --xmx needs a value"},
      {"bad heap", with({"--xmx", "lots"}), 2, "--xmx lots is not a number of megabytes"},
      {"missing key file", replace("--key", dir_ / "nokey"), 1, "cannot open key file"},
      {"public key as signing key", replace("--key", dir_ / "k.pub"), 1, "a public key cannot sign"},
      {"missing GU folder", replace("--gu", dir_ / "nogu"), 2, "GU folder"},
      {"runtime name with dash", with({"--jre", dir_ / "jre", "--jre-version", "17", "--jre-name", "open-jdk"}), 2,
       "runtime name \"open-jdk\" contains \"-\""},
      {"no main class", {"wrap", "--out", dir_ / "w", "--launcher", dir_ / "launcher", "--app-name", "D", "--gu",
                         dir_ / "gu", "--gu-version", "1"}, 2, "give --main-class"},
      {"missing required option", {"wrap", "--out", dir_ / "w"}, 2, "wrap needs --out, --app-name, --gu and --gu-version"},
      {"unknown command", {"frobnicate"}, 2, "unknown command frobnicate"},
      {"params set without =", {"params", dir_ / "launcher", "--set", "x"}, 2, "--set x is not NAME=VALUE"},
      {"params on a non-wrapper", {"params", dir_ / "launcher"}, 1, "too short to hold a Params block"},
      {"verify a non-wrapper", {"verify", dir_ / "launcher"}, 1, "too short to hold a Params block"},
      {"keygen small key", {"keygen", "--out", dir_ / "x", "--bits", "1024"}, 2, "--bits 1024 is not a multiple of 8 between"},
      {"publish bad version", {"publish-jre", "--key", dir_ / "k.key", "--jre", dir_ / "jre", "--name", "rt", "--version",
                               "17 beta", "--out", dir_.path()}, 2, "runtime version \"17 beta\""},
  };
  for (const Case& c : cases) {
    RunResult r = Pack(c.args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << "\n" << r.output;
    // Each refusal must produce exactly one line of output.
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << c.name << ": one line\n" << r.output;
  }
  // None of the refusals may leave the --out file w behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "w")) << "no refusal leaves a wrapper behind";
}

TEST_F(PackTool, HelpAndVersion) {
  RunResult r = Pack({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "vantorel-pack 0.1.0\n");
  for (const char* command : {"keygen", "archive", "wrap", "params", "inspect", "verify", "publish-jre"}) {
    r = Pack({command, "--help"});
    EXPECT_EQ(r.status, 0) << command;
    // rfind from position 0 can only match at the start, so this checks that the help text begins
    // with the usage line for that command.
    EXPECT_EQ(r.output.rfind(std::string("usage: vantorel-pack ") + command, 0), 0u) << r.output;
  }
  // Running with no arguments at all is a usage error, status 2.
  EXPECT_EQ(Pack({}).status, 2);
}

TEST_F(PackTool, PublishJreWritesWhatTheRuntimeDownloadFetches) {
  packtest::MakeFolders(dir_ / "server");
  RunResult r = Pack({"publish-jre", "--key", dir_ / "k.key", "--jre", dir_ / "jre", "--name", "rt17",
                      "--version", "17.0.15_6", "--out", dir_ / "server", "--level", "0"});
  ASSERT_EQ(r.status, 0) << r.output;
  // The version file holds the version text followed by a newline.
  EXPECT_EQ(ReadFile(dir_ / "server/Vantorel-rt17-version.txt"), "17.0.15_6\n");
  // The archive name carries both the runtime name and its version.
  std::string archive = dir_ / "server/Vantorel-rt17-17.0.15_6-archive.p2.l2";
  ArchiveScan scan;
  std::string error;
  // The archive is the whole file, so the scan starts at offset 0 and covers its full size.
  ASSERT_TRUE(ScanCompressedArchive(archive, 0, std::filesystem::file_size(archive), &scan, &error)) << error;
  std::vector<std::string> paths;
  for (const auto& e : scan.entries) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"bin", "bin/java", "lib", "lib/modules"}));
  EXPECT_TRUE(ArchiveSignatureHolds(scan, PublicKeyHex(packtest::TestKey()), &error)) << error;
  std::string header = ReadFile(archive).substr(0, 13);
  EXPECT_EQ(header.substr(0, 5), std::string("\x5D\x00\x00\x80\x00", 5));
  // A published archive is compressed with its size known, so the size field is not the all-0xFF
  // unknown-size marker.
  EXPECT_NE(header.substr(5), std::string(8, '\xFF')) << "the header carries the real size";
}

TEST_F(PackTool, ArchiveCommandWritesASignedCompressedArchive) {
  RunResult r = Pack({"archive", "--key", dir_ / "k.key", "--level", "0", dir_ / "app", dir_ / "out.p2.l2"});
  ASSERT_EQ(r.status, 0) << r.output;
  auto decoded = packtest::DecodeLzma(ReadFile(dir_ / "out.p2.l2"));
  ASSERT_TRUE(decoded);
  // Explicit lengths keep the embedded NULs. "0\0app.jar\0" is 10 bytes, "11\0" is 3 (since
  // "application" has 11 bytes), and the signature marker is 33.
  std::string expected = std::string("0\0app.jar\0", 10) + std::string("11\0", 3) + "application" +
                         std::string("0\0vtArcSpBlock_DigitalSignature1\0", 33);
  // Only the prefix is compared, because the rest of the signature block depends on the signature
  // itself.
  EXPECT_EQ(decoded->substr(0, expected.size()), expected);
}

}  // namespace
