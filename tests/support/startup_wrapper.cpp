// Hand-built wrapper files for the tail reader tests: executable bytes, markers, fields.
#include "support/startup_wrapper.h"

#include "startup/wrapper_tail.h"
#include "support/startup_fixtures.h"

namespace startuptest {

// Copies the marker's bytes into a string one for one, so any NUL or high byte in a marker stays
// in place.
std::string MarkerBytes(const std::vector<unsigned char>& marker) { return std::string(marker.begin(), marker.end()); }

// The count text goes in as given rather than being worked out from the pairs, so a caller can
// write a count that disagrees with the pairs that follow it.
std::string ParamsRegionWithCount(const std::string& countText,
                                  const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string area = countText;
  area.push_back('\0');
  for (const auto& [name, value] : pairs) {
    area += name;
    area.push_back('\0');
    area += value;
    area.push_back('\0');
  }
  // The filler counts 0, 1, 2 and so on, wrapping after 255 because the counter is an unsigned
  // char. The resize then cuts pairs that run past the area, so the closing marker always starts
  // exactly kParamsAreaSize bytes after the Params marker.
  unsigned char counter = 0;
  while (area.size() < kParamsAreaSize) area.push_back(static_cast<char>(counter++));
  area.resize(kParamsAreaSize);
  return MarkerBytes(ParamsMarker()) + area + MarkerBytes(ClosingMarker());
}

std::string ParamsRegion(const std::vector<std::pair<std::string, std::string>>& pairs) {
  return ParamsRegionWithCount(std::to_string(pairs.size()), pairs);
}

std::string TailRegion(const std::vector<std::string>& fields, const std::string& entries) {
  // The entries follow the joined fields directly, with no separator between them.
  return MarkerBytes(TailMarker()) + NulJoined(fields) + entries;
}

std::string WrapperBytes(const std::string& executable, const std::vector<std::string>& fields,
                         const std::string& entries,
                         const std::vector<std::pair<std::string, std::string>>& pairs) {
  return executable + TailRegion(fields, entries) + ParamsRegion(pairs);
}

}  // namespace startuptest
