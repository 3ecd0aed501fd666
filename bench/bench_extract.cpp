// Measures extraction (LZMA decoding, digest, verification, file writes) and the mixed
// digest against OpenSSL's SHA-256 plus SHA3-256.
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "archive/mixed_hash.h"
#include "archive/signature.h"
#include "archive/unarchiver.h"
#include "pack/archive_writer.h"
#include "pack/lzma_encoder.h"
#include "pack/signer.h"
#include "stream/stages.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Elapsed wall time on the monotonic steady clock, as a double so that sub-second stages keep
// their fraction.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Deterministic, roughly 3:1 compressible: short runs of text mixed with random bytes.
void FillBlock(std::vector<uint8_t>& block, std::mt19937& random) {
  for (size_t i = 0; i < block.size(); ++i) {
    // About one byte in three (a draw divisible by 3) is a second random draw, so each byte uses
    // one or two draws. The rest are letters 'a' to 'g' that change every 11 bytes: i = 0..10
    // gives 'a', 11..21 gives 'b', and the pattern wraps after 77 bytes.
    block[i] = random() % 3 == 0 ? static_cast<uint8_t>(random()) : static_cast<uint8_t>('a' + (i / 11) % 7);
  }
}

bool MakeTree(const std::string& root, uint64_t totalBytes) {
  // A fixed seed writes the same tree on every run, so extraction rates stay comparable between
  // runs.
  std::mt19937 random(2024);
  std::vector<uint8_t> block(1 << 20);
  // Files are cut at 16 MiB and spread round-robin over dir0..dir3 by index % 4. The default 200
  // MiB gives 13 files: 12 full ones and a last one of 8 MiB.
  const uint64_t fileSize = 16ull << 20;
  for (uint64_t written = 0, index = 0; written < totalBytes; ++index) {
    const std::string folder = root + "/dir" + std::to_string(index % 4);
    fs::create_directories(folder);
    // The "e" mode flag is the glibc extension that opens with O_CLOEXEC.
    FILE* file = std::fopen((folder + "/file" + std::to_string(index)).c_str(), "wbe");
    if (file == nullptr) return false;
    // Only whole 1 MiB blocks are written, so a total that is not a multiple of 1 MiB rounds up to
    // the next block; main always passes whole MiB.
    for (uint64_t inFile = 0; inFile < fileSize && written < totalBytes; inFile += block.size()) {
      FillBlock(block, random);
      std::fwrite(block.data(), 1, block.size(), file);
      written += block.size();
    }
    std::fclose(file);
  }
  return true;
}

void BenchDigests(size_t megabytes) {
  // The size is given in MiB: 256 becomes 268435456 bytes.
  std::vector<uint8_t> data(megabytes << 20);
  std::mt19937 random(7);
  for (auto& b : data) b = static_cast<uint8_t>(random());
  // Runs the body once, with no warm-up, and returns its seconds.
  auto timeIt = [&](auto&& body) {
    const auto start = Clock::now();
    body();
    return SecondsSince(start);
  };
  // Large enough for either digest; length receives the size actually written.
  uint8_t out[64];
  unsigned int length = 0;
  const double sha256 = timeIt([&] { EVP_Digest(data.data(), data.size(), out, &length, EVP_sha256(), nullptr); });
  const double sha3 = timeIt([&] { EVP_Digest(data.data(), data.size(), out, &length, EVP_sha3_256(), nullptr); });
  const double mixed = timeIt([&] {
    hash_state state{};
    RegisterMixedHash(&state);
    // Feeds 1 MiB pieces; the buffer is a whole number of MiB, so the last piece ends exactly at
    // the end of the data.
    for (size_t i = 0; i < data.size(); i += 1 << 20) MixedHashUpdate(&state, data.data() + i, 1 << 20);
    MixedHashFinish(&state);
  });
  // The rates divide MiB by seconds. The sequential pair adds both OpenSSL times, which is the
  // cost of computing the two digests one after the other; a ratio above 1 means the mixed digest
  // is faster.
  const double mb = static_cast<double>(megabytes);
  std::printf("digest: openssl sha256 %.0f MB/s, openssl sha3-256 %.0f MB/s, sequential pair %.0f MB/s\n",
              mb / sha256, mb / sha3, mb / (sha256 + sha3));
  std::printf("digest: mixed %.0f MB/s (%.2fx the sequential pair)\n", mb / mixed, (sha256 + sha3) / mixed);
}

}  // namespace

int main(int argc, char** argv) {
  // Tree size in MiB, 200 by default; strtoull yields 0 for non-numeric text, and then MakeTree
  // writes no file.
  const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  BenchDigests(256);

  // mkdtemp rewrites the XXXXXX in place, so this must be a writable array.
  char scratch[] = "/tmp/vt-bench-XXXXXX";
  if (mkdtemp(scratch) == nullptr) return 1;
  const std::string root = scratch;
  const std::string tree = root + "/tree", archivePath = root + "/archive", lzmaPath = root + "/archive.lzma";
  std::string error;
  RsaKeyPtr key = GenerateKey(2048, &error);
  // The tree is built only when key generation succeeded.
  bool ok = key && MakeTree(tree, megabytes << 20);
  if (ok) {
    FILE* archive = std::fopen(archivePath.c_str(), "wbe");
    // The archive is signed with the generated key; the file is closed whether or not writing
    // succeeded.
    ok = archive != nullptr && WriteFolderArchive(tree, FileSink(archive), key.get(), {}, &error);
    if (archive != nullptr) std::fclose(archive);
  }
  if (ok) {
    FILE* compressed = std::fopen(lzmaPath.c_str(), "wbe");
    ok = compressed != nullptr && CompressFileToLzma(archivePath, FileSink(compressed), 1, {}, &error);
    // Buffered data can fail to reach the file only at fclose, so a failed close also marks
    // preparation as failed.
    if (compressed != nullptr && std::fclose(compressed) != 0) ok = false;
  }
  if (!ok) {
    std::fprintf(stderr, "bench_extract: preparing the archive failed: %s\n", error.c_str());
    fs::remove_all(root);
    return 1;
  }
  std::fflush(nullptr);
  // The public half goes through DER export and import, so the extraction below verifies the
  // signature with the same key.
  const auto der = ExportPublicKeyDer(key.get());
  SetArchivePublicKey(ImportPublicKey(der->data(), der->size()));

  const std::string target = root + "/target";
  fs::create_directory(target);
  const auto archiveBytes = fs::file_size(archivePath);
  // The timer covers opening the compressed file, LZMA decoding, digest, verification and file
  // writes.
  const auto start = Clock::now();
  PipeRef input = StartFileReader(std::fopen(lzmaPath.c_str(), "rbe"));
  UnpackStageThreads stages = StartUnpackStages(input, target);
  // Extraction is finished only when both stage threads have ended.
  stages.unarchiver.join();
  stages.unlzmaer.join();
  const double seconds = SecondsSince(start);
  // The rate is uncompressed archive bytes in decimal MB per second, unlike the MiB-based digest
  // lines.
  std::printf("extract: %.1f MB archive (%.1f MB compressed) in %.2f s: %.1f MB/s\n",
              archiveBytes / 1e6, fs::file_size(lzmaPath) / 1e6, seconds, archiveBytes / 1e6 / seconds);
  fs::remove_all(root);
  return 0;
}
