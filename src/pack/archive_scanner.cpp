// Archive stream scanner: entry list, digest coverage and signature block, as the
// launcher's reader sees them.
#include "pack/archive_scanner.h"

#include <lzma.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "archive/signature.h"
#include "util/text.h"

namespace {

// These are the longest header texts accepted for each step. One byte more marks the stream
// malformed.
constexpr size_t kTypeMax = 1023;
constexpr size_t kPathMax = 1023;
constexpr size_t kNumberMax = 39;
constexpr size_t kHexMax = 4095;
// Both the compressed input and the decoded output move through buffers of this size, 1 MiB.
constexpr size_t kChunk = 1 << 20;
constexpr char kSignaturePath[] = "vtArcSpBlock_DigitalSignature1";

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

// Converts one hex digit, in either letter case, to 0..15, and returns -1 for any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The digest is used only when RegisterMixedHash returns 1. Otherwise bytes are still counted in
// coveredBytes but not hashed.
ArchiveScanner::ArchiveScanner() { digestOpen_ = RegisterMixedHash(&state_) == 1; }

// Finish clears digestOpen_, so this only closes a digest state that Finish never reached.
ArchiveScanner::~ArchiveScanner() {
  if (digestOpen_) MixedHashFinish(&state_);
}

// The first reason is kept and later ones are dropped. Moving to kDone makes Feed count the
// remaining input as bytesAfterEnd.
void ArchiveScanner::Malformed(std::string why) {
  if (scan_.malformed.empty()) scan_.malformed = std::move(why);
  step_ = Step::kDone;
}

void ArchiveScanner::Digest(const std::string& bytes) {
  if (digestOpen_) MixedHashUpdate(&state_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  scan_.coveredBytes += bytes.size();
}

// A state machine over the decoded stream. Each header text ends at a NUL byte, and content bytes
// are digested as they arrive. Input can be split anywhere, because text_, contentLeft_ and step_
// carry state from one call to the next.
void ArchiveScanner::Feed(const uint8_t* bytes, size_t count) {
  size_t i = 0;
  while (i < count) {
    if (step_ == Step::kDone) {
      scan_.bytesAfterEnd += count - i;
      return;
    }
    if (step_ == Step::kContent) {
      // Takes as much content as this piece holds. For example, 10 bytes left with 4 available
      // digests 4 and leaves 6 for the next Feed.
      size_t n = static_cast<size_t>(std::min<uint64_t>(contentLeft_, count - i));
      Digest(std::string(reinterpret_cast<const char*>(bytes + i), n));
      contentLeft_ -= n;
      i += n;
      if (contentLeft_ == 0) step_ = Step::kType;
      continue;
    }
    char c = static_cast<char>(bytes[i++]);
    if (c != '\0') {
      text_.push_back(c);
      // The limit depends on the step: 1023 bytes for type and path, 4095 for signature hex, and
      // 39 for any number text.
      size_t limit = step_ == Step::kType ? kTypeMax
                     : step_ == Step::kPath ? kPathMax
                     : step_ == Step::kSignatureHex ? kHexMax
                                                    : kNumberMax;
      if (text_.size() > limit) Malformed("a header text is longer than the reader takes");
      continue;
    }
    EndText();
  }
}

// Called at each NUL. It moves the finished text into the current step and chooses the next step.
void ArchiveScanner::EndText() {
  std::string text = std::move(text_);
  text_.clear();
  // The digest covers each header text together with its terminating NUL, matching the bytes the
  // writer hashes.
  std::string withNul = text + '\0';
  switch (step_) {
    case Step::kType:
      if (text.empty()) {  // an empty type ends the archive
        step_ = Step::kDone;
        return;
      }
      entry_ = ScannedEntry{ParseDecimal(text), "", 0};
      // The texts of a header are held back until the scanner knows whether the entry is the
      // signature block, which must not be digested.
      pending_ = {withNul};
      step_ = Step::kPath;
      return;
    case Step::kPath:
      entry_.path = text;
      pending_.push_back(withNul);
      // Entries of type 1 have no length text, so their header is complete after the path.
      if (entry_.type == 1) {
        for (const auto& p : pending_) Digest(p);
        scan_.entries.push_back(entry_);
        step_ = Step::kType;
      } else {
        step_ = Step::kLength;
      }
      return;
    case Step::kLength: {
      int64_t length = ParseDecimal(text);
      pending_.push_back(withNul);
      // Only a signature path with a non-zero length starts the signature block. Its type, path
      // and length texts stay in pending_ and are never digested, so coveredBytes stops at the
      // block.
      if (entry_.path == kSignaturePath && length != 0) {
        step_ = Step::kSignatureLength;  // the block's own texts are not digested
        return;
      }
      for (const auto& p : pending_) Digest(p);
      // A negative length is stored as 0, which sends the scanner straight to the next type with
      // no content.
      entry_.length = length > 0 ? static_cast<uint64_t>(length) : 0;
      scan_.entries.push_back(entry_);
      contentLeft_ = entry_.length;
      step_ = contentLeft_ > 0 ? Step::kContent : Step::kType;
      return;
    }
    case Step::kSignatureLength:
      scan_.signatureLength = ParseDecimal(text);
      step_ = Step::kSignatureHex;
      return;
    case Step::kSignatureHex:
      scan_.signatureHex = text;
      scan_.signatureFound = true;
      step_ = Step::kDone;
      return;
    default:
      return;
  }
}

// A stream is complete only when it stops at kType or kDone. Ending inside content or a header is
// recorded as malformed before the digest is closed.
ArchiveScan ArchiveScanner::Finish() {
  if (step_ == Step::kContent) Malformed("the stream ends inside the content of " + entry_.path);
  else if (step_ != Step::kType && step_ != Step::kDone) Malformed("the stream ends inside an entry header");
  if (digestOpen_) {
    auto digest = MixedHashFinish(&state_);
    digestOpen_ = false;
    if (digest) scan_.digest = *digest;
  }
  return std::move(scan_);
}

// Reads `length` compressed bytes from `offset` and decodes them with the legacy .lzma decoder,
// with no memory limit, feeding each decoded chunk to an ArchiveScanner.
bool ScanCompressedArchive(const std::string& path, uint64_t offset, uint64_t length,
                           ArchiveScan* scan, std::string* error) {
  std::unique_ptr<FILE, FileCloser> in(fopen(path.c_str(), "rbe"));
  if (!in || fseeko(in.get(), static_cast<off_t>(offset), SEEK_SET) != 0) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK) {
    *error = "cannot start the LZMA decoder";
    return false;
  }
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&strm, lzma_end);
  std::unique_ptr<uint8_t[]> inBuf(new uint8_t[kChunk]);
  std::unique_ptr<uint8_t[]> outBuf(new uint8_t[kChunk]);
  ArchiveScanner scanner;
  uint64_t left = length;
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK) {
    // Input is refilled only when the decoder has used the previous chunk. For example, 3 MiB of
    // input arrives as three 1 MiB reads.
    if (strm.avail_in == 0 && left > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
      size_t got = fread(inBuf.get(), 1, want, in.get());
      // Reading nothing while compressed bytes are still expected means the file is shorter than
      // offset plus length.
      if (got == 0) {
        *error = path + " ends inside a compressed archive";
        return false;
      }
      left -= got;
      strm.next_in = inBuf.get();
      strm.avail_in = got;
    }
    strm.next_out = outBuf.get();
    strm.avail_out = kChunk;
    // LZMA_FINISH is passed once the last input chunk has been read. The loop runs while lzma_code
    // returns LZMA_OK.
    ret = lzma_code(&strm, left == 0 ? LZMA_FINISH : LZMA_RUN);
    scanner.Feed(outBuf.get(), kChunk - strm.avail_out);
  }
  if (ret != LZMA_STREAM_END) {
    *error = "the compressed archive is damaged (liblzma code " + std::to_string(ret) + ")";
    return false;
  }
  // The stream must end exactly at the declared length, with no unread input left in the buffer or
  // in the file range.
  if (strm.avail_in != 0 || left != 0) {
    *error = "bytes follow the end of the compressed archive";
    return false;
  }
  *scan = scanner.Finish();
  return true;
}

