// Splash internals shared by the window code, the PNG loader and their tests.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace splash {

// The display, visual and depth the splash window was created with; images for the
// window must match them.
struct PngTarget {
  Display* display = nullptr;
  Visual* visual = nullptr;
  int depth = 0;
};

// Decodes the PNG into a client-side image for the target, or null. `width` and
// `height` receive the header's size as soon as it has been read.
XImage* LoadPngImage(const std::string& path, const PngTarget& target, int* width, int* height);

// A consistent copy of the state that drawing reads, for diagnostics and tests.
struct SplashSnapshot {
  bool hasDisplay = false;
  Display* display = nullptr;  // the splash connection, for XSync in tests
  Window window = 0;
  int progress = 0;
  int animationCounter = 0;
  int imageWidth = 0;
  int imageHeight = 0;
  bool hasImage = false;
  bool threadsStarted = false;
};
SplashSnapshot TakeSnapshot();

}  // namespace splash
