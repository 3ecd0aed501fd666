// Sequential readers of the launch file, the LSO file and the JRE name override file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

constexpr size_t kLaunchStringSize = 1024;
constexpr size_t kLaunchNumberSize = 40;

// Bytes up to a NUL (consumed) or the end of the file, at most size - 1 of them; an
// over-long string is cut with a warning on standard output.
std::string ReadFileString(FILE* file, const char* label, size_t size);
int64_t ReadFileNumber(FILE* file, const char* label);
bool ReadFileFlag(FILE* file, const char* label);
