// Hex and Base64 decoding of texts carried in the wrapper and in archives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// Converts pairs of hex digits into bytes and stores a NUL after them. Never writes
// more than `size` bytes; returns the number of bytes converted and stored.
int HexToBytes(uint8_t* destination, size_t size, std::string_view text);

// Standard Base64 without line breaks; none when the length is not a multiple of 4.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text);
