// A private Xvfb server and screen captures for the splash tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct XvfbServer {
  pid_t pid = -1;
  std::string display;  // ":N"
};

// Starts Xvfb on a display number it picks itself; pid -1 when it did not come up.
XvfbServer StartXvfb(int depth);
void StopXvfb(XvfbServer& server);

// What a person sees on the screen, as 0xRRGGBB per pixel.
struct Screenshot {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  std::vector<uint32_t> rgb;
  uint32_t At(int px, int py) const { return rgb[static_cast<size_t>(py - y) * width + (px - x)]; }
};

// Captures a region of the root window through a connection of its own; empty when the
// display cannot be opened.
Screenshot CaptureScreen(const std::string& display, int x, int y, int width, int height);
// Raw pixel values of a region of the root window, as the server stores them.
std::vector<unsigned long> CaptureRawPixels(const std::string& display, int x, int y, int width, int height);
bool SaveScreenshotPng(const std::string& path, const Screenshot& shot);

// Runs a program (no shell) and returns what it wrote to standard output.
std::string RunTool(const std::vector<std::string>& argv);

// Position, size and map state of a window, e.g. "220x120+200+200 mapped".
std::string DescribeWindow(const std::string& display, unsigned long window);
