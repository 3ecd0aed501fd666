// Helpers for bench/run.sh:
//   bench_tool tree DIR MEGABYTES SEED mixed|bulk
//                                        writes a deterministic application-like folder tree
//   bench_tool blob FILE MEGABYTES SEED  writes one file of random bytes
//   bench_tool digest FILE               prints the `mixed` digest of a file (1 MiB reads)
//   bench_tool payload WRAPPER OUT       copies everything after the launcher (from the tail
//                                        marker on) to OUT; any launcher put in front of it
//                                        makes a working wrapper again
//   bench_tool stream WRAPPER INDEX OUT  copies the INDEX-th (0-based) in-line archive (an
//                                        LZMA stream) of a wrapper to OUT
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/mixed_hash.h"
#include "pack/wrapper_reader.h"

namespace {

namespace fs = std::filesystem;

// splitmix64: fast, and the same sequence on every machine.
struct Random {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t Below(uint32_t bound) { return static_cast<uint32_t>((Next() >> 32) * bound >> 32); }
};

// Already-compressed content (jars, images): random bytes.
void FillPacked(Random& random, std::vector<uint8_t>& out, size_t size) {
  out.resize(size);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const uint64_t value = random.Next();
    std::memcpy(out.data() + i, &value, 8);
  }
  for (; i < size; ++i) out[i] = static_cast<uint8_t>(random.Next());
}

// Source, XML and property files: words from a fixed vocabulary with a skewed choice,
// indentation and line breaks.
void FillText(Random& random, std::vector<uint8_t>& out, size_t size) {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> list;
    Random seed{77};
    for (int w = 0; w < 1024; ++w) {
      std::string word;
      const int length = 2 + seed.Below(10);
      for (int c = 0; c < length; ++c) word += static_cast<char>('a' + seed.Below(26));
      list.push_back(word);
    }
    return list;
  }();
  out.clear();
  out.reserve(size);
  while (out.size() < size) {
    const int indent = 2 * random.Below(5);
    out.insert(out.end(), indent, ' ');
    const int count = 3 + random.Below(9);
    for (int w = 0; w < count; ++w) {
      // Three draws, the smallest taken: low indexes are far more frequent.
      const uint32_t index = std::min({random.Below(1024), random.Below(1024), random.Below(1024)});
      const std::string& word = words[index];
      out.insert(out.end(), word.begin(), word.end());
      out.push_back(w + 1 < count ? ' ' : '\n');
    }
    if (random.Below(16) == 0) {  // a number now and then
      const std::string number = std::to_string(random.Next() % 1000000);
      out.insert(out.end(), number.begin(), number.end());
      out.push_back('\n');
    }
  }
  out.resize(size);
}

// Class-file-like binaries: small opcodes, offsets and a repeated string table.
void FillBinary(Random& random, std::vector<uint8_t>& out, size_t size) {
  out.clear();
  out.reserve(size);
  while (out.size() < size) {
    switch (random.Below(8)) {
      case 0:  // byte code: common snippets, now and then one byte changed
      case 4: {
        static const std::vector<std::vector<uint8_t>> snippets = [] {
          Random seed{55};
          std::vector<std::vector<uint8_t>> list(256);
          for (auto& snippet : list) {
            snippet.resize(6 + seed.Below(26));
            for (auto& b : snippet) b = static_cast<uint8_t>(0x10 + seed.Below(40));
          }
          return list;
        }();
        const auto& snippet = snippets[std::min(random.Below(256), random.Below(256))];
        out.insert(out.end(), snippet.begin(), snippet.end());
        if (random.Below(4) == 0) out.back() = static_cast<uint8_t>(random.Below(256));
        break;
      }
      case 1:  // 16-bit indexes
      case 3:
        for (int k = 0, n = 4 + random.Below(12); k < n; ++k) {
          const uint32_t index = random.Below(600);
          out.push_back(static_cast<uint8_t>(index >> 8));
          out.push_back(static_cast<uint8_t>(index));
        }
        break;
      case 2: {  // random 32-bit constants
        for (int k = 0, n = 1 + random.Below(6); k < n; ++k) {
          const uint64_t value = random.Next();
          out.insert(out.end(), reinterpret_cast<const uint8_t*>(&value), reinterpret_cast<const uint8_t*>(&value) + 4);
        }
        break;
      }
      default: {  // a name from the string table
        if (random.Below(4) == 0) break;
        static const char* const names[] = {"java/lang/Object", "java/lang/String", "<init>", "toString",
                                            "(Ljava/lang/String;)V", "Code", "LineNumberTable", "hashCode",
                                            "com/example/app/Service", "StackMapTable", "()I", "equals"};
        const char* name = names[random.Below(12)];
        out.push_back(0x01);
        out.insert(out.end(), name, name + std::strlen(name));
        break;
      }
    }
  }
  out.resize(size);
}

