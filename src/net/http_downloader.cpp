// HTTP transfers with libcurl, streamed into a StreamPipe, with progress output.
// The progress callback is libcurl's older floating-point kind, which it marks deprecated.
#define CURL_DISABLE_DEPRECATION 1
#include "net/http_downloader.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "splash/splash.h"

namespace {

constexpr int kBarCells = 40;
// A body far longer than announced keeps growing the bar; past this many cells the
// bar stops growing, so a lying server cannot make each redraw arbitrarily long.
constexpr int kMaxBarCells = 400;

std::atomic<long> gStallSeconds{kDefaultStallSeconds};
std::once_flag gCurlInitOnce;

void EnsureCurlInitialised() {
  std::call_once(gCurlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A whole line on standard output, flushed with standard error so that libcurl's
// trace and our lines keep their order.
void SayLine(const char* text) {
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  std::fflush(stderr);
}

struct EasyHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyHandleDeleter>;

// The options every attempt sets, in the order libcurl receives them. The low-speed
// pair is the stall guard: less than one byte per second for the stall limit aborts.
void SetCommonOptions(CURL* handle, const std::string& url, DownloadSink& sink) {
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, DownloadWrite);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(handle, CURLOPT_PROGRESSFUNCTION, DownloadProgress);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, gStallSeconds.load());
}

// Runs the prepared transfer; true when it completed without a libcurl error.
bool Perform(CURL* handle) {
  CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) {
    std::fprintf(stderr, "[HttpDownloader] curl_easy_perform() failed: %s\n", curl_easy_strerror(code));
    std::fflush(stderr);
    return false;
  }
  return true;
}

}  // namespace

void SetStallSeconds(long seconds) { gStallSeconds = seconds > 0 ? seconds : kDefaultStallSeconds; }

std::string ProgressBarText(double fraction) {
  char percent[64];
  std::snprintf(percent, sizeof percent, "%3.0f%% [", fraction * 100.0);
  double scaled = std::clamp(fraction * kBarCells, -1.0, static_cast<double>(kMaxBarCells));
  long cells = std::max(std::lround(scaled), 0L);
  std::string text = percent;
  text.append(static_cast<size_t>(cells), '=');
  if (cells < kBarCells) text.append(static_cast<size_t>(kBarCells - cells), ' ');
  text += "]\r";
  return text;
}

int ProgressSplashValue(double fraction) {
  double percent = std::clamp(fraction * 100.0, 0.0, 100.0);
  return static_cast<int>(percent);
}

size_t DownloadWrite(char* data, size_t size, size_t count, void* userData) {
  auto* sink = static_cast<DownloadSink*>(userData);
  size_t total = size * count;
  if (total == 0) return 0;
  // A chunk never exceeds the pipe, but split it anyway: a write larger than the
  // pipe's capacity would wait for room that can never come.
  size_t step = static_cast<size_t>(std::max(sink->pipe->capacity, 1));
  for (size_t done = 0; done < total;) {
    size_t piece = std::min(step, total - done);
    if (WritePipe(*sink->pipe, reinterpret_cast<const uint8_t*>(data) + done,
                  static_cast<int32_t>(piece)) < 0) {
      break;  // the consumer closed the pipe; the transfer still runs to its end
    }
    done += piece;
  }
  sink->delivered += static_cast<int64_t>(total);
  return total;
}

int DownloadProgress(void*, double totalDownload, double downloaded, double, double) {
  if (!(totalDownload > 0)) return 0;
  double fraction = downloaded / totalDownload;
  std::fputs(ProgressBarText(fraction).c_str(), stdout);
  std::fflush(stdout);
  splash::setProgress(ProgressSplashValue(fraction));
  return 0;
}

void HttpDownloader(HttpRequest& request) {
  EnsureCurlInitialised();
  std::printf("[HttpDownloader] Starting download of %s...\n", request.url.c_str());
  SayLine("[HttpDownloader] Kickstarting curl");

  EasyHandle first(curl_easy_init());
  if (!first) {
    SayLine("[HttpDownloader] Unable to initialise CURL!");
    return;
  }
  SayLine("[HttpDownloader] Setting up download options");
  DownloadSink firstSink{request.pipe, 0};
  SetCommonOptions(first.get(), request.url, firstSink);
  curl_easy_setopt(first.get(), CURLOPT_VERBOSE, 1L);
  SayLine("[HttpDownloader] Starting download");
  if (Perform(first.get())) request.succeeded = true;
  SayLine("[HttpDownloader] Done download");
  first.reset();
  SayLine("[HttpDownloader] Cleaned up");
  if (request.succeeded) return;

  // Bytes of the failed attempt are already in the pipe; a retry would start the body
  // again behind them and the reader would see a corrupt stream.
  if (firstSink.delivered > 0) {
    SayLine("[HttpDownloader] Initial download failed after part of the body arrived. Not retrying.");
    return;
  }
  SayLine("[HttpDownloader] Initial download failed. Retrying...");
  EasyHandle retry(curl_easy_init());
  if (!retry) return;
  DownloadSink retrySink{request.pipe, 0};
  SetCommonOptions(retry.get(), request.url, retrySink);
  curl_easy_setopt(retry.get(), CURLOPT_PROXY, "");
  if (Perform(retry.get())) request.succeeded = true;
}

int RunHttpDownload(const std::string& url, PipeRef pipe) {
  HttpRequest request;
  request.url = url;
  request.pipe = pipe.get();
  std::thread transfer(HttpDownloader, std::ref(request));
  transfer.join();
  ClosePipe(*pipe);
  return request.succeeded ? 0 : 1;
}
