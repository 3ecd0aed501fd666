// Writes archive streams: folders and files as entries, a running mixed digest and the
// closing signature block.
#pragma once

#include <tomcrypt.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pack/byte_sink.h"
#include "pack/lzma_encoder.h"

// Entry types of the stream.
constexpr int kEntryFile = 0;
constexpr int kEntryFolder = 1;
constexpr int kEntryPacked = 2;

// The reader's buffers bound these texts (terminating NUL included).
constexpr size_t kEntryPathBuffer = 1024;
constexpr size_t kEntryTypeBuffer = 1024;
constexpr size_t kEntryNumberBuffer = 40;
constexpr size_t kSignatureHexBuffer = 4096;
constexpr char kSignatureBlockName[] = "vtArcSpBlock_DigitalSignature1";
constexpr char kSpecialBlockPrefix[] = "vtArcSpBlock_";

struct TreeOptions {
  std::string prefix;                                   // prepended to every entry path
  std::function<bool(const std::string&)> isPacked;     // relative path -> write as type 2
  std::function<bool(const std::string&)> exclude;      // relative path -> leave out
  ProgressFn progress;                                  // bytes of file content written
};

// Every Add... returns false on failure, after which the writer refuses further work
// and Error() says why; the bytes already sent are then not a usable archive.
class ArchiveWriter {
 public:
  explicit ArchiveWriter(ByteSink sink);
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  bool AddFolder(std::string_view path);
  bool AddBytes(std::string_view path, const void* bytes, size_t count, int type = kEntryFile);
  // Streams the file's content; fails when it changes size while it is read.
  bool AddFile(std::string_view path, const std::string& sourcePath, int type = kEntryFile);
  // Every folder and file below `folder`, sorted by name at each level, each folder
  // before its content. Links are followed; a link loop is refused.
  bool AddTree(const std::string& folder, const TreeOptions& options = {});

  // Ends the archive. With a key, writes the signature block over the digest of every
  // byte written so far; without one, writes nothing more.
  bool Finish(rsa_key* key);

  uint64_t BytesWritten() const { return bytesWritten_; }
  const std::string& Error() const { return error_; }

 private:
  bool Fail(std::string message);
  bool Emit(const void* bytes, size_t count, bool digested);
  bool EmitString(std::string_view text, bool digested);
  bool EmitHeader(std::string_view path, int type, const uint64_t* length);
  bool CheckPath(std::string_view path);
  bool AddTreeLevel(const std::string& folder, const std::string& relative,
                    const TreeOptions& options, std::vector<std::pair<uint64_t, uint64_t>>& seen);

  ByteSink sink_;
  hash_state digest_;
  bool digestOpen_ = false;
  bool finished_ = false;
  bool failed_ = false;
  uint64_t bytesWritten_ = 0;   // every byte sent, signature block included
  uint64_t contentWritten_ = 0; // file content bytes, for progress reports
  std::string error_;
};

// An archive of the whole folder, signed when a key is given, in the sink.
bool WriteFolderArchive(const std::string& folder, const ByteSink& sink, rsa_key* key,
                        const TreeOptions& options, std::string* error);
