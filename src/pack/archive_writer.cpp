// Archive stream writer: entry headers as NUL-terminated texts, streamed content,
// the mixed digest of everything before the signature block.
#include "pack/archive_writer.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "archive/mixed_hash.h"
#include "pack/signer.h"

namespace {

// Source files are copied into the sink in chunks of this size, 1 MiB.
constexpr size_t kCopyChunk = 1 << 20;

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Splits the path on "/" and checks each part, including a final empty one. For example, "a/../b"
// has a ".." part, while "a..b" and "..x" do not.
bool HasDotDotPart(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// If the digest cannot start, failed_ is set at once, so every later Add and Finish call returns
// false with this message.
ArchiveWriter::ArchiveWriter(ByteSink sink) : sink_(std::move(sink)) {
  digestOpen_ = RegisterMixedHash(&digest_) == 1;
  if (!digestOpen_) Fail("cannot start the mixed digest");
}

ArchiveWriter::~ArchiveWriter() {
  if (digestOpen_) MixedHashFinish(&digest_);
}

// Keeps the first error message only and always returns false, so callers can write return
// Fail(...).
bool ArchiveWriter::Fail(std::string message) {
  failed_ = true;
  if (error_.empty()) error_ = std::move(message);
  return false;
}

// Digested bytes are hashed before they are written. bytesWritten_ counts every emitted byte, and
// until Finish writes the signature block that equals the digested count.
bool ArchiveWriter::Emit(const void* bytes, size_t count, bool digested) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  if (digested && !MixedHashUpdate(&digest_, p, count)) return Fail("mixed digest failed");
  if (!sink_(p, count)) return Fail("cannot write the archive output");
  bytesWritten_ += count;
  return true;
}

bool ArchiveWriter::EmitString(std::string_view text, bool digested) {
  // Each header text goes out with its terminating NUL, which the digest covers too.
  std::string withNul(text);
  withNul.push_back('\0');
  return Emit(withNul.data(), withNul.size(), digested);
}

// Rejects empty paths, paths that need the whole buffer (room is kept for the NUL), embedded NULs,
// absolute paths, ".." parts and the reserved prefix. Each rejection also sets failed_.
bool ArchiveWriter::CheckPath(std::string_view path) {
  std::string shown(path);
  if (path.empty()) return Fail("an entry path is empty");
  if (path.size() >= kEntryPathBuffer) {
    return Fail("entry path " + shown + " is longer than " + std::to_string(kEntryPathBuffer - 1) +
                " bytes");
  }
  if (path.find('\0') != std::string_view::npos) return Fail("entry path holds a NUL byte");
  if (path.front() == '/' || HasDotDotPart(path)) {
    return Fail("entry path " + shown + " leaves the target folder");
  }
  if (path.substr(0, strlen(kSpecialBlockPrefix)) == kSpecialBlockPrefix) {
    return Fail("entry path " + shown + " uses the reserved prefix " + kSpecialBlockPrefix);
  }
  return true;
}

// Writes the type, the path and, when given, the length as decimal NUL-terminated texts, all of
// them digested.
bool ArchiveWriter::EmitHeader(std::string_view path, int type, const uint64_t* length) {
  if (failed_) return false;
  if (finished_) return Fail("archive already finished");
  return EmitString(std::to_string(type), true) && EmitString(path, true) &&
         (length == nullptr || EmitString(std::to_string(*length), true));
}

// A folder header has no length text and no content.
bool ArchiveWriter::AddFolder(std::string_view path) {
  if (failed_ || !CheckPath(path)) return false;
  return EmitHeader(path, kEntryFolder, nullptr);
}

// Zero bytes still produce a full header with length "0" and no content.
bool ArchiveWriter::AddBytes(std::string_view path, const void* bytes, size_t count, int type) {
  if (type == kEntryFolder) return Fail("a file entry cannot have the folder type");
  if (failed_ || !CheckPath(path)) return false;
  uint64_t length = count;
  if (!EmitHeader(path, type, &length)) return false;
  return count == 0 || Emit(bytes, count, true);
}

// The size comes from fstat on the open file and is written into the header before any content.
// The copy must then match it exactly: fewer bytes fail as shrinking or a read error, and one
// extra byte fails as growth.
bool ArchiveWriter::AddFile(std::string_view path, const std::string& sourcePath, int type) {
  if (type == kEntryFolder) return Fail("a file entry cannot have the folder type");
  if (failed_ || !CheckPath(path)) return false;
  std::unique_ptr<FILE, FileCloser> in(fopen(sourcePath.c_str(), "rbe"));
  struct stat st;
  if (!in || fstat(fileno(in.get()), &st) != 0) {
    return Fail("cannot open " + sourcePath + ": " + strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail(sourcePath + " is not a regular file");
  uint64_t length = static_cast<uint64_t>(st.st_size);
  if (!EmitHeader(path, type, &length)) return false;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kCopyChunk]);
  uint64_t left = length;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, kCopyChunk));
    size_t got = fread(buffer.get(), 1, want, in.get());
    if (got == 0) {
      return Fail(ferror(in.get()) ? "cannot read " + sourcePath + ": " + strerror(errno)
                                   : sourcePath + " shrank while it was packed");
    }
    if (!Emit(buffer.get(), got, true)) return false;
    left -= got;
    // contentWritten_ counts file content only, and it is the figure passed to the progress
    // callback.
    contentWritten_ += got;
  }
  if (fgetc(in.get()) != EOF) return Fail(sourcePath + " grew while it was packed");
  return true;
}

