// PropertyBlock: the NUL-separated key/value list handed to the launched application.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

constexpr size_t kPropertyBlockSize = 200000;
constexpr char kEmptyValueByte = 0x04;

struct PropertyBlock {
  std::vector<uint8_t> bytes;  // zero-filled; a list of strings ended by two NULs
  explicit PropertyBlock(size_t size = kPropertyBlockSize) : bytes(size, 0) {}
};

// Index of the NUL that ends the last string (0 for an empty list).
size_t PropertyBlockLength(const PropertyBlock& block);
// Each returns false (and changes nothing) when the text would not fit.
bool AppendPropertyString(PropertyBlock& block, std::string_view text);
bool ExtendLastPropertyString(PropertyBlock& block, std::string_view text);
bool AddDynamicProperty(PropertyBlock& block, std::string_view name, std::string_view value);
bool AddStaticProperty(PropertyBlock& block, std::string_view name, std::string_view value);
