// Writes small PNG files for the splash tests with libpng's writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TestPng {
  uint32_t width = 1;
  uint32_t height = 1;
  int colorType = 6;                 // PNG colour type (0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA)
  int bitDepth = 8;
  bool interlaced = false;
  std::vector<uint8_t> samples;      // rows top to bottom, packed as the PNG stores them
  std::vector<uint8_t> palette;      // R, G, B triples for colour type 3
  std::vector<uint8_t> transparency; // tRNS chunk contents, empty for none
};

bool WriteTestPng(const std::string& path, const TestPng& png);

// An 8-bit RGBA image from 0xRRGGBBAA values, rows top to bottom.
TestPng RgbaPng(uint32_t width, uint32_t height, const std::vector<uint32_t>& pixels, bool interlaced = false);
