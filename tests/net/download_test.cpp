// Download compositions: a transfer saved into a file.
#include "net/download.h"

#include <gtest/gtest.h>

#include <string>

#include "support/net_servers.h"

namespace {

using nettest::FaultServer;
using nettest::ScratchFolder;

// Every seventh byte is replaced by i % 251, starting with a zero byte at offset 0. The saved file
// must therefore match a binary body byte for byte.
TEST(DownloadToFile, SavesTheBody) {
  ScratchFolder folder;
  std::string body(250000, 'x');
  for (size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>(i % 251);
  nettest::WriteFile(folder / "served.bin", body);
  nettest::Nginx nginx(folder.path());
  ASSERT_TRUE(nginx.ready());
  EXPECT_TRUE(DownloadToFile(nginx.url("served.bin"), folder / "saved.bin"));
  EXPECT_EQ(nettest::ReadFile(folder / "saved.bin"), body);
}

TEST(DownloadToFile, AFailedTransferLeavesWhatArrived) {
  ScratchFolder folder;
  // The header promises 100 bytes but only the 7 bytes of "partial" follow. The call fails yet
  // leaves those 7 bytes in the file.
  FaultServer server(FaultServer::Reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"));
  EXPECT_FALSE(DownloadToFile(server.url("x"), folder / "saved.txt"));
  EXPECT_EQ(nettest::ReadFile(folder / "saved.txt"), "partial");

  // Nothing listens on the free port. The target file still exists afterwards, and is empty, so it
  // is created before the connection is tried.
  std::string closedPort = "http://127.0.0.1:" + std::to_string(nettest::FreeLoopbackPort()) + "/x";
  EXPECT_FALSE(DownloadToFile(closedPort, folder / "nothing.txt"));
  EXPECT_TRUE(nettest::PathExists(folder / "nothing.txt"));
  EXPECT_EQ(nettest::ReadFile(folder / "nothing.txt"), "");
}

TEST(DownloadToFile, AnUnwritablePathFailsWithoutATransfer) {
  ScratchFolder folder;
  FaultServer server(FaultServer::Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  // The parent folder does not exist, and zero connections show that the failed open ends the call
  // before any request is made.
  EXPECT_FALSE(DownloadToFile(server.url("x"), folder / "no-such-folder/saved.txt"));
  EXPECT_EQ(server.connections(), 0);
}

}  // namespace

namespace {

// nginx answers the missing file with its error page. The call returns false and nothing is
// unpacked into the target.
TEST(DownloadAndUnarchive, AnErrorPageIsNoArchive) {
  ScratchFolder server;
  ScratchFolder target;
  nettest::Nginx nginx(server.path());
  ASSERT_TRUE(nginx.ready());
  // No signature key is set, so only the failed decoding can tell that nothing came.
  EXPECT_FALSE(DownloadAndUnarchive(nginx.url("missing-archive.p2.l2"), target.path()));
  EXPECT_EQ(nettest::ListFolder(target.path()), std::vector<std::string>{});
}

}  // namespace
