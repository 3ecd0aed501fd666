// Download compositions: into a file, or through LZMA decoding into the Unarchiver.
#pragma once

#include <string>

bool DownloadToFile(const std::string& url, const std::string& path);
bool DownloadAndUnarchive(const std::string& url, const std::string& targetFolder);
