// Writes the seed corpora of the fuzz drivers with the packager's own writers.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pack/archive_writer.h"
#include "pack/byte_sink.h"
#include "pack/launch_file_writer.h"
#include "pack/lzma_encoder.h"
#include "pack/markers.h"
#include "pack/params_block.h"
#include "pack/signer.h"
#include "pack/wrapper_format.h"
#include "pack/wrapper_writer.h"
#include "support/splash_png.h"

namespace {

// Output root from the command line; main sets it before any seed is saved.
std::string gOut;
// Each failed seed adds one, and writing continues with the rest; main exits with 1 if any failed.
int gFailures = 0;

void Save(const std::string& target, const std::string& name, const std::string& bytes) {
  // One subfolder per fuzz driver, named after the driver.
  std::filesystem::create_directories(gOut + "/" + target);
  std::string path = gOut + "/" + target + "/" + name;
  FILE* file = std::fopen(path.c_str(), "wbe");
  // A short write counts as a failure; the file is still closed below.
  if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    ++gFailures;
  }
  if (file != nullptr) std::fclose(file);
}

void Check(bool ok, const std::string& what, const std::string& error) {
  if (ok) return;
  std::fprintf(stderr, "seed %s: %s\n", what.c_str(), error.c_str());
  ++gFailures;
}

// Each string ends with a NUL, the last one included: {"1", "a/b/c"} becomes "1\0a/b/c\0".
std::string Nul(const std::vector<std::string>& strings) {
  std::string out;
  for (const std::string& s : strings) {
    out += s;
    out.push_back('\0');
  }
  return out;
}

// The plain size is declared up front to the encoder. On failure the error is counted and the
// partial output is still returned.
std::string Lzma(const std::string& plain) {
  std::string out;
  LzmaEncoder encoder;
  bool ok = encoder.Start(StringSink(&out), plain.size(), 1) &&
            encoder.Write(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()) && encoder.Finish();
  Check(ok, "lzma", encoder.Error());
  return out;
}

// A small archive of folders, files and a special block; signed when a key is given.
std::string SmallArchive(rsa_key* key) {
  std::string out;
  ArchiveWriter writer(StringSink(&out));
  std::string text = "hello archive\n";
  // The folders are added before the file placed in them, and empty.txt covers a zero-length
  // entry; the archive is signed only when key is non-null.
  bool ok = writer.AddFolder("lib") && writer.AddFolder("lib/sub") &&
            writer.AddBytes("lib/sub/a.txt", text.data(), text.size()) &&
            writer.AddBytes("empty.txt", "", 0) && writer.Finish(key);
  Check(ok, "archive", writer.Error());
  return out;
}

// An outer archive whose one file entry carries a nested archive in-line.
std::string NestedArchive(rsa_key* key) {
  // The inner archive is LZMA-compressed and stored under a name ending in "p2.l2", the suffix
  // that bench_tool's CopyStream looks for.
  std::string inner = Lzma(SmallArchive(key));
  std::string out;
  ArchiveWriter writer(StringSink(&out));
  // The outer archive is never signed; only the inner one carries the key's signature.
  bool ok = writer.AddBytes("nativesplash.png", "png", 3) && writer.AddBytes("gu.p2.l2", inner.data(), inner.size()) &&
            writer.Finish(nullptr);
  Check(ok, "nested archive", writer.Error());
  return out;
}

