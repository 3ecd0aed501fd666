// Download compositions: into a file, or through LZMA decoding into the Unarchiver.
#include "net/download.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "archive/unarchiver.h"
#include "net/http_downloader.h"
#include "stream/stages.h"
#include "util/log.h"

void DownloaderStage(std::shared_ptr<DownloadRequest> request) {
  LogLine("[Streamer] [Downloader] Starting...\n");
  request->result = RunHttpDownload(request->url, request->output);
  LogLine("[Streamer] [Downloader] Done (%d).\n", request->result);
}

bool DownloadToFile(const std::string& url, const std::string& path) {
  auto download = std::make_shared<DownloadRequest>();
  download->url = url;
  download->output = CreatePipe(kDownloadPipeLabel, kDownloadPipeCapacity);
  LogLine("[Streamer] Downloading from %s into %s\n", url.c_str(), path.c_str());

  FILE* file = std::fopen(path.c_str(), "wbe");
  if (file == nullptr) {
    LogLine("[Streamer] Unable to open %s for writing [%d]\n", path.c_str(), errno);
    return false;
  }
  auto save = std::make_shared<SaveRequest>();
  save->file = file;
  save->input = download->output;

  std::thread downloader(DownloaderStage, download);
  std::thread saver(FileSaverStage, save);
  downloader.join();
  saver.join();
  return download->result == 0 && save->result == 0;
}

bool DownloadAndUnarchive(const std::string& url, const std::string& targetFolder) {
  auto download = std::make_shared<DownloadRequest>();
  download->url = url;
  download->output = CreatePipe(kCompressedPipeLabel, kDownloadPipeCapacity);
  auto unpack = std::make_shared<UnpackRequest>();
  unpack->input = download->output;
  unpack->decoded = CreatePipe(kDecodedPipeLabel, kDownloadPipeCapacity);
  unpack->targetFolder = targetFolder;

  // The decoder's result is kept: a body that is no LZMA stream at all (an error page)
  // ends the archive early, and without a signature key nothing else would notice.
  auto decodeResult = std::make_shared<std::atomic<int>>(0);
  std::thread downloader(DownloaderStage, download);
  std::thread unlzmaer([unpack, decodeResult] {
    LogLine("[Streamer] [UnLZMAer] Starting...\n");
    *decodeResult = DecodeLzmaPipe(*unpack->input, *unpack->decoded);
    LogLine("[Streamer] [UnLZMAer] Done (%d).\n", decodeResult->load());
  });
  std::thread unarchiver(UnArchiverStage, unpack);
  unarchiver.join();
  // Closing both pipes releases a Downloader or UnLZMAer still waiting for room.
  ClosePipe(*unpack->input);
  ClosePipe(*unpack->decoded);
  downloader.join();
  unlzmaer.join();
  if (download->result == 0 && *decodeResult != 0) {
    LogLine("[Streamer] The download from %s is not a valid compressed archive\n", url.c_str());
  }
  return download->result == 0 && *decodeResult == 0;
}
