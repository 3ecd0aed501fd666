// Round trips: trees written by the packager's archive writer, compressed, and read
// back through the unpacking stages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "archive/unarchiver.h"
#include "pack/archive_writer.h"
#include "support/archive_builders.h"
#include "support/archive_keys.h"

namespace {

// Semi-compressible bytes: runs of a few letters mixed with random noise.
std::string Content(size_t size, uint32_t seed) {
  // Seeded per file, so each file differs but every run writes the same bytes.
  std::mt19937 random(seed);
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // On average one byte in four is a second generator output. The rest cycle from 'a' to 'e'
    // every 7 positions: positions 0-6 are 'a', and positions 35-41 are 'a' again.
    text[i] = static_cast<char>(random() % 4 == 0 ? random() : 'a' + (i / 7) % 5);
  }
  return text;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Builds a tree of folders and files of the given sizes; returns what extraction must
// give back (empty files are not recreated).
std::map<std::string, std::string> MakeTree(const std::string& root, const std::vector<size_t>& sizes,
                                            uint32_t seed) {
  std::map<std::string, std::string> expected;
  const std::vector<std::string> folders = {"bin", "lib", "lib/ext", "lib/ext/deep", "empty"};
  for (const auto& folder : folders) {
    std::filesystem::create_directories(root + "/" + folder);
    expected[folder] = "<dir 755>";
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Files cycle through the first four folders, so "empty" stays empty. Every third file gets
    // ".jar": i = 3 gives "lib/ext/deep/file3.jar" and i = 4 gives "bin/file4.bin".
    const std::string name = folders[i % 4] + "/file" + std::to_string(i) + (i % 3 == 0 ? ".jar" : ".bin");
    const std::string content = Content(sizes[i], seed + static_cast<uint32_t>(i));
    WriteFile(root + "/" + name, content);
    if (!content.empty()) expected[name] = content;
  }
  return expected;
}

void ExtractCompressed(const std::string& compressed, const std::string& folder) {
  PipeRef input = CreatePipe(5, kPipeLarge);
  UnpackStageThreads stages = StartUnpackStages(input, folder);
  // 300000-byte writes feed the stages in several pieces. A negative result means the stages
  // stopped reading, so feeding ends there.
  for (size_t i = 0; i < compressed.size(); i += 300000) {
    const size_t n = std::min<size_t>(300000, compressed.size() - i);
    if (WritePipe(*input, reinterpret_cast<const uint8_t*>(compressed.data() + i),
                  static_cast<int32_t>(n)) < 0) {
      break;
    }
  }
  // Closing marks the end of input. Both stage threads are joined before the tree is inspected.
  ClosePipe(*input);
  stages.unarchiver.join();
  stages.unlzmaer.join();
}

TEST(RoundTrip, GeneratedTreesComeBackByteForByte) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    bool sign;
  } cases[] = {
      {"small files around block sizes, signed", {0, 1, 135, 136, 137, 1000, 65536, 102401}, true},
      {"files across the pipe and buffer sizes, unsigned", {1048575, 1048576, 1048577, 204800, 0}, false},
      {"one large file, signed", {24 << 20, 3}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder source;
    const auto expected = MakeTree(source.path(), c.sizes, 17);
    // A key is made only for signed archives, since the unarchiver rejects a signed archive
    // without a key and an unsigned one with a key.
    rsa_key* key = c.sign ? TestKeyPair(2048) : nullptr;
    std::string archive;
    std::string error;
    ASSERT_TRUE(WriteFolderArchive(source.path(), StringSink(&archive), key, {}, &error)) << error;
    const std::string compressed = Compressed(archive);

    TempFolder target;
    if (c.sign) {
      ScopedArchiveKey scopedKey(key);
      ExtractCompressed(compressed, target.path());
    } else {
      ExtractCompressed(compressed, target.path());
    }
    // Comparing with == reports only the message on failure, instead of printing both trees'
    // contents.
    EXPECT_TRUE(TreeOf(target.path()) == expected) << "extracted tree differs";
  }
}

}  // namespace
