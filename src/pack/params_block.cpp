// Params block encoding, parsing and in-place replacement.
#include "pack/params_block.h"

#include <fcntl.h>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "util/text.h"

namespace {

// Copies move 1 MiB at a time; the count text may be at most 39 characters before its NUL.
constexpr size_t kCopyChunk = 1 << 20;
constexpr size_t kCountTextMax = 39;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

// Cuts texts longer than 40 characters to 40 plus "..." so error messages stay readable.
std::string Shorten(const std::string& text) {
  return text.size() <= 40 ? text : text.substr(0, 40) + "...";
}

// Retries after EINTR and continues after partial writes. A zero return counts as failure, so the
// loop cannot spin forever.
bool WriteAll(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    ssize_t n = write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// Reaching end of file before count bytes arrive is failure, so a short file cannot pass as a full
// region.
bool ReadAll(int fd, char* bytes, size_t count) {
  while (count > 0) {
    ssize_t n = read(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// "a/b" gives "a", "/x" gives "/", and "name" gives ".".
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Names must be 1 to 1023 bytes and values at most 199999 bytes, matching the reader's buffers
// less one byte each for the NUL.
bool CheckParamPair(const ParamPair& pair, std::string* error) {
  const auto& [name, value] = pair;
  if (name.empty()) {
    *error = "Params name is empty";
    return false;
  }
  if (name.size() > kParamNameMax) {
    *error = "Params name " + Shorten(name) + " is " + std::to_string(name.size()) +
             " bytes long; at most " + std::to_string(kParamNameMax) + " fit";
    return false;
  }
  if (value.size() > kParamValueMax) {
    *error = "Params value of " + name + " is " + std::to_string(value.size()) +
             " bytes long; at most " + std::to_string(kParamValueMax) + " fit";
    return false;
  }
  if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
    *error = "Params pair " + Shorten(name) + " holds a NUL byte";
    return false;
  }
  return true;
}

// Data is the count, then each name and value, every one ending in NUL. For {("A","1")} that is
// "1\0A\01\0", 6 bytes; filler 1, 2, 3, … takes the other 204794. The result is always 64 + 204800
// + 64 = 204928 bytes.
bool BuildParamsRegion(const std::vector<ParamPair>& pairs, std::string* region, std::string* error) {
  std::string data = std::to_string(pairs.size());
  data.push_back('\0');
  for (const ParamPair& pair : pairs) {
    if (!CheckParamPair(pair, error)) return false;
    data += pair.first;
    data.push_back('\0');
    data += pair.second;
    data.push_back('\0');
  }
  // Checked after every pair is added, so a message about one pair takes priority over a message
  // about the total size.
  if (data.size() > kParamsDataSize) {
    *error = "Params block needs " + std::to_string(data.size()) + " bytes; at most " +
             std::to_string(kParamsDataSize) + " fit";
    return false;
  }
  // Filler: each byte one more than the byte before it, modulo 256.
  uint8_t next = 1;
  while (data.size() < kParamsDataSize) data.push_back(static_cast<char>(next++));
  *region = MarkerText(ParamsMarkerBytes()) + data + MarkerText(ClosingMarkerBytes());
  return true;
}

// Accepts only a region of exactly the full length with both markers in place. It then reads
// NUL-ended fields in order, each with its own length limit. Filler after the last pair is never
// examined.
std::optional<std::vector<ParamPair>> ParseParamsRegion(const std::string& region, std::string* error) {
  if (region.size() != kParamsRegionLength ||
      region.compare(0, kParamsMarkerLength, MarkerText(ParamsMarkerBytes())) != 0 ||
      region.compare(region.size() - kParamsMarkerLength, kParamsMarkerLength,
                     MarkerText(ClosingMarkerBytes())) != 0) {
    *error = "no Params block at the end of the file";
    return std::nullopt;
  }
  std::string_view data(region.data() + kParamsMarkerLength, kParamsDataSize);
  size_t pos = 0;
  // Takes the text from pos up to the next NUL and moves pos past that NUL. It gives none when no
  // NUL remains or the text exceeds the limit.
  auto next = [&](size_t limit) -> std::optional<std::string> {
    size_t end = data.find('\0', pos);
    if (end == std::string_view::npos || end - pos > limit) return std::nullopt;
    std::string text(data.substr(pos, end - pos));
    pos = end + 1;
    return text;
  };
  auto countText = next(kCountTextMax);
  if (!countText) {
    *error = "Params count is unreadable";
    return std::nullopt;
  }
  int64_t count = ParseDecimal(*countText);
  std::vector<ParamPair> pairs;
  // A count of zero or below reads no pairs and yields an empty list.
  for (int64_t i = 0; i < count; ++i) {
    auto name = next(kParamNameMax);
    // The value is read only when the name could be read.
    auto value = name ? next(kParamValueMax) : std::nullopt;
    if (!value) {
      *error = "Params pair " + std::to_string(i) + " of " + std::to_string(count) + " is unreadable";
      return std::nullopt;
    }
    pairs.emplace_back(std::move(*name), std::move(*value));
  }
  return pairs;
}

// Only the first "=" splits, so "A=b=c" gives ("A","b=c") and "A=" gives ("A","").
std::optional<ParamPair> SplitParamAssignment(const std::string& text) {
  size_t eq = text.find('=');
  if (eq == std::string::npos) return std::nullopt;
  return ParamPair{text.substr(0, eq), text.substr(eq + 1)};
}

// Each edit works on the result of the edits before it. A set takes the position of the first pair
// with that name, or goes last when there is none. With [(A,1),(B,2),(A,3)], setting A=9 gives
// [(A,9),(B,2)].
std::vector<ParamPair> ApplyParamEdits(std::vector<ParamPair> pairs, const std::vector<ParamEdit>& edits) {
  for (const ParamEdit& edit : edits) {
    std::vector<ParamPair> result;
    bool placed = false;
    for (auto& pair : pairs) {
      if (pair.first != edit.name) {
        result.push_back(std::move(pair));
      } else if (edit.set && !placed) {
        result.emplace_back(edit.name, edit.value);
        placed = true;
      }
    }
    if (edit.set && !placed) result.emplace_back(edit.name, edit.value);
    pairs = std::move(result);
  }
  return pairs;
}

// Reads only the last kParamsRegionLength bytes; FdCloser closes the descriptor on every return.
std::optional<std::vector<ParamPair>> ReadWrapperParams(const std::string& path, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  FdCloser closer{fd};
  struct stat st;
  // When open fails, fstat is skipped and errno still describes the open.
  if (fd < 0 || fstat(fd, &st) != 0) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return std::nullopt;
  }
  if (static_cast<uint64_t>(st.st_size) < kParamsRegionLength) {
    *error = path + " is too short to hold a Params block";
    return std::nullopt;
  }
  std::string region(kParamsRegionLength, '\0');
  if (lseek(fd, st.st_size - static_cast<off_t>(kParamsRegionLength), SEEK_SET) < 0 ||
      !ReadAll(fd, region.data(), region.size())) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return std::nullopt;
  }
  std::string why;
  auto pairs = ParseParamsRegion(region, &why);
  if (!pairs) *error = path + ": " + why;
  return pairs;
}

bool RewriteWrapperParams(const std::string& path, const std::vector<ParamPair>& pairs,
                          std::string* error) {
  std::string region;
  if (!BuildParamsRegion(pairs, &region, error)) return false;
  // Pairs are checked before any file access, and the existing file must already hold a valid
  // region before it is copied.
  if (!ReadWrapperParams(path, error)) return false;

  int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  FdCloser inCloser{in};
  struct stat st;
  if (in < 0 || fstat(in, &st) != 0) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  // The temporary file sits in the same folder so the final rename stays within one filesystem;
  // mkostemp fills in the XXXXXX.
  std::string tempPath = FolderOf(path) + "/.vantorel-params-XXXXXX";
  int out = mkostemp(tempPath.data(), O_CLOEXEC);
  if (out < 0) {
    *error = "cannot create a temporary file beside " + path + ": " + strerror(errno);
    return false;
  }
  FdCloser outCloser{out};
  // On failure the partial copy is removed; outCloser still closes its descriptor.
  auto fail = [&](const std::string& what) {
    *error = what + ": " + strerror(errno);
    unlink(tempPath.c_str());
    return false;
  };
  // Everything before the old region is copied from offset 0 of the freshly opened file. A
  // 1,000,000-byte wrapper keeps 1,000,000 − 204,928 = 795,072 bytes.
  uint64_t keep = static_cast<uint64_t>(st.st_size) - kParamsRegionLength;
  std::unique_ptr<char[]> buffer(new char[kCopyChunk]);
  while (keep > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(keep, kCopyChunk));
    if (!ReadAll(in, buffer.get(), n)) return fail("cannot read " + path);
    if (!WriteAll(out, buffer.get(), n)) return fail("cannot write " + tempPath);
    keep -= n;
  }
  if (!WriteAll(out, region.data(), region.size())) return fail("cannot write " + tempPath);
  // The permission bits, executable bits included, are carried over to the replacement.
  if (fchmod(out, st.st_mode & 07777) != 0) return fail("cannot set the mode of " + tempPath);
  // Syncing before the rename puts the data on disk before the name points at it.
  if (fsync(out) != 0) return fail("cannot sync " + tempPath);
  // Close can report delayed write errors. The descriptor is marked closed first so FdCloser does
  // not close it again.
  if (close(out) != 0) {
    outCloser.fd = -1;
    return fail("cannot write " + tempPath);
  }
  outCloser.fd = -1;
  if (rename(tempPath.c_str(), path.c_str()) != 0) return fail("cannot replace " + path);
  // Make the rename itself durable.
  int dir = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failed folder sync is ignored; the replacement is already in place by then.
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}
