// Fuzz driver: the launch file and LSO readers, taken field by field as the launch reads them.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "launch/launch_file.h"

namespace {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

// Reads `count` strings the way the launch does: it stops at the end of the file, so
// a count far beyond the content costs nothing.
void ReadStrings(FILE* file, int64_t count, const char* label, std::vector<std::string>& into) {
  for (int64_t i = 0; i < count && !std::feof(file); ++i) {
    std::string text = ReadFileString(file, label, kLaunchStringSize);
    if (text.size() >= kLaunchStringSize) __builtin_trap();
    into.push_back(std::move(text));
  }
}

void ReadLaunchFile(FILE* file) {
  std::vector<std::string> strings;
  int64_t version = ReadFileNumber(file, "LaunchFile VER");
  for (const char* label : {"Class", "Class OnUpdate", "App Name", "OS ICNS"}) {
    strings.push_back(ReadFileString(file, label, kLaunchStringSize));
  }
  ReadFileFlag(file, "URL Required");
  ReadFileNumber(file, "jvmMem (old)");
  ReadFileNumber(file, "jvmStack (old)");
  ReadStrings(file, ReadFileNumber(file, "Classpath Count"), "Classpath Entry", strings);
  ReadStrings(file, ReadFileNumber(file, "Extra Args Count"), "Extra Args Entry", strings);
  if (version >= 3) strings.push_back(ReadFileString(file, "Main Class JRECompatibility", kLaunchStringSize));
  if (version >= 4) {
    strings.push_back(ReadFileString(file, "Main Class PostInstall", kLaunchStringSize));
    strings.push_back(ReadFileString(file, "Main Class PreUninstall", kLaunchStringSize));
  }
  if (version >= 5) ReadStrings(file, ReadFileNumber(file, "App JVM Option Count"), "App JVM Option Entry", strings);
  if (version >= 6) ReadFileFlag(file, "Must Fork");
}

void ReadLsoFile(FILE* file) {
  std::vector<std::string> options;
  ReadStrings(file, ReadFileNumber(file, "LSO Count"), "LSO Entry", options);
}

}  // namespace

// Reads the content from an in-memory file with the given reader.
template <typename Reader>
void ReadAs(const uint8_t* data, size_t size, Reader reader) {
  // fmemopen wants a non-empty buffer; an empty input stands for an empty file.
  std::string content(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<FILE, FileCloser> file(size > 0 ? fmemopen(content.data(), size, "rb") : std::tmpfile());
  if (file) reader(file.get());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every input is tried as both files: they share the field encoding.
  ReadAs(data, size, ReadLaunchFile);
  ReadAs(data, size, ReadLsoFile);
  return 0;
}
