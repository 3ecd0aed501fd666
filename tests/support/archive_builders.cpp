// Hand-made archive streams, temporary folders and tree snapshots for archive tests.
#include "support/archive_builders.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "archive/signature.h"
#include "archive/unarchiver.h"
#include "pack/lzma_encoder.h"
#include "support/archive_keys.h"

namespace fs = std::filesystem;

// The type is "1", then the path, each followed by '\0'. No size or content follows.
std::string FolderEntry(const std::string& path) { return std::string("1\0", 2) + path + '\0'; }

// Type, path and decimal size, each followed by '\0', then the raw content. For content "hi" the
// tail is "2\0hi".
std::string FileEntry(const std::string& type, const std::string& path, const std::string& content) {
  return type + '\0' + path + '\0' + std::to_string(content.size()) + '\0' + content;
}

// The body holds the signed length and the upper-case hex signature, each ending in '\0'. It is
// wrapped as a type-"0" entry named vtArcSpBlock_DigitalSignature1 with the body's size. For a
// 10-byte archive and a 256-byte signature the body is 3 + 513 = 516 bytes.
std::string SignatureBlock(const std::string& archive, rsa_key* key) {
  const MixedDigest digest =
      MixedHashOf(reinterpret_cast<const uint8_t*>(archive.data()), archive.size());
  const auto signature = SignDigest(digest, key);
  std::string hex = HexOf(signature.data(), signature.size());
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string body = std::to_string(archive.size()) + '\0' + hex + '\0';
  return std::string("0\0", 2) + "vtArcSpBlock_DigitalSignature1" + '\0' +
         std::to_string(body.size()) + '\0' + body;
}

// Any failing encoder step throws with the encoder's error text.
std::string Compressed(const std::string& bytes) {
  std::string out;
  LzmaEncoder encoder;
  if (!encoder.Start(StringSink(&out), bytes.size(), 1) ||
      !encoder.Write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) ||
      !encoder.Finish()) {
    throw std::runtime_error("lzma encoding failed: " + encoder.Error());
  }
  return out;
}

TempFolder::TempFolder() {
  char name[] = "/tmp/vt-archive-XXXXXX";
  if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ignored);
}

void UnarchiveBytes(const std::string& bytes, const std::string& folder) {
  auto pipe = CreatePipe(5, kPipeSmall);
  std::thread writer([&] {
    for (size_t i = 0; i < bytes.size(); i += 50000) {
      const size_t n = std::min<size_t>(50000, bytes.size() - i);
      // A failed write means the reader closed the pipe, so the rest of the bytes are dropped.
      if (WritePipe(*pipe, reinterpret_cast<const uint8_t*>(bytes.data() + i),
                    static_cast<int32_t>(n)) < 0) {
        break;
      }
    }
    ClosePipe(*pipe);
  });
  UnarchiveStream(*pipe, folder);
  // The reader may stop early (after a signature block): let the writer finish.
  ClosePipe(*pipe);
  writer.join();
}

std::map<std::string, std::string> TreeOf(const std::string& folder) {
  std::map<std::string, std::string> tree;
  if (!fs::exists(folder)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string relative = fs::relative(entry.path(), folder).string();
    struct stat info {};
    // lstat does not follow symbolic links, so only real folders get a mode mark. Everything else
    // is read as content.
    lstat(entry.path().c_str(), &info);
    if (S_ISDIR(info.st_mode)) {
      char mode[16];
      // Only the permission bits are kept, in octal, for example "<dir 755>".
      std::snprintf(mode, sizeof mode, "<dir %o>", info.st_mode & 07777);
      tree[relative] = mode;
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      tree[relative] = content.str();
    }
  }
  return tree;
}

ScopedArchiveKey::ScopedArchiveKey(rsa_key* key) {
  // The public half goes through DER export and import, and the destructor clears the key with
  // nullptr.
  const auto der = PublicKeyDer(key);
  SetArchivePublicKey(ImportPublicKey(der.data(), der.size()));
}

ScopedArchiveKey::~ScopedArchiveKey() { SetArchivePublicKey(nullptr); }
