// Splash images: PNG decoding for the splash window and the dynamic image override.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Replaces the packaged splash file with the dynamic image when the wrapper allows it
// (flag exactly "1").
void OverrideSplashImage(const std::string* canOverrideSplash, const std::vector<uint8_t>* bytes,
                         const std::string& path);
