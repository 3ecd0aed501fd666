// HTTP downloader: progress text, and transfers against real and misbehaving servers.
#include "net/http_downloader.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "stream/pipe.h"
#include "support/net_servers.h"

namespace {

using nettest::FaultServer;

// What one RunHttpDownload produced: its value, the bytes the pipe delivered and the
// two standard streams.
struct Transfer {
  int result = -1;
  std::string body;
  std::string out;
  std::string err;
};

// The reader thread drains the pipe while RunHttpDownload writes into it. Both standard streams
// are captured only around the download, and the thread is joined afterwards.
Transfer Download(const std::string& url) {
  Transfer transfer;
  PipeRef pipe = CreatePipe(4, 102400);
  // The reader ends only when the pipe reports its end, so this also shows that
  // RunHttpDownload closed it.
  std::thread reader([&] {
    uint8_t chunk[4096];
    int32_t count;
    while ((count = ReadPipe(*pipe, chunk, sizeof chunk)) > 0) transfer.body.append(reinterpret_cast<char*>(chunk), count);
  });
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  transfer.result = RunHttpDownload(url, pipe);
  transfer.out = testing::internal::GetCapturedStdout();
  transfer.err = testing::internal::GetCapturedStderr();
  reader.join();
  return transfer;
}

// Each search restarts one character after the previous hit, so overlapping matches count: "aa"
// occurs 3 times in "aaaa".
size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Builds the expected bar: the percent label, then the given counts of '=' and ' ' inside
// brackets. The closing carriage return lets each redraw overwrite the previous one.
std::string Bar(const std::string& percent, int equals, int spaces) {
  return percent + " [" + std::string(equals, '=') + std::string(spaces, ' ') + "]\r";
}

// Fills the body with letters stepping 7 places through the alphabet ("aho…"), so any shifted or
// lost byte changes the comparison.
std::string Body(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
  return body;
}

// The retry notice goes to standard output. Failed attempts print the error prefix to standard
// error, followed by the library's message.
constexpr char kRetryLine[] = "[HttpDownloader] Initial download failed. Retrying...\n";
constexpr char kErrorLine[] = "[HttpDownloader] curl_easy_perform() failed: ";

TEST(ProgressBarText, DrawsFortyCellsForTheFraction) {
  struct Case {
    const char* name;
    double fraction;
    std::string expected;
  };
  // The bar has 40 cells rounded to the nearest cell: 0.0125 × 40 = 0.5 gives 1 cell, while 0.012
  // × 40 = 0.48 gives 0. The label is a rounded percentage. The cell count stops at 400, yet
  // 1000.0 still reads 100000%.
  const Case cases[] = {
      {"nothing yet", 0.0, Bar("  0%", 0, 40)},
      {"half", 0.5, Bar(" 50%", 20, 20)},
      {"a half cell rounds up", 0.0125, Bar("  1%", 1, 39)},
      {"just below a half cell", 0.012, Bar("  1%", 0, 40)},
      {"almost all rounds to full", 0.999, Bar("100%", 40, 0)},
      {"complete", 1.0, Bar("100%", 40, 0)},
      {"longer than announced grows past 40", 1.5, Bar("150%", 60, 0)},
      {"far longer than announced stops growing", 1000.0, Bar("100000%", 400, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(ProgressBarText(c.fraction), c.expected) << c.name;
}

TEST(ProgressSplashValue, TruncatesAndHoldsToAPercentage) {
  struct Case {
    double fraction;
    int expected;
  };
  // Unlike the bar label, the value truncates (0.999 gives 99, not 100) and never exceeds 100.
  const Case cases[] = {{0.0, 0}, {0.499, 49}, {0.999, 99}, {1.0, 100}, {1.5, 100}, {1e30, 100}};
  for (const Case& c : cases) EXPECT_EQ(ProgressSplashValue(c.fraction), c.expected) << c.fraction;
}

TEST(DownloadProgress, DrawsNothingUntilTheSizeIsKnown) {
  testing::internal::CaptureStdout();
  // The arguments are clientp, total to download, amount downloaded and the two upload counts. A
  // total of 0 draws nothing, while 100 of 200 draws the 50% bar. Both calls return 0.
  EXPECT_EQ(DownloadProgress(nullptr, 0, 500, 0, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  testing::internal::CaptureStdout();
  EXPECT_EQ(DownloadProgress(nullptr, 200, 100, 0, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), Bar(" 50%", 20, 20));
}

TEST(DownloadWrite, PassesEveryChunkOnAndCountsIt) {
  PipeRef pipe = CreatePipe(1, 16);
  DownloadSink sink{pipe.get(), 0};
  char data[] = "0123456789";
  // The return value is size times count, 2 × 5 = 10. A zero count returns 0 and adds nothing to
  // delivered.
  EXPECT_EQ(DownloadWrite(data, 2, 5, &sink), 10u);
  EXPECT_EQ(DownloadWrite(data, 1, 0, &sink), 0u);
  EXPECT_EQ(sink.delivered, 10);
  uint8_t out[16];
  ASSERT_EQ(ReadPipe(*pipe, out, sizeof out), 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 10), "0123456789");

  // A consumer that has gone does not stop the transfer.
  ClosePipe(*pipe);
  EXPECT_EQ(DownloadWrite(data, 1, 10, &sink), 10u);
}

// The reader takes 3 bytes at a time from a pipe created with 8, so a 100-byte chunk must pass
// through in pieces. Closing the pipe afterwards ends the reader's loop.
TEST(DownloadWrite, SplitsAChunkLargerThanThePipe) {
  PipeRef pipe = CreatePipe(1, 8);
  DownloadSink sink{pipe.get(), 0};
  std::string received;
  std::thread reader([&] {
    uint8_t chunk[3];
    int32_t count;
    while ((count = ReadPipe(*pipe, chunk, sizeof chunk)) > 0) received.append(reinterpret_cast<char*>(chunk), count);
  });
  std::string data = Body(100);
  EXPECT_EQ(DownloadWrite(data.data(), 1, data.size(), &sink), 100u);
  ClosePipe(*pipe);
  reader.join();
  EXPECT_EQ(received, data);
}

class NginxDownload : public testing::Test {
 protected:
  void SetUp() override {
    // body_ is already set here, because member initializers run before SetUp.
    nettest::WriteFile(root_ / "body.bin", body_);
    nettest::WriteFile(root_ / "empty.txt", "");
    nginx_ = std::make_unique<nettest::Nginx>(root_.path());
    ASSERT_TRUE(nginx_->ready()) << "nginx did not start";
  }

  nettest::ScratchFolder root_;
  std::string body_ = Body(300000);
  std::unique_ptr<nettest::Nginx> nginx_;
};

TEST_F(NginxDownload, DeliversTheWholeBodyWithProgress) {
  Transfer t = Download(nginx_->url("body.bin"));
  EXPECT_EQ(t.result, 0);
  EXPECT_EQ(t.body, body_);
  EXPECT_NE(t.out.find("[HttpDownloader] Starting download of " + nginx_->url("body.bin") + "...\n"),
            std::string::npos);
  EXPECT_NE(t.out.find(Bar("100%", 40, 0)), std::string::npos);
  EXPECT_EQ(t.out.find(kRetryLine), std::string::npos);
  EXPECT_EQ(t.err.find(kErrorLine), std::string::npos);
  // Text from the first attempt's verbose trace, including the request line, appears on standard
  // error.
  EXPECT_NE(t.err.find("GET /body.bin"), std::string::npos) << "the first attempt traces verbosely";
}

// An HTTP error status is not a failure: the result is 0 and the error page itself reaches the
// pipe.
TEST_F(NginxDownload, AnErrorPageIsDeliveredLikeAnyBody) {
  Transfer t = Download(nginx_->url("missing.txt"));
  EXPECT_EQ(t.result, 0);
  EXPECT_NE(t.body.find("<html>"), std::string::npos);
  EXPECT_NE(t.body.find("404 Not Found"), std::string::npos);
}

TEST_F(NginxDownload, AnEmptyBodySucceedsWithNothingDelivered) {
  Transfer t = Download(nginx_->url("empty.txt"));
  EXPECT_EQ(t.result, 0);
  EXPECT_EQ(t.body, "");
}

TEST_F(NginxDownload, GoesThroughTheProxyOfTheEnvironment) {
  nettest::TinyProxy proxy;
  ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start";
  // ScopedEnv holds http_proxy only for this test. The proxy's log must show the absolute URL in
  // its GET line, which proves the request went through it.
  nettest::ScopedEnv env("http_proxy", proxy.url());
  Transfer t = Download(nginx_->url("body.bin"));
  EXPECT_EQ(t.result, 0);
  EXPECT_EQ(t.body, body_);
  EXPECT_NE(proxy.log().find("GET " + nginx_->url("body.bin")), std::string::npos) << proxy.log();
}

TEST_F(NginxDownload, RetriesDirectlyWhenTheProxyRefuses) {
  // The proxy points at a port with nothing listening. The first attempt fails once, and the retry
  // then fetches the file directly.
  nettest::ScopedEnv env("http_proxy", "http://127.0.0.1:" + std::to_string(nettest::FreeLoopbackPort()));
  Transfer t = Download(nginx_->url("body.bin"));
  EXPECT_EQ(t.result, 0);
  EXPECT_EQ(t.body, body_);
  EXPECT_NE(t.out.find(kRetryLine), std::string::npos);
  EXPECT_EQ(CountOf(t.err, kErrorLine), 1u);
}

TEST(HttpDownloaderFaults, UnreachableServerIsTriedTwice) {
  std::string url = "http://127.0.0.1:" + std::to_string(nettest::FreeLoopbackPort()) + "/x";
  Transfer t = Download(url);
  // A failed download returns 1. Two error lines show two attempts, and the handle is cleaned up
  // before the retry notice.
  EXPECT_EQ(t.result, 1);
  EXPECT_EQ(t.body, "");
  EXPECT_EQ(CountOf(t.err, kErrorLine), 2u);
  size_t retry = t.out.find(kRetryLine);
  ASSERT_NE(retry, std::string::npos);
  EXPECT_NE(t.out.find("[HttpDownloader] Cleaned up\n"), std::string::npos);
  EXPECT_LT(t.out.find("[HttpDownloader] Cleaned up\n"), retry);
}

TEST(HttpDownloaderFaults, NoContentLengthDeliversTheBodyWithoutABar) {
  // An HTTP/1.0 reply without Content-Length ends when the connection closes. The total stays
  // unknown, so no percentage is ever drawn.
  FaultServer server(FaultServer::Reply("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nno length given"));
  Transfer t = Download(server.url("x"));
  EXPECT_EQ(t.result, 0);
  EXPECT_EQ(t.body, "no length given");
  EXPECT_EQ(t.out.find("% ["), std::string::npos);
}

TEST(HttpDownloaderFaults, ABodyCutShortFailsWithoutRetry) {
  std::string half = Body(500);
  // The server sends 500 of the 1000 promised bytes and closes. Because part of the body arrived,
  // there is one connection and no retry.
  FaultServer server(FaultServer::Reply("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + half));
  Transfer t = Download(server.url("x"));
  EXPECT_EQ(t.result, 1);
  // The reader sees the delivered prefix once and then the end of the stream.
  EXPECT_EQ(t.body, half);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(t.out.find(kRetryLine), std::string::npos);
  EXPECT_NE(t.out.find("[HttpDownloader] Initial download failed after part of the body arrived. Not retrying.\n"),
            std::string::npos);
}

TEST(HttpDownloaderFaults, AStallAfterPartOfTheBodyFailsWithoutRetry) {
  // The stall limit is lowered to 2 seconds for this test and restored straight after the
  // download, so later tests use the default.
  SetStallSeconds(2);
  FaultServer server(FaultServer::ReplyThenStall("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc"));
  Transfer t = Download(server.url("x"));
  SetStallSeconds(kDefaultStallSeconds);
  EXPECT_EQ(t.result, 1);
  EXPECT_EQ(t.body, "abc");
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(CountOf(t.err, kErrorLine), 1u);
}

TEST(HttpDownloaderFaults, AStallBeforeAnyByteIsRetriedThenFails) {
  SetStallSeconds(2);
  // The server accepts but sends nothing. Nothing arrived, so a second connection is made and both
  // attempts log an error.
  FaultServer server(FaultServer::ReplyThenStall(""));
  Transfer t = Download(server.url("x"));
  SetStallSeconds(kDefaultStallSeconds);
  EXPECT_EQ(t.result, 1);
  EXPECT_EQ(t.body, "");
  EXPECT_EQ(server.connections(), 2);
  EXPECT_NE(t.out.find(kRetryLine), std::string::npos);
  EXPECT_EQ(CountOf(t.err, kErrorLine), 2u);
}

}  // namespace
