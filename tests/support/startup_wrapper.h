// Hand-built wrapper files for the tail reader tests: executable bytes, markers, fields.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace startuptest {

std::string MarkerBytes(const std::vector<unsigned char>& marker);

// The Params region: marker, count and pairs padded to the area size with the
// ascending filler, then the closing marker.
std::string ParamsRegion(const std::vector<std::pair<std::string, std::string>>& pairs);
std::string ParamsRegionWithCount(const std::string& countText,
                                  const std::vector<std::pair<std::string, std::string>>& pairs);

// 14 static fields in file order (fewer make a truncated tail).
std::string TailRegion(const std::vector<std::string>& fields, const std::string& entries = "");

// Executable stand-in, tail region and Params region back to back.
std::string WrapperBytes(const std::string& executable, const std::vector<std::string>& fields,
                         const std::string& entries,
                         const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace startuptest
