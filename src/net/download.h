// Download compositions: into a file, or through LZMA decoding into the Unarchiver.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "stream/pipe.h"

// Labels and capacity of the pipes the compositions create.
constexpr int32_t kCompressedPipeLabel = 1;
constexpr int32_t kDecodedPipeLabel = 2;
constexpr int32_t kDownloadPipeLabel = 4;
constexpr int32_t kDownloadPipeCapacity = 102400;

// What the Downloader stage is given and what it reports.
struct DownloadRequest {
  std::string url;     // fetched unchanged
  PipeRef output;      // receives the body; closed when the transfer ends
  int32_t result = 1;  // RunHttpDownload's value: 0 once a transfer completed
};

// Thread body of the Downloader stage.
void DownloaderStage(std::shared_ptr<DownloadRequest> request);

// True when the transfer completed and the file was written. A path that cannot be
// opened for writing fails at once, without a transfer.
bool DownloadToFile(const std::string& url, const std::string& path);
// True when the transfer completed and its body decoded as LZMA. The archive itself is
// checked by the Unarchiver, which ends the process when it rejects it.
bool DownloadAndUnarchive(const std::string& url, const std::string& targetFolder);