void ArchiveSeeds(rsa_key* key) {
  Save("archive_entry_fuzz", "plain", SmallArchive(nullptr));
  Save("archive_entry_fuzz", "signed", SmallArchive(key));
  Save("archive_entry_fuzz", "nested", NestedArchive(nullptr));
  Save("archive_entry_fuzz", "nested-signed", NestedArchive(key));
  // These raw NUL-joined fields are written directly, without ArchiveWriter.
  Save("archive_entry_fuzz", "folder-only", Nul({"1", "a/b/c"}));
  Save("archive_entry_fuzz", "packed", Nul({"2", "x.jar", "3"}) + "abc");
  // The GU's four wrapper tail entries as the packager writes them.
  std::string tail;
  ArchiveWriter writer(StringSink(&tail));
  std::string nested = Lzma(SmallArchive(nullptr));
  // The order matches the four ExtractTailEntry calls in archive_entry_fuzz: nativesplash.png,
  // cacerts, the in-line archive, and one last entry.
  bool ok = writer.AddBytes("nativesplash.png", "", 0) && writer.AddBytes("cacerts", "store", 5) &&
            writer.AddBytes("gu.p2.l2", nested.data(), nested.size()) &&
            writer.AddBytes("Vantorel-Vantorel-version.txt", "3", 1) && writer.Finish(nullptr);
  Check(ok, "tail entries", writer.Error());
  Save("archive_entry_fuzz", "gu-tail-entries", tail);
  // The packager refuses the reserved prefix, so this one is written by hand.
  Save("archive_entry_fuzz", "special-block", Nul({"0", "vtArcSpBlock_Other", "1"}) + "x");
}

std::vector<std::string> Fields(const std::string& key) {
  // The fields are filled by index constants and returned in index order.
  StaticFields fields;
  fields[kAppName] = "Demo";
  fields[kAppVersion] = "1";
  fields[kJreVersion] = "8";
  fields[kGuVersion] = "3";
  fields[kMinSplashMs] = "1000";
  fields[kSignaturePublicKey] = key;
  fields[kCanOverrideSplash] = "1";
  fields[kInstallType] = "perm_user";
  fields[kSilentParameter] = "/S";
  fields[kUpdateUrl] = "D";
  fields[kSkipSystemJre] = "1";
  fields[kRepairParameter] = "/R";
  fields[kReinstallParameter] = "/I";
  return std::vector<std::string>(fields.begin(), fields.end());
}

// The Params data area without its filler (which the reader never reads).
std::string ParamsArea(const std::vector<ParamPair>& pairs) {
  // The count comes first, then names and values alternate: {{"a","b"}} becomes "1\0a\0b\0".
  std::vector<std::string> strings{std::to_string(pairs.size())};
  for (const auto& [name, value] : pairs) {
    strings.push_back(name);
    strings.push_back(value);
  }
  return Nul(strings);
}

void TailSeeds(rsa_key* key) {
  std::vector<ParamPair> pairs = {{"jre_name", "J"},        {"update_url", "http://127.0.0.1/u"},
                                  {"show_no_ui", "true"},    {"splash_buffer", "12"},
                                  {"splash_image", "iVBORw0KGgo="}, {"wrapper_autotest", ""},
                                  {"repair", "true"},        {"reinstall", "false"}};
  Save("wrapper_tail_fuzz", "fields", Nul(Fields(PublicKeyHex(key))));
  Save("wrapper_tail_fuzz", "fields-and-entries", Nul(Fields("")) + SmallArchive(nullptr));
  Save("wrapper_tail_fuzz", "params", ParamsArea(pairs));
  Save("wrapper_tail_fuzz", "params-empty", ParamsArea({}));

  // Whole files: a stand-in executable, the tail and the Params region.
  std::string region;
  std::string error;
  // On failure the error is counted, and the wrapper files below are still saved with whatever
  // region was built.
  Check(BuildParamsRegion(pairs, &region, &error), "params region", error);
  // The literal is split so that the E after \x7f is not read as another hex digit of the escape.
  std::string executable = "\x7f" "ELF stand-in executable";
  // The wrapper is the executable bytes, then the tail marker text and the NUL-joined fields, an
  // optional archive, and finally the Params region.
  std::string tail = MarkerText(TailMarkerBytes()) + Nul(Fields(""));
  Save("wrapper_file_fuzz", "wrapper", executable + tail + region);
  Save("wrapper_file_fuzz", "wrapper-with-entries", executable + tail + SmallArchive(nullptr) + region);
}

