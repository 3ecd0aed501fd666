// HTTP transfers with libcurl, streamed into a StreamPipe, with progress output.
#pragma once

#include <cstdint>
#include <string>

#include "stream/pipe.h"

// A transfer that receives no byte for this long is aborted as a failed attempt.
constexpr long kDefaultStallSeconds = 30;

// Where the write callback puts the body, and how much of it has gone there.
struct DownloadSink {
  StreamPipe* pipe = nullptr;  // the transfer's output
  int64_t delivered = 0;       // body bytes handed to the pipe by this attempt
};

// One transfer: the URL (given to libcurl unchanged) and the pipe that receives the body.
struct HttpRequest {
  std::string url;              // fetched as is, without escaping
  StreamPipe* pipe = nullptr;   // the body goes here; closed by RunHttpDownload
  bool succeeded = false;       // set by HttpDownloader when an attempt completed
};

// 0 when a transfer completed, 1 otherwise. Always closes the pipe.
int RunHttpDownload(const std::string& url, PipeRef pipe);
// The transfer thread's body: a first attempt, and a direct retry only when the first
// attempt failed before any byte of the body reached the pipe.
void HttpDownloader(HttpRequest& request);

// The libcurl callbacks. DownloadWrite's user data is a DownloadSink.
size_t DownloadWrite(char* data, size_t size, size_t count, void* sink);
int DownloadProgress(void* userData, double totalDownload, double downloaded, double totalUpload,
                     double uploaded);
// The text bar for a fraction (what DownloadProgress prints), for tests.
std::string ProgressBarText(double fraction);
// The splash value for a fraction: its percentage truncated toward zero, held to 0..100.
int ProgressSplashValue(double fraction);

// The stall limit of later transfers, in seconds (tests shorten it).
void SetStallSeconds(long seconds);