// Highly repetitive data (padded resources, generated tables): a fixed text block with a
// few bytes changed every 4 KiB. Fast to compress and to decode.
void FillBulk(Random& random, std::vector<uint8_t>& out, size_t size) {
  static const std::vector<uint8_t> block = [] {
    Random seed{99};
    std::vector<uint8_t> text;
    FillText(seed, text, 65536);
    return text;
  }();
  out.resize(size);
  for (size_t i = 0; i < size; i += 4096) {
    const size_t n = std::min<size_t>(4096, size - i);
    std::memcpy(out.data() + i, block.data() + (i % block.size()), n);
    out[i + random.Below(static_cast<uint32_t>(n))] = static_cast<uint8_t>(random.Next());
  }
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* file = std::fopen(path.c_str(), "wbe");
  if (file == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && ok;
}

// Files of 1 KiB to 4 MiB (log-uniform) spread over a few levels of folders, until
// `total` bytes are written. Each file takes the kind whose share of the bytes written so
// far lags its target most. Profile "mixed": a quarter already-compressed bytes, the rest
// text and class-like binaries; profile "bulk": repetitive data only.
int MakeTree(const std::string& root, uint64_t total, uint64_t seed, const std::string& profile) {
  Random random{seed};
  std::vector<uint8_t> content;
  const bool bulk = profile == "bulk";
  const double target[4] = {bulk ? 0 : 0.25, bulk ? 0 : 0.35, bulk ? 0 : 0.40, bulk ? 1.0 : 0};
  uint64_t byKind[4] = {0, 0, 0, 0};
  uint64_t written = 0;
  for (uint64_t index = 0; written < total; ++index) {
    const double exponent = 10.0 + 12.0 * static_cast<double>(random.Next() >> 11) * (1.0 / 9007199254740992.0);
    uint64_t size = static_cast<uint64_t>(std::exp2(exponent));
    size = std::min(size, total - written);
    uint32_t kind = 0;
    double lag = -1e300;
    for (uint32_t k = 0; k < 4; ++k) {
      const double behind = target[k] * static_cast<double>(written + size) - static_cast<double>(byKind[k]);
      if (target[k] > 0 && behind > lag) {
        lag = behind;
        kind = k;
      }
    }
    std::string folder = root;
    for (int level = 0, depth = 1 + random.Below(3); level < depth; ++level) {
      folder += "/d" + std::to_string(level) + "_" + std::to_string(random.Below(4));
    }
    fs::create_directories(folder);
    static const char* const suffixes[] = {".jar", ".txt", ".class", ".dat"};
    if (kind == 0) FillPacked(random, content, size);
    if (kind == 1) FillText(random, content, size);
    if (kind == 2) FillBinary(random, content, size);
    if (kind == 3) FillBulk(random, content, size);
    const std::string path = folder + "/f" + std::to_string(index) + suffixes[kind];
    if (!WriteFile(path, content)) {
      std::fprintf(stderr, "bench_tool: cannot write %s\n", path.c_str());
      return 1;
    }
    written += size;
    byKind[kind] += size;
  }
  return 0;
}

int MakeBlob(const std::string& path, uint64_t total, uint64_t seed) {
  Random random{seed};
  std::vector<uint8_t> block;
  FILE* file = std::fopen(path.c_str(), "wbe");
  if (file == nullptr) return 1;
  for (uint64_t written = 0; written < total; written += block.size()) {
    FillPacked(random, block, static_cast<size_t>(std::min<uint64_t>(1 << 20, total - written)));
    if (std::fwrite(block.data(), 1, block.size(), file) != block.size()) break;
  }
  return std::fclose(file) == 0 ? 0 : 1;
}

int Digest(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  std::vector<uint8_t> block(1 << 20);
  hash_state state{};
  if (RegisterMixedHash(&state) != 1) return 1;
  for (;;) {
    const ssize_t n = read(fd, block.data(), block.size());
    if (n <= 0) break;
    MixedHashUpdate(&state, block.data(), static_cast<size_t>(n));
  }
  close(fd);
  const auto digest = MixedHashFinish(&state);
  if (!digest) return 1;
  for (uint8_t b : *digest) std::printf("%02x", b);
  std::printf("  %s\n", path.c_str());
  return 0;
}

bool CopyRange(const std::string& from, uint64_t offset, uint64_t length, const std::string& to) {
  FILE* in = std::fopen(from.c_str(), "rbe");
  FILE* out = std::fopen(to.c_str(), "wbe");
  bool ok = in != nullptr && out != nullptr && fseeko(in, static_cast<off_t>(offset), SEEK_SET) == 0;
  std::vector<uint8_t> block(1 << 20);
  for (uint64_t left = length; ok && left > 0;) {
    const size_t n = std::fread(block.data(), 1, std::min<uint64_t>(left, block.size()), in);
    ok = n > 0 && std::fwrite(block.data(), 1, n, out) == n;
    left -= n;
  }
  if (in != nullptr) std::fclose(in);
  if (out != nullptr && std::fclose(out) != 0) ok = false;
  return ok;
}

int CopyPayload(const std::string& wrapper, const std::string& outPath) {
  std::string error;
  WrapperContents contents;
  if (!ReadWrapper(wrapper, &contents, &error)) {
    std::fprintf(stderr, "bench_tool: %s\n", error.c_str());
    return 1;
  }
  const uint64_t size = fs::file_size(wrapper);
  return CopyRange(wrapper, contents.launcherSize, size - contents.launcherSize, outPath) ? 0 : 1;
}

int CopyStream(const std::string& wrapper, int wanted, const std::string& outPath) {
  std::string error;
  WrapperContents contents;
  if (!ReadWrapper(wrapper, &contents, &error)) {
    std::fprintf(stderr, "bench_tool: %s\n", error.c_str());
    return 1;
  }
  int seen = 0;
  for (const auto& entry : contents.entries) {
    if (entry.path.size() < 5 || entry.path.compare(entry.path.size() - 5, 5, "p2.l2") != 0) continue;
    if (seen++ != wanted) continue;
    return CopyRange(wrapper, entry.offset, entry.length, outPath) ? 0 : 1;
  }
  std::fprintf(stderr, "bench_tool: no in-line archive %d in %s\n", wanted, wrapper.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "tree" && argc == 6 && (std::strcmp(argv[5], "mixed") == 0 || std::strcmp(argv[5], "bulk") == 0)) {
    return MakeTree(argv[2], std::strtoull(argv[3], nullptr, 10) << 20, std::strtoull(argv[4], nullptr, 10), argv[5]);
  }
  if (command == "blob" && argc == 5) {
    return MakeBlob(argv[2], std::strtoull(argv[3], nullptr, 10) << 20, std::strtoull(argv[4], nullptr, 10));
  }
  if (command == "digest" && argc == 3) return Digest(argv[2]);
  if (command == "payload" && argc == 4) return CopyPayload(argv[2], argv[3]);
  if (command == "stream" && argc == 5) return CopyStream(argv[2], std::atoi(argv[3]), argv[4]);
  std::fputs("usage: bench_tool tree DIR MB SEED mixed|bulk | blob FILE MB SEED | digest FILE | payload WRAPPER OUT | stream WRAPPER INDEX OUT\n",
             stderr);
  return 2;
}
