// Reads archive streams back for inspection and verification, without writing files.
#pragma once

#include <tomcrypt.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/mixed_hash.h"

struct ScannedEntry {
  int64_t type = 0;        // decimal value of the type text
  std::string path;        // as stored
  uint64_t length = 0;     // content bytes (0 for folders)
};

struct ArchiveScan {
  std::vector<ScannedEntry> entries;  // every entry before the signature block
  bool signatureFound = false;
  int64_t signatureLength = -1;       // "Signature Length" as written
  std::string signatureHex;           // "Signature Hex"
  uint64_t coveredBytes = 0;          // bytes the digest covers
  MixedDigest digest{};               // mixed digest of those bytes
  uint64_t bytesAfterEnd = 0;         // bytes after the end of the archive
  std::string malformed;              // why the stream is not a well-formed archive
};

// Fed the decoded stream piece by piece; follows the rules of the launcher's reader.
class ArchiveScanner {
 public:
  ArchiveScanner();
  ~ArchiveScanner();
  ArchiveScanner(const ArchiveScanner&) = delete;
  ArchiveScanner& operator=(const ArchiveScanner&) = delete;

  void Feed(const uint8_t* bytes, size_t count);
  ArchiveScan Finish();

 private:
  enum class Step { kType, kPath, kLength, kContent, kSignatureLength, kSignatureHex, kDone };
  void EndText();
  void Digest(const std::string& bytes);
  void Malformed(std::string why);

  Step step_ = Step::kType;
  std::string text_;                 // the header text being read
  std::vector<std::string> pending_; // header texts (with NUL) not yet digested
  ScannedEntry entry_;
  uint64_t contentLeft_ = 0;
  hash_state state_;
  bool digestOpen_ = false;
  ArchiveScan scan_;
};

// Decodes an .lzma stream of `length` bytes at `offset` in the file and scans the
// archive inside. False with *error when the file or the stream cannot be read.
bool ScanCompressedArchive(const std::string& path, uint64_t offset, uint64_t length,
                           ArchiveScan* scan, std::string* error);

// Whether the scanned archive carries a signature that the key (hex SubjectPublicKeyInfo)
// accepts. *why says what failed.
bool ArchiveSignatureHolds(const ArchiveScan& scan, const std::string& publicKeyHex, std::string* why);
