// Update server access: URL rules, version files and the runtime download.
#include "net/update_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "archive/signature.h"
#include "support/archive_keys.h"
#include "support/net_runtime.h"
#include "support/net_servers.h"
#include "support/pack_fixtures.h"

namespace {

using nettest::ScratchFolder;

TEST(IsPlaceholderUpdateUrl, MatchesTheFirstEighteenCharacters) {
  struct Case {
    const char* url;  // null: absent
    bool expected;
  };
  const Case cases[] = {
      {nullptr, false},
      {"", false},
      {"http://0.0.254.254", true},
      {"http://0.0.254.254/", true},
      {"http://0.0.254.2540/updates/", true},
      {"http://0.0.254.25/", false},
      {"https://0.0.254.254/", false},
      {"http://updates.example.com/", false},
  };
  for (const Case& c : cases) {
    std::string url = c.url ? c.url : "";
    // The string is always built, but only the cases with a URL pass its address; the others pass
    // null.
    EXPECT_EQ(IsPlaceholderUpdateUrl(c.url ? &url : nullptr), c.expected) << (c.url ? c.url : "(absent)");
  }
}

TEST(UpdateServerUrls, FollowTheServerLayout) {
  // The base URL is used as given and no slash is added, so a trailing slash in the base must
  // already be there.
  EXPECT_EQ(VersionFileName("jre17"), "Vantorel-jre17-version.txt");
  EXPECT_EQ(RuntimeArchiveUrl("http://h/u/", "jre17", "1.8.0_202"), "http://h/u/Vantorel-jre17-1.8.0_202-archive.p2.l2");

  std::string url = VersionFileUrl("http://h/u/", "jre17");
  const std::string head = "http://h/u/Vantorel-jre17-version.txt?time=";
  ASSERT_EQ(url.compare(0, head.size(), head), 0) << url;
  std::string time = url.substr(head.size());
  ASSERT_FALSE(time.empty());
  // The version file URL ends with "?time=" and at least one digit, with nothing else after it.
  EXPECT_EQ(time.find_first_not_of("0123456789"), std::string::npos) << time;
}

TEST(NewTimeParam, ChangesWithTheMillisecond) {
  std::string first = NewTimeParam();
  std::string second = first;
  // Calls up to ten million times until the value changes. The new value must then be numerically
  // larger, not just different.
  for (int i = 0; i < 10000000 && second == first; ++i) second = NewTimeParam();
  EXPECT_NE(second, first);
  EXPECT_LT(std::stoull(first), std::stoull(second));
}

TEST(ReadVersionFile, StopsAtTheFirstSeparator) {
  struct Case {
    const char* name;
    std::string content;
    std::string version;
    VersionFileText::Stop stop;
  };
  const std::string fifty(50, '7');
  // Line feed, carriage return and space end the version, but a tab does not. Fifty characters are
  // kept; a fifty-first gives kTooLong, with all 51 still in version.
  const Case cases[] = {
      {"line feed ends it", "1.8.0_202\n", "1.8.0_202", VersionFileText::kSeparator},
      {"end of file ends it", "1.8.0_202", "1.8.0_202", VersionFileText::kEndOfFile},
      {"carriage return ends it", "17\r\n", "17", VersionFileText::kSeparator},
      {"a space first gives an empty version", " 17", "", VersionFileText::kSeparator},
      {"a tab belongs to the version", "1.8\t0\n", "1.8\t0", VersionFileText::kSeparator},
      {"fifty characters are accepted", fifty, fifty, VersionFileText::kEndOfFile},
      {"a fifty-first is refused", fifty + "7", fifty + "7", VersionFileText::kTooLong},
      {"empty file", "", "", VersionFileText::kEndOfFile},
  };
  ScratchFolder folder;
  for (const Case& c : cases) {
    // The same file is rewritten for each case.
    nettest::WriteFile(folder / "v.txt", c.content);
    VersionFileText text = ReadVersionFile(folder / "v.txt");
    EXPECT_TRUE(text.opened) << c.name;
    EXPECT_EQ(text.version, c.version) << c.name;
    EXPECT_EQ(text.stop, c.stop) << c.name;
  }
}

TEST(ReadVersionFile, LogsWhyItStopped) {
  ScratchFolder folder;
  nettest::WriteFile(folder / "space.txt", "17 x");
  nettest::WriteFile(folder / "long.txt", std::string(60, '1'));
  testing::internal::CaptureStdout();
  ReadVersionFile(folder / "space.txt");
  ReadVersionFile(folder / "long.txt");
  VersionFileText missing = ReadVersionFile(folder / "none.txt");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\n[JREDownload] Spaces in version file, assuming EOF\n"), std::string::npos);
  EXPECT_NE(out.find("\n[JREDownload] Version invalid (too long)\n"), std::string::npos);
  // The bracketed number is the error number from the failed open, 2 being ENOENT on Linux. A
  // missing file also leaves version empty.
  EXPECT_NE(out.find("[JREDownload] ************************** Unable to open version file! [2]\n"), std::string::npos);
  EXPECT_FALSE(missing.opened);
  EXPECT_EQ(missing.version, "");
}

TEST(IsUsableVersion, RefusesWhatWouldLeaveTheMasterFolder) {
  EXPECT_TRUE(IsUsableVersion("1.8.0_202"));
  EXPECT_TRUE(IsUsableVersion(""));
  EXPECT_TRUE(IsUsableVersion("..x"));
  EXPECT_FALSE(IsUsableVersion("../../etc"));
  EXPECT_FALSE(IsUsableVersion("17/x"));
  // The explicit length keeps the embedded NUL, which must be refused like a slash or a leading
  // "../". A bare leading ".." and the empty string pass.
  EXPECT_FALSE(IsUsableVersion(std::string_view("17\0x", 4)));
}

TEST(IsRuntimeSourceTrusted, WithoutAKeyOnlyTlsWillDo) {
  struct Case {
    const char* url;
    bool haveKey;
    bool expected;
  };
  // With a key, both http and https pass. Without one, only https with something after "//"
  // passes, and the scheme is matched case-insensitively.
  const Case cases[] = {
      {"http://h/u/", true, true},      {"https://h/u/", true, true},  {"http://h/u/", false, false},
      {"https://h/u/", false, true},    {"HTTPS://h/u/", false, true}, {"ftp://h/u/", false, false},
      {"file:///srv/u/", false, false}, {"", false, false},            {"https://", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsRuntimeSourceTrusted(c.url, c.haveKey), c.expected) << c.url << c.haveKey;
}

TEST(TryFetchVersionFile, SkipsThePlaceholderServer) {
  ScratchFolder folder;
  testing::internal::CaptureStdout();
  TryFetchVersionFile(folder.path(), "http://0.0.254.254/", "jre17");
  std::string out = testing::internal::GetCapturedStdout();
  // The placeholder base URL is logged and skipped, so no version file is written.
  EXPECT_NE(out.find("[Extractor] Invalid Update URL. Skipping...\n"), std::string::npos);
  EXPECT_FALSE(nettest::PathExists(folder / "Vantorel-jre17-version.txt"));
}

TEST(TryFetchVersionFile, SavesTheServersFileBesideTheGu) {
  ScratchFolder server;
  ScratchFolder gu;
  nettest::WriteFile(server / "Vantorel-jre17-version.txt", "17\n");
  nettest::Nginx nginx(server.path());
  ASSERT_TRUE(nginx.ready());
  TryFetchVersionFile(gu.path(), nginx.url(""), "jre17");
  EXPECT_EQ(nettest::ReadFile(gu / "Vantorel-jre17-version.txt"), "17\n");
  // The saved file keeps the server's content, newline included, and the request carried the time
  // query.
  EXPECT_NE(nginx.accessLog().find("GET /Vantorel-jre17-version.txt?time="), std::string::npos) << nginx.accessLog();
}

// A master folder with a GU folder, and an update server folder that nginx serves.
class DownloadJreTest : public testing::Test {
 protected:
  void SetUp() override {
    // Forked children must not run SetUp again: a server they start would outlive them.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The GU folder is placed inside master_, which is why result.jreTemp and the final listing
    // are checked against master_.
    guFolder_ = master_ / "Vantorel-Vantorel-5-complete";
    packtest::MakeFolders(guFolder_);
    nginx_ = std::make_unique<nettest::Nginx>(server_.path());
    ASSERT_TRUE(nginx_->ready());
    request_.updateUrl = nginx_->url("");
    request_.jreName = "jre17";
    request_.guFolder = guFolder_;
    request_.masterFolder = master_.path();
    request_.installType = "perm_user";
    request_.showNoUi = true;
    request_.haveSignatureKey = true;
    // Archives signed with TestKey verify under this key. TearDown clears it so later tests start
    // without a key.
    std::vector<uint8_t> der = PublicKeyDer(packtest::TestKey());
    SetArchivePublicKey(ImportPublicKey(der.data(), der.size()));
  }
  void TearDown() override { SetArchivePublicKey(nullptr); }

  void PublishRuntime(const std::string& version, rsa_key* key) {
    nettest::WriteFile(server_ / "Vantorel-jre17-version.txt", version + "\n");
    // The fake runtime is always built as 17.0.15, whatever version is published. The archive name
    // carries the version, and key signs it.
    nettest::MakeFakeRuntime(runtime_ / "jre", "17.0.15", 0);
    nettest::WriteFile(server_ / ("Vantorel-jre17-" + version + "-archive.p2.l2"),
                       nettest::MakeRuntimeArchive(runtime_ / "jre", key));
  }

  ScratchFolder master_;
  ScratchFolder server_;
  ScratchFolder runtime_;
  std::string guFolder_;
  std::unique_ptr<nettest::Nginx> nginx_;
  DownloadJreRequest request_;
};

// Runs DownloadJre in a child whose log (standard output) goes to standard error,
// where the death test looks for the message.
#define EXPECT_DOWNLOAD_FAILS(request, pattern)                 \
  EXPECT_EXIT(                                                  \
      {                                                         \
        dup2(STDERR_FILENO, STDOUT_FILENO);                     \
        DownloadJre(request);                                   \
      },                                                        \
      testing::ExitedWithCode(1), pattern)

TEST_F(DownloadJreTest, InstallsASignedRuntimeIntoAFreshTemp) {
  PublishRuntime("17.0.15", packtest::TestKey());
  // The runtime is unpacked into a new temp folder inside the master folder. The server's version
  // file is copied into the GU folder, and both requests appear in the access log.
  DownloadJreResult result = DownloadJre(request_);
  EXPECT_EQ(result.version, "17.0.15");
  ASSERT_FALSE(result.jreTemp.empty());
  EXPECT_EQ(result.jreTemp.rfind(master_.path() + "/", 0), 0u) << result.jreTemp;
  EXPECT_EQ(nettest::ReadFile(result.jreTemp + "/lib/modules"), "modules image");
  EXPECT_EQ(nettest::ReadFile(guFolder_ + "/Vantorel-jre17-version.txt"), "17.0.15\n");
  EXPECT_NE(nettest::ReadFile(runtime_ / "jre/java-runs.log").find("-Xshare:dump"), std::string::npos);
  EXPECT_NE(nginx_->accessLog().find("GET /Vantorel-jre17-version.txt?time="), std::string::npos);
  EXPECT_NE(nginx_->accessLog().find("GET /Vantorel-jre17-17.0.15-archive.p2.l2 "), std::string::npos);
}

TEST_F(DownloadJreTest, FailuresEndTheRunWithTheirMessage) {
  struct Case {
    const char* name;
    std::string versionFile;  // empty: no version file on the server
    const char* pattern;
  };
  // Patterns are regular expressions, so parentheses are escaped. With 17.0.99 the archive URL
  // gets nginx's error page, which fails signature verification.
  const Case cases[] = {
      {"no server answer", "", "Failed to download JRE version file"},
      {"fifty-one characters", std::string(51, '1'), "Version invalid \\(too long\\)"},
      {"a path in the version", "../../x\n", "Version invalid \\(it may not hold"},
      {"no archive for the version", "17.0.99\n", "unable to verify signature of hash of archive"},
  };
  DownloadJreRequest request = request_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets updateUrl again: the first points at a port with nothing listening, and the
    // others go back to the fixture's server.
    if (c.versionFile.empty()) {
      request.updateUrl = "http://127.0.0.1:" + std::to_string(nettest::FreeLoopbackPort()) + "/";
    } else {
      request.updateUrl = request_.updateUrl;
      nettest::WriteFile(server_ / "Vantorel-jre17-version.txt", c.versionFile);
    }
    EXPECT_DOWNLOAD_FAILS(request, c.pattern);
  }
}

TEST_F(DownloadJreTest, WithoutAKeyAPlainHttpRuntimeIsRefused) {
  PublishRuntime("17.0.15", packtest::TestKey());
  DownloadJreRequest request = request_;
  request.haveSignatureKey = false;
  // Without a key an http base URL is refused, and the empty access log check shows the archive
  // was never requested.
  EXPECT_DOWNLOAD_FAILS(request, "Refusing to download a runtime from http://127.0.0.1:[0-9]+/: the wrapper has no key");
  EXPECT_EQ(nginx_->accessLog().find("archive.p2.l2"), std::string::npos) << "nothing was fetched";
}

TEST_F(DownloadJreTest, ARuntimeSignedWithAnotherKeyIsRejected) {
  PublishRuntime("17.0.15", packtest::OtherTestKey());
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        DownloadJre(request_);
      },
      testing::ExitedWithCode(1), "unable to verify signature");
  // The rejected runtime's temp went with it: only the GU folder is left.
  EXPECT_EQ(nettest::ListFolder(master_.path()), std::vector<std::string>{"Vantorel-Vantorel-5-complete"});
}

}  // namespace