// seen starts with the root's device and inode, so a link back to the root is caught as a loop.
bool ArchiveWriter::AddTree(const std::string& folder, const TreeOptions& options) {
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail("folder " + folder + " does not exist");
  }
  std::vector<std::pair<uint64_t, uint64_t>> seen{{st.st_dev, st.st_ino}};
  return AddTreeLevel(folder, "", options, seen);
}

bool ArchiveWriter::AddTreeLevel(const std::string& folder, const std::string& relative,
                                 const TreeOptions& options,
                                 std::vector<std::pair<uint64_t, uint64_t>>& seen) {
  // All names are read and the folder is closed before recursing, so only one listing is open at a
  // time.
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) return Fail("cannot list " + folder + ": " + strerror(errno));
  std::vector<std::string> names;
  while (dirent* e = readdir(dir.get())) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  dir.reset();
  // Sorting makes entry order independent of readdir order, and so keeps the digest the same for
  // the same tree.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string source = folder + "/" + name;
    std::string rel = relative.empty() ? name : relative + "/" + name;
    std::string entryPath = options.prefix + rel;
    if (options.exclude && options.exclude(rel)) continue;
    struct stat st;
    // stat follows links, so linked folders and files are packed as if they were real ones.
    if (stat(source.c_str(), &st) != 0) return Fail("cannot read " + source + ": " + strerror(errno));
    if (S_ISDIR(st.st_mode)) {
      std::pair<uint64_t, uint64_t> id{st.st_dev, st.st_ino};
      // seen holds only the current chain of ancestors, thanks to the pop_back below. A folder
      // reached through two unrelated links is packed twice, and only a cycle fails.
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) {
        return Fail("folder link loop at " + source);
      }
      if (!AddFolder(entryPath)) return false;
      seen.push_back(id);
      bool ok = AddTreeLevel(source, rel, options, seen);
      seen.pop_back();
      if (!ok) return false;
    } else if (S_ISREG(st.st_mode)) {
      int type = options.isPacked && options.isPacked(rel) ? kEntryPacked : kEntryFile;
      // The reader unpacks plain files named like this in-line instead of writing them.
      if (type == kEntryFile && EndsWith(rel, "p2.l2")) {
        return Fail("file " + source + " ends in p2.l2 and would be read as an in-line archive");
      }
      if (!AddFile(entryPath, source, type)) return false;
      if (options.progress) options.progress(contentWritten_, 0);
    } else {
      return Fail(source + " is neither a file nor a folder");
    }
  }
  return true;
}

// Finish can succeed once. Without a key the archive ends unsigned. With one, a signature block
// follows, and none of its texts are digested.
bool ArchiveWriter::Finish(rsa_key* key) {
  if (failed_) return false;
  if (finished_) return Fail("archive already finished");
  finished_ = true;
  auto digest = MixedHashFinish(&digest_);
  digestOpen_ = false;
  if (key == nullptr) return true;
  if (!digest) return Fail("mixed digest failed");
  std::string why;
  auto signature = SignArchiveDigest(*digest, key, &why);
  if (!signature) return Fail(why);
  // This is taken before the block is emitted, so it counts exactly the digested bytes that the
  // scanner compares with coveredBytes.
  std::string covered = std::to_string(bytesWritten_);
  std::string hex = BytesToHex(signature->data(), signature->size());
  if (hex.size() >= kSignatureHexBuffer) return Fail("signature too long for its block");
  // The block's content is the covered count and the hex, each with its NUL. For example, "1234"
  // and 512 hex digits give 4+1+512+1 = 518.
  uint64_t blockLength = covered.size() + 1 + hex.size() + 1;
  return EmitString(std::to_string(kEntryFile), false) && EmitString(kSignatureBlockName, false) &&
         EmitString(std::to_string(blockLength), false) && EmitString(covered, false) &&
         EmitString(hex, false);
}

bool WriteFolderArchive(const std::string& folder, const ByteSink& sink, rsa_key* key,
                        const TreeOptions& options, std::string* error) {
  ArchiveWriter writer(sink);
  // Finish is not called when AddTree fails. The first error from either call is reported.
  if (writer.AddTree(folder, options) && writer.Finish(key)) return true;
  *error = writer.Error();
  return false;
}