void LaunchSeeds() {
  // The launch reader adds field groups at versions 3, 4, 5 and 6, so each seed reaches one more
  // group than the one before; version 2 stops after the extra arguments.
  for (int version : {2, 3, 4, 5, 6}) {
    LaunchSpec layout;
    layout.version = version;
    layout.mainClass = "com.example.Main";
    layout.maxHeapMb = 512;
    layout.initialHeapMb = 64;
    layout.classpath = {"gu.jar", "lib/extra.jar"};
    layout.extraArgs = {"--flag"};
    layout.compatibilityClass = "com.example.Compat";
    layout.postInstallClass = "com.example.Post";
    layout.jvmOptions = {"-Dx=1", "-Xss2m"};
    layout.mustFork = true;
    std::string out;
    std::string error;
    Check(BuildLaunchFile(layout, &out, &error), "launch file", error);
    Save("launch_file_fuzz", "launch-v" + std::to_string(version), out);
  }
  // A count followed by that many entries, the form ReadLsoFile reads.
  Save("launch_file_fuzz", "lso", Nul({"2", "-Xmx300m", "-Dsaved=1"}));
}

void PngSeeds() {
  // PNG seeds are written by WriteTestPng, not Save, so their failures are counted in this
  // function.
  std::string folder = gOut + "/png_fuzz";
  std::filesystem::create_directories(folder);
  struct Seed {
    const char* name;
    TestPng png;
  };
  std::vector<Seed> seeds;
  // A 3×2 image, with six pixel values for its six pixels.
  seeds.push_back({"rgba", RgbaPng(3, 2, {0xFF0000FF, 0x00FF0080, 0x0000FF00, 1, 2, 3})});
  // 9×9 gives 81 pixels, all the same colour, in an interlaced image.
  seeds.push_back({"rgba-interlaced", RgbaPng(9, 9, std::vector<uint32_t>(81, 0x336699FF), true)});
  TestPng grey;
  grey.width = 4;
  grey.height = 1;
  grey.colorType = 0;
  grey.bitDepth = 2;
  // Four pixels at 2 bits each fill exactly one byte.
  grey.samples = {0x1B};
  seeds.push_back({"grey-2bit", grey});
  TestPng palette;
  palette.width = 2;
  palette.height = 2;
  palette.colorType = 3;
  palette.bitDepth = 8;
  palette.samples = {0, 1, 1, 0};
  // Six bytes make two RGB palette entries, which the samples use as indexes 0 and 1; the one
  // transparency value applies to entry 0.
  palette.palette = {255, 0, 0, 0, 0, 255};
  palette.transparency = {128};
  seeds.push_back({"palette-trns", palette});
  TestPng rgb16;
  rgb16.width = 1;
  rgb16.height = 1;
  rgb16.colorType = 2;
  rgb16.bitDepth = 16;
  rgb16.samples = {1, 2, 3, 4, 5, 6};
  seeds.push_back({"rgb-16bit", rgb16});
  for (const Seed& seed : seeds) {
    if (!WriteTestPng(folder + "/" + seed.name, seed.png)) {
      std::fprintf(stderr, "cannot write png seed %s\n", seed.name);
      ++gFailures;
    }
  }
}

void EncodingSeeds(rsa_key* key) {
  Save("encoding_fuzz", "hex-key", PublicKeyHex(key));
  Save("encoding_fuzz", "hex-odd", "ABC");
  Save("encoding_fuzz", "base64", "iVBORw0KGgoAAAANSUhEUg==");
  Save("encoding_fuzz", "base64-pad1", "QUJDRA==");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds OUTPUT_FOLDER\n");
    return 2;
  }
  gOut = argv[1];
  std::string error;
  // A small key keeps seeding quick; the readers do not depend on the key size.
  RsaKeyPtr key = GenerateKey(kMinimumKeyBits, &error);
  if (!key) {
    std::fprintf(stderr, "key: %s\n", error.c_str());
    return 1;
  }
  // All seeds use the one key, so the signed seeds and the hex-key seed share it.
  ArchiveSeeds(key.get());
  TailSeeds(key.get());
  LaunchSeeds();
  PngSeeds();
  EncodingSeeds(key.get());
  // The exit status is non-zero if any seed failed, even though every other seed was still
  // written.
  return gFailures == 0 ? 0 : 1;
}
