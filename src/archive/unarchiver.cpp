// The Unarchiver: reads archive streams into folders, unpacks in-line archives and
// checks the archive signature.
#include "archive/unarchiver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "archive/signature.h"
#include "archive/unpack_tool.h"
#include "launch/spawner.h"
#include "util/encoding.h"
#include "util/exit.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"

namespace {

constexpr size_t kTypeBufferSize = 1024;
constexpr size_t kPathBufferSize = 1024;
constexpr size_t kSignatureHexBufferSize = 4096;
constexpr size_t kMaxPathLength = 4999;
constexpr int32_t kInlinePipeLabel = 5;
constexpr int64_t kEntryFolder = 1;
// Content is hashed and written in blocks of this much when the stream has it: large
// enough for few system calls, small enough that only this part of a work buffer is
// ever touched.
constexpr size_t kContentBlock = 131072;
constexpr int64_t kEntryPacked = 2;
constexpr const char kSpecialBlockPrefix[] = "vtArcSpBlock_";
constexpr const char kAsterisks71[] =
    "***********************************************************************";

// The wrapper tail's work buffer: allocated before main runs, used by the main thread only.
const ZeroedBytes tailWorkBuffer = AllocateZeroedBytes(kWorkBufferSize);

// What an entry read is for.
enum class EntryMode {
  kArchive,  // part of an archive: a short content is the stream's business
  kTail,     // a single tail entry: a short content is a failed extraction
  kSkip,     // read and discard
};

// Where an entry's content goes.
enum class Sink { kFile, kInline, kNothing };

struct EntryPaths {
  std::string target;    // F/P, plus ".p2" for packed entries
  std::string unpacked;  // F/P
  std::string label;     // P, plus ".p2" for packed entries
};

// Deletes what was written and ends the process: used when an archive is rejected or
// when its files cannot be written completely.
[[noreturn]] void AbandonFolder(const std::string& targetFolder) {
  DeleteFolder(targetFolder);
  LogLine("%s\n", kAsterisks71);
  ExitProcess(1);
}

[[noreturn]] void RejectArchive(const std::string& targetFolder) {
  LogLine("%s\n", kAsterisks71);
  LogLine("[Unarchiver] ERROR - unable to verify signature of hash of archive.\n");
  LogLine("[Unarchiver] Vantorel will disregard this update.\n");
  AbandonFolder(targetFolder);
}

[[noreturn]] void FailExtraction(const std::string& targetFolder, const std::string& label,
                                 const char* why) {
  LogLine("%s\n", kAsterisks71);
  LogLine("[Unarchiver] ERROR - unable to extract %s: %s\n", label.c_str(), why);
  LogLine("[Unarchiver] Deleting %s\n", targetFolder.c_str());
  AbandonFolder(targetFolder);
}

// `digested` (may be null) counts the bytes fed to the digest, so the signature block's
// count of covered bytes can be checked against it.
void FeedCollector(Collector* collector, hash_state* digest, int64_t* digested) {
  if (collector == nullptr) return;
  if (digest != nullptr) {
    for (const auto& item : collector->items) {
      MixedHashUpdate(digest, reinterpret_cast<const uint8_t*>(item.data()), item.size());
      if (digested != nullptr) *digested += static_cast<int64_t>(item.size());
    }
  }
  collector->items.clear();
}

int EndOfStream() {
  LogLine("[Unarchiver] WARNING. EOF encountered.\n");
  return -1;
}

// Why an entry path may not be written below the target folder, or null.
const char* PathRefusal(const std::string& path, const EntryPaths& paths) {
  if (!path.empty() && path.front() == '/') return "absolute path";
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view part(path.data() + start,
                                (slash == std::string::npos ? path.size() : slash) - start);
    if (part == "..") return "\"..\" in path";
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (paths.target.size() > kMaxPathLength || paths.unpacked.size() > kMaxPathLength ||
      paths.label.size() > kMaxPathLength) {
    return "path too long";
  }
  return nullptr;
}

void CreateParentFolders(const std::string& targetFolder, const std::string& path) {
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (slash > 0) EnsureFolder(JoinPath(targetFolder, path.substr(0, slash)));
  }
}

