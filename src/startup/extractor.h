// The Extractor: reads the wrapper, installs what is newer, launches. Never returns.
#pragma once

#include <string>
#include <vector>

[[noreturn]] void Extractor(const std::string& programName, const std::vector<std::string>& passWords,
                            bool prepareOnly);
