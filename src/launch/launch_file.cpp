// Sequential readers of the launch file, the LSO file and the JRE name override file.
#include "launch/launch_file.h"

#include "util/text.h"

std::string ReadFileString(FILE* file, const char* /*label*/, size_t size) {
  std::string text;
  if (size == 0) return text;
  while (text.size() < size - 1) {
    int c = std::fgetc(file);
    if (c == EOF || c == 0) return text;
    text.push_back(static_cast<char>(c));
  }
  // Full without a NUL: the rest of the string stays in the file for the next read.
  std::printf("***WARNING - STRING TOO LONG FOR ALLOC %d>%d! (READSTRING) [%s]\n", static_cast<int>(text.size()),
              static_cast<int>(size), text.c_str());
  std::fflush(stdout);
  return text;
}

int64_t ReadFileNumber(FILE* file, const char* label) {
  return ParseDecimal(ReadFileString(file, label, kLaunchNumberSize));
}

bool ReadFileFlag(FILE* file, const char* label) { return ReadFileNumber(file, label) == 1; }