bool WriteAll(int fd, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// Reads up to `want` content bytes (at most one content block) into the buffer,
// gathering several pipe reads so that files are written and hashed in large blocks.
// 0 at the end of the stream.
size_t ReadContentBlock(StreamPipe& pipe, uint8_t* buffer, size_t want) {
  want = std::min(want, kContentBlock);
  size_t got = 0;
  while (got < want) {
    const int32_t n = ReadPipe(pipe, buffer + got, static_cast<int32_t>(want - got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

struct CopyResult {
  int64_t copied = 0;       // content bytes taken from the stream
  bool writeFailed = false;  // some of them did not reach the file
  int writeError = 0;        // errno of the failed write, 0 for a short write
};

// Moves `length` content bytes from the pipe to the sink, feeding the digest.
CopyResult CopyContent(StreamPipe& pipe, int64_t length, Sink sink, int fd, StreamPipe* inlinePipe,
                       hash_state* digest, int64_t* digested, uint8_t* workBuffer, size_t workBufferSize) {
  CopyResult result;
  while (result.copied < length) {
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(length - result.copied, static_cast<int64_t>(workBufferSize)));
    // An in-line pipe takes at most its capacity in one write.
    const size_t limit = sink == Sink::kInline
                             ? std::min<size_t>(want, static_cast<size_t>(inlinePipe->capacity))
                             : want;
    const size_t got = ReadContentBlock(pipe, workBuffer, limit);
    if (got == 0) break;  // premature end of the stream
    if (digest != nullptr) MixedHashUpdate(digest, workBuffer, got);
    if (digest != nullptr && digested != nullptr) *digested += static_cast<int64_t>(got);
    if (sink == Sink::kFile && !result.writeFailed && !WriteAll(fd, workBuffer, got)) {
      result.writeFailed = true;
      result.writeError = errno;
    }
    // A write the decoder no longer takes (it reached the end of its stream) is dropped;
    // the rest of the content is still read for the outer archive.
    if (sink == Sink::kInline) WritePipe(*inlinePipe, workBuffer, static_cast<int32_t>(got));
    result.copied += static_cast<int64_t>(got);
  }
  return result;
}

void RunUnpack200(const EntryPaths& paths) {
  LogLine("\t[Unarchiver] Requires unpacking200...\n");
  const std::string tool = GetUp200Path();
  if (tool.empty() || !FileExists(tool)) {
    LogLine("\t[Unarchiver] ERROR: unpack200 executable (%s) does not exist!\n", tool.c_str());
  }
  auto spawner = createSpawner();
  setSpawnerExe(*spawner, tool);
  appendSpawnerArg(*spawner, paths.target);
  appendSpawnerArg(*spawner, paths.unpacked);
  runSpawnerAndWait(*spawner);
  freeSpawner(std::move(spawner));
  if (!FileExists(paths.unpacked)) {
    LogLine("\t[Unarchiver] ERROR: Unpacked target (%s) does not exist!\n", paths.unpacked.c_str());
  }
  std::remove(paths.target.c_str());
}

// Returns the number of content bytes the stream held.
int64_t ExtractInline(StreamPipe& pipe, const std::string& targetFolder, int64_t length,
                      hash_state* digest, int64_t* digested, uint8_t* workBuffer,
                      size_t workBufferSize) {
  LogLine("\t[Unarchiver] .p2.l2 detected. Performing in sync unarchive.\n");
  PipeRef compressed = CreatePipe(kInlinePipeLabel, kPipeLarge);
  UnpackStageThreads stages = StartUnpackStages(compressed, targetFolder);
  const CopyResult copy = CopyContent(pipe, length, Sink::kInline, -1, compressed.get(), digest,
                                      digested, workBuffer, workBufferSize);
  ClosePipe(*compressed);
  stages.unarchiver.join();
  stages.unlzmaer.join();
  LogLine("\t[Unarchiver] .p2.l2 in sync unarchive complete.\n");
  return copy.copied;
}

// Writes one file's content. Anything short of the whole content on disk ends the run.
void ExtractFile(StreamPipe& pipe, const std::string& targetFolder, const EntryPaths& paths,
                 int64_t length, EntryMode mode, hash_state* digest, int64_t* digested,
                 uint8_t* workBuffer, size_t workBufferSize) {
  const int fd = open(paths.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  LogLine("\t[Unarchiver] Extracting to file %s (length:%lld)\n", paths.label.c_str(),
          static_cast<long long>(length));
  if (fd < 0) {
    LogLine("\t[Unarchiver] *************************** Unable to extract archive file. "
            "Unable to open file for writing.\n");
    ExitProcess(1);
  }
  const CopyResult copy = CopyContent(pipe, length, Sink::kFile, fd, nullptr, digest, digested,
                                      workBuffer, workBufferSize);
  if (copy.writeFailed) FailExtraction(targetFolder, paths.label, std::strerror(copy.writeError));
  if (close(fd) != 0) FailExtraction(targetFolder, paths.label, std::strerror(errno));
  if (mode == EntryMode::kTail && copy.copied < length) {
    FailExtraction(targetFolder, paths.label, "the stream ended inside the file");
  }
  LogLine("[Unarchiver] Extracted %s length:%lld\n", paths.label.c_str(),
          static_cast<long long>(length));
}

bool IsDecimalText(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A tail entry is one the wrapper's fields announced: a stream that ends where it should
// be is a wrapper cut short, and one that is not what its place requires is a damaged
// wrapper. Either way nothing of the component may be put in place.
[[noreturn]] void FailTailEntry(const std::string& targetFolder, const std::string& label,
                                const char* why) {
  FailExtraction(targetFolder, label.empty() ? "a tail entry" : label, why);
}

int ExtractEntryIn(StreamPipe& pipe, const std::string& targetFolder, int64_t& signatureLength,
                   std::optional<std::string>* signatureText, hash_state* digest,
                   int64_t* digested, Collector* collector, uint8_t* workBuffer,
                   size_t workBufferSize, EntryMode mode, const TailEntryRule& rule = {}) {
  if (collector != nullptr) collector->items.clear();
  if (signatureLength != -1) return -1;
  const bool tail = mode == EntryMode::kTail;

  const auto typeText = ReadPipeString(pipe, kTypeBufferSize, collector);
  if (!typeText || typeText->empty()) {
    if (tail) FailTailEntry(targetFolder, "", "the wrapper ends where an entry must begin");
    return EndOfStream();
  }
  const int64_t type = ParseDecimal(*typeText);
  const auto path = ReadPipeString(pipe, kPathBufferSize, collector);
  if (!path) {
    if (tail) FailTailEntry(targetFolder, "", "the wrapper ends inside an entry header");
    return EndOfStream();
  }
  // The packager writes a tail entry's type as a plain number; anything else means the
  // header is not where the stream says it is.
  if (tail && !IsDecimalText(*typeText)) {
    FailTailEntry(targetFolder, *path, "the entry's type is not a number");
  }
  if (tail && rule.path != nullptr && *path != rule.path) {
    LogLine("[Unarchiver] Expected the tail entry %s, found %s\n", rule.path, path->c_str());
    FailTailEntry(targetFolder, *path, "not the entry this place of the wrapper holds");
  }
  if (tail && rule.inlineArchive &&
      (type == kEntryFolder || type == kEntryPacked || !IsPackedLzma(*path))) {
    FailTailEntry(targetFolder, *path, "not the in-line archive this place of the wrapper holds");
  }
  const bool signatureBlock = IsSignatureBlock(*path);
  LogLine("[Unarchiver] Extracting %s (::%lld from %s)\n", path->c_str(),
          static_cast<long long>(type), typeText->c_str());

  EntryPaths paths;
  paths.unpacked = JoinPath(targetFolder, *path);
  paths.target = paths.unpacked + (type == kEntryPacked ? ".p2" : "");
  paths.label = *path + (type == kEntryPacked ? ".p2" : "");
  bool writes = mode != EntryMode::kSkip;
  if (const char* refusal = PathRefusal(*path, paths); refusal != nullptr) {
    LogLine("[Unarchiver] WARNING: refusing entry %s (%s); its content is dropped\n",
            path->c_str(), refusal);
    writes = false;
  }
  if (writes) CreateParentFolders(targetFolder, *path);

  if (type == kEntryFolder) {
    if (writes) EnsureFolder(paths.target);
    LogLine("\t[Unarchiver] Created folder %s\n", paths.label.c_str());
    FeedCollector(collector, digest, digested);
    return 0;
  }

  const auto lengthText = ReadPipeString(pipe, 40, collector);
  if (!lengthText) {
    if (tail) FailTailEntry(targetFolder, *path, "the wrapper ends inside an entry header");
    return EndOfStream();
  }
  const int64_t length = ParseDecimal(*lengthText);
  if (tail && !IsDecimalText(*lengthText)) {
    FailTailEntry(targetFolder, *path, "the entry's length is not a number");
  }
  if (tail && rule.inlineArchive && length <= 0) {
    FailTailEntry(targetFolder, *path, "an in-line archive without content");
  }
  if (length < 0) {
    LogLine("[Unarchiver] WARNING: entry %s has a negative length\n", path->c_str());
    return EndOfStream();
  }
  if (length == 0) {
    LogLine("\t[Unarchiver] Skipping empty file %s\n", paths.label.c_str());
    FeedCollector(collector, digest, digested);
    return 0;
  }

  if (signatureBlock) {
    const auto countText = ReadPipeString(pipe, 40);
    auto text = ReadPipeString(pipe, kSignatureHexBufferSize);
    signatureLength = countText ? ParseDecimal(*countText) : -1;
    // The block's length is the byte count of its two strings; a block that says
    // otherwise is damaged, and its signature is not used.
    const int64_t held = (countText ? static_cast<int64_t>(countText->size()) + 1 : 0) +
                         (text ? static_cast<int64_t>(text->size()) + 1 : 0);
    if (held != length) {
      LogLine("[Unarchiver] WARNING: signature block of length %lld holds %lld bytes\n",
              static_cast<long long>(length), static_cast<long long>(held));
      text.reset();
    }
    if (signatureText != nullptr) *signatureText = std::move(text);
    return -1;
  }

  FeedCollector(collector, digest, digested);
  if (writes && IsPackedLzma(paths.target)) {
    const int64_t copied =
        ExtractInline(pipe, targetFolder, length, digest, digested, workBuffer, workBufferSize);
    if (tail && copied < length) {
      FailTailEntry(targetFolder, paths.label, "the stream ended inside the in-line archive");
    }
  } else if (writes) {
    ExtractFile(pipe, targetFolder, paths, length, mode, digest, digested, workBuffer,
                workBufferSize);
  } else {
    CopyContent(pipe, length, Sink::kNothing, -1, nullptr, digest, digested, workBuffer,
                workBufferSize);
    return 0;
  }

  if (paths.target.find("unpack200") != std::string::npos) SetTreeMode755(paths.target);
  if (type == kEntryPacked) RunUnpack200(paths);
  return 0;
}

}  // namespace

int ExtractEntry(StreamPipe& pipe, const std::string& targetFolder, int64_t& signatureLength,
                 std::optional<std::string>* signatureText, hash_state* digest,
                 Collector* collector, uint8_t* workBuffer, size_t workBufferSize) {
  return ExtractEntryIn(pipe, targetFolder, signatureLength, signatureText, digest, nullptr,
                        collector, workBuffer, workBufferSize, EntryMode::kArchive);
}

void ExtractTailEntry(StreamPipe& pipe, const std::string& targetFolder) {
  ExtractTailEntry(pipe, targetFolder, TailEntryRule{});
}

void ExtractTailEntry(StreamPipe& pipe, const std::string& targetFolder, const TailEntryRule& rule) {
  int64_t signatureLength = -1;
  ExtractEntryIn(pipe, targetFolder, signatureLength, nullptr, nullptr, nullptr, nullptr,
                 tailWorkBuffer.get(), kWorkBufferSize, EntryMode::kTail, rule);
}

void SkipTailEntry(StreamPipe& pipe) {
  int64_t signatureLength = -1;
  ExtractEntryIn(pipe, "", signatureLength, nullptr, nullptr, nullptr, nullptr,
                 tailWorkBuffer.get(), kWorkBufferSize, EntryMode::kSkip);
}

int UnarchiveStream(StreamPipe& pipe, const std::string& targetFolder) {
  LogLine("[Unarchiver] [START] Extracting archive %s\n", targetFolder.c_str());
  std::fflush(stdout);
  int64_t signatureLength = -1;
  std::optional<std::string> signatureText;
  hash_state digest{};
  RegisterMixedHash(&digest);
  Collector collector;
  // Only the part a content block needs is ever touched.
  const ZeroedBytes workBuffer = AllocateZeroedBytes(kWorkBufferSize);
  if (!workBuffer) AbandonFolder(targetFolder);
  int64_t digested = 0;
  while (ExtractEntryIn(pipe, targetFolder, signatureLength, &signatureText, &digest, &digested,
                        &collector, workBuffer.get(), kWorkBufferSize,
                        EntryMode::kArchive) != -1) {
  }

  const auto finished = MixedHashFinish(&digest);
  rsa_key* key = GetArchivePublicKey();
  if (signatureLength != -1) {
    LogLine("[Unarchiver] Verifying signature\n");
    const std::string text = signatureText.value_or("");
    std::vector<uint8_t> signature(text.size() / 2 + 2);
    const int count = HexToBytes(signature.data(), signature.size(), text);
    LogLine("[Unarchiver] Produced a signature of length %d\n", count);
    // The block counts the bytes its signature covers; a count that differs from what
    // was digested means the block does not belong to these bytes.
    if (signatureLength != digested) {
      LogLine("[Unarchiver] Signature covers %lld bytes, the archive has %lld before it\n",
              static_cast<long long>(signatureLength), static_cast<long long>(digested));
      RejectArchive(targetFolder);
    }
    if (!finished || count < 0 ||
        !VerifyArchiveSignature(signature.data(), static_cast<size_t>(count), *finished, key)) {
      RejectArchive(targetFolder);
    }
    LogLine("[Unarchiver] Archive signature verified.\n");
  } else if (key != nullptr) {
    RejectArchive(targetFolder);
  }
  LogLine("[Unarchiver] [END] Extracting archive %s\n", targetFolder.c_str());
  return 0;
}

void UnArchiverStage(std::shared_ptr<UnpackRequest> request) {
  LogLine("[Streamer] [UnArchiver] Starting...\n");
  UnarchiveStream(*request->decoded, request->targetFolder);
  LogLine("[Streamer] [UnArchiver] Done.\n");
}

// Each stage closes the pipe its partner would otherwise wait on once it is done: the
// decoder its input (the feeder must not block on bytes nobody will read), the
// UnArchiver the decoded pipe (the decoder must not block on output nobody will read).
UnpackStageThreads StartUnpackStages(PipeRef input, const std::string& targetFolder) {
  auto request = std::make_shared<UnpackRequest>();
  request->input = std::move(input);
  request->decoded = CreatePipe(kInlinePipeLabel, kPipeSmall);
  request->targetFolder = targetFolder;
  UnpackStageThreads threads;
  threads.unlzmaer = std::thread([request] {
    UnLZMAerStage(request);
    ClosePipe(*request->input);
  });
  threads.unarchiver = std::thread([request] {
    UnArchiverStage(request);
    ClosePipe(*request->decoded);
  });
  return threads;
}

bool IsSignatureBlock(const std::string& path) {
  const size_t prefixLength = std::strlen(kSpecialBlockPrefix);
  if (path.size() < prefixLength || path.compare(0, prefixLength, kSpecialBlockPrefix) != 0) {
    return false;
  }
  LogLine("[Unarchiver] Found special block %s\n", path.c_str());
  return path.compare(prefixLength, std::string::npos, "DigitalSignature1") == 0;
}

bool IsPackedLzma(const std::string& path) {
  return path.size() >= 5 && path.compare(path.size() - 5, 5, "p2.l2") == 0;
}
