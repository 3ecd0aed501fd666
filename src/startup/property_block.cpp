// PropertyBlock: the NUL-separated key/value list handed to the launched application.
#include "startup/property_block.h"

#include <cstring>
#include <string>

namespace {

constexpr std::string_view kDynamicPrefix = "vtdyna_";
constexpr std::string_view kStaticPrefix = "vtstat_";

// Where the next appended string begins: right after the NUL of the last string, or
// at 0 in an empty list.
size_t NextStringStart(const PropertyBlock& block) {
  size_t length = PropertyBlockLength(block);
  return length == 0 && (block.bytes.empty() || block.bytes[0] == 0) ? 0 : length + 1;
}

// Writes text at `at` followed by two NULs; the caller has checked the room.
void WriteWithTerminators(PropertyBlock& block, size_t at, std::string_view text) {
  if (!text.empty()) std::memcpy(block.bytes.data() + at, text.data(), text.size());
  block.bytes[at + text.size()] = 0;
  block.bytes[at + text.size() + 1] = 0;
}

bool Fits(const PropertyBlock& block, size_t at, size_t textLength) {
  return at <= block.bytes.size() && block.bytes.size() - at >= textLength + 2;
}

bool AddProperty(PropertyBlock& block, std::string_view prefix, std::string_view name,
                 std::string_view value) {
  // Checked as a whole so that a pair is never left half written.
  size_t keyStart = NextStringStart(block);
  size_t valueLength = value.empty() ? 1 : value.size();
  if (!Fits(block, keyStart, prefix.size() + name.size() + 1 + valueLength)) return false;
  AppendPropertyString(block, prefix);
  ExtendLastPropertyString(block, name);
  AppendPropertyString(block, value);
  return true;
}

}  // namespace

size_t PropertyBlockLength(const PropertyBlock& block) {
  const std::vector<uint8_t>& bytes = block.bytes;
  for (size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0) return i;
  }
  // A block without two consecutive NULs is full to its last byte.
  return bytes.empty() ? 0 : bytes.size() - 1;
}

bool AppendPropertyString(PropertyBlock& block, std::string_view text) {
  static const char kEmpty[1] = {kEmptyValueByte};
  std::string_view stored = text.empty() ? std::string_view(kEmpty, 1) : text;
  size_t at = NextStringStart(block);
  if (!Fits(block, at, stored.size())) return false;
  WriteWithTerminators(block, at, stored);
  return true;
}

bool ExtendLastPropertyString(PropertyBlock& block, std::string_view text) {
  size_t at = PropertyBlockLength(block);
  if (!Fits(block, at, text.size())) return false;
  WriteWithTerminators(block, at, text);
  return true;
}

bool AddDynamicProperty(PropertyBlock& block, std::string_view name, std::string_view value) {
  return AddProperty(block, kDynamicPrefix, name, value);
}

bool AddStaticProperty(PropertyBlock& block, std::string_view name, std::string_view value) {
  return AddProperty(block, kStaticPrefix, name, value);
}
