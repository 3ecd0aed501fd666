// HTTP transfers with libcurl, streamed into a StreamPipe, with progress output.
#pragma once

#include <string>

#include "stream/pipe.h"

// 0 when a transfer completed, 1 otherwise. Always closes the pipe.
int RunHttpDownload(const std::string& url, PipeRef pipe);
// The libcurl callbacks.
size_t DownloadWrite(char* data, size_t size, size_t count, void* pipe);
int DownloadProgress(void* userData, double totalDownload, double downloaded, double totalUpload,
                     double uploaded);
// The text bar for a fraction (what DownloadProgress prints), for tests.
std::string ProgressBarText(double fraction);