// The checks run in order: well-formedness, block present, key present, covered length, then the
// cryptographic check. *why names the first one that fails.
bool ArchiveSignatureHolds(const ArchiveScan& scan, const std::string& publicKeyHex, std::string* why) {
  if (!scan.malformed.empty()) {
    *why = scan.malformed;
    return false;
  }
  if (!scan.signatureFound) {
    *why = "no signature block";
    return false;
  }
  if (publicKeyHex.empty()) {
    *why = "no public key to check the signature with";
    return false;
  }
  // The signed count must equal the bytes this scan digested. For example, a block claiming 1000
  // while 1200 bytes were covered fails before any key is used.
  if (scan.signatureLength != static_cast<int64_t>(scan.coveredBytes)) {
    *why = "the signature block says it covers " + std::to_string(scan.signatureLength) +
           " bytes, the archive has " + std::to_string(scan.coveredBytes);
    return false;
  }
  // Decodes digit pairs until the first non-hex pair, and drops an odd final digit. For example,
  // "ab1" gives the single byte 171.
  auto decode = [](const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
      if (hi < 0 || lo < 0) break;
      bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return bytes;
  };
  std::vector<uint8_t> keyDer = decode(publicKeyHex);
  rsa_key* key = ImportPublicKey(keyDer.data(), keyDer.size());
  if (key == nullptr) {
    *why = "the public key cannot be imported";
    return false;
  }
  std::vector<uint8_t> signature = decode(scan.signatureHex);
  bool ok = VerifyArchiveSignature(signature.data(), signature.size(), scan.digest, key);
  // The key is freed before the result is reported, whether or not verification passed.
  FreePublicKey(key);
  if (!ok) *why = "the signature does not match";
  return ok;
}
