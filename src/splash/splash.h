// The X11 splash window with its progress bar; every call is a no-op without a display.
#pragma once

#include <string>

namespace splash {

void init();
void configureSplash(const std::string& pngPath);
void showSplash();
void hideSplash();
// -100 hides the bar, -1 animates, 0..100 is a percentage.
void setProgress(int value);
void drawSplash();

// The margin around the image, in pixels (the "splash_buffer" property).
void SetSplashBuffer(int pixels);

}  // namespace splash
