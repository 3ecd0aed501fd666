// Wrapper reader: markers by first occurrence, fields and entries in stream order.
#include "pack/wrapper_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "pack/markers.h"
#include "util/text.h"

namespace {

// Marker searches read the file in 1 MiB chunks.
constexpr size_t kChunk = 1 << 20;

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Offset just past the first occurrence of the marker, or -1.
int64_t FindFirst(FILE* f, const std::string& marker) {
  // Each search rewinds, so it finds the first occurrence in the whole file whatever position an
  // earlier search left behind.
  if (fseeko(f, 0, SEEK_SET) != 0) return -1;
  MarkerScanner scanner(marker);
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kChunk]);
  size_t got;
  while ((got = fread(buffer.get(), 1, kChunk, f)) > 0) {
    if (scanner.Feed(buffer.get(), got)) return static_cast<int64_t>(scanner.EndOffset());
  }
  // A read error also ends the loop and gives -1.
  return -1;
}

// Reads one NUL-terminated text of at most `max` bytes; none at end of file or when longer.
bool ReadText(FILE* f, size_t max, std::string* text) {
  // The terminating NUL is consumed but not stored; more than max bytes before the NUL, or end of
  // file before any NUL, is a failure.
  text->clear();
  for (;;) {
    int c = fgetc(f);
    if (c == EOF) return false;
    if (c == 0) return true;
    if (text->size() == max) return false;
    text->push_back(static_cast<char>(c));
  }
}

}  // namespace

bool ReadWrapper(const std::string& path, WrapperContents* contents, std::string* error) {
  FilePtr f(fopen(path.c_str(), "rbe"));
  struct stat st;
  if (!f || fstat(fileno(f.get()), &st) != 0) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  auto params = ReadWrapperParams(path, error);
  if (!params) return false;
  contents->params = std::move(*params);
  // The Params region has a fixed length at the very end of the file, so its start is derived from
  // the file size.
  contents->paramsOffset = size - kParamsRegionLength;
  int64_t firstParams = FindFirst(f.get(), MarkerText(ParamsMarkerBytes()));
  // The first Params marker in the file must be the block's own marker, since the launcher takes
  // the first occurrence as the start of the block.
  if (firstParams != static_cast<int64_t>(contents->paramsOffset + kParamsMarkerLength)) {
    *error = path + ": the Params marker occurs before the Params block";
    return false;
  }
  int64_t tailEnd = FindFirst(f.get(), MarkerText(TailMarkerBytes()));
  if (tailEnd < 0 || static_cast<uint64_t>(tailEnd) > contents->paramsOffset) {
    *error = path + ": no tail marker in front of the Params block";
    return false;
  }
  // tailEnd lies just past the marker, so subtracting its length gives the offset where the marker
  // starts, which is the launcher's size.
  contents->launcherSize = static_cast<uint64_t>(tailEnd) - kTailMarkerLength;
  if (fseeko(f.get(), tailEnd, SEEK_SET) != 0) {
    *error = "cannot read " + path;
    return false;
  }
  const auto& table = StaticFieldTable();
  for (size_t i = 0; i < kStaticFieldCount; ++i) {
    // The limit is buffer minus the NUL; a Skip System JRE value may hold at most one byte.
    if (!ReadText(f.get(), table[i].buffer - 1, &contents->fields[i])) {
      *error = path + ": static field " + table[i].label + " is missing or too long";
      return false;
    }
  }
  struct Component {
    const char* name;
    size_t field;
    int entries;
  } components[] = {{"GU", kGuVersion, 4}, {"runtime", kJreVersion, 1}, {"application", kAppVersion, 2}};
  for (const Component& c : components) {
    if (contents->fields[c.field].empty()) continue;
    for (int n = 0; n < c.entries; ++n) {
      TailEntry entry;
      entry.component = c.name;
      std::string typeText, lengthText;
      if (!ReadText(f.get(), 1023, &typeText) || typeText.empty() || !ReadText(f.get(), 1023, &entry.path)) {
        *error = path + ": " + c.name + " entry " + std::to_string(n + 1) + " is missing";
        return false;
      }
      entry.type = ParseDecimal(typeText);
      // An entry of type 1 carries no length text, so its length stays 0 and only its offset is
      // recorded.
      if (entry.type != 1) {
        if (!ReadText(f.get(), 39, &lengthText)) {
          *error = path + ": " + c.name + " entry " + entry.path + " has no length";
          return false;
        }
        int64_t length = ParseDecimal(lengthText);
        // A length that parses as zero or negative is taken as 0.
        entry.length = length > 0 ? static_cast<uint64_t>(length) : 0;
      }
      entry.offset = static_cast<uint64_t>(ftello(f.get()));
      // The entry's end is checked against the Params offset before seeking past its content.
      if (entry.offset + entry.length > contents->paramsOffset ||
          fseeko(f.get(), static_cast<off_t>(entry.length), SEEK_CUR) != 0) {
        *error = path + ": " + c.name + " entry " + entry.path + " runs into the Params block";
        return false;
      }
      contents->entries.push_back(std::move(entry));
    }
  }
  // The entries must end exactly where the Params block begins; anything left between them is an
  // error.
  if (static_cast<uint64_t>(ftello(f.get())) != contents->paramsOffset) {
    *error = path + ": " +
             std::to_string(contents->paramsOffset - static_cast<uint64_t>(ftello(f.get()))) +
             " stray bytes lie between the last entry and the Params block";
    return false;
  }
  return true;
}
