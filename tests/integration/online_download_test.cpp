// Online wrappers against a real update server: runtime download, install and launch.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/net_launcher.h"
#include "support/net_runtime.h"
#include "support/net_servers.h"

namespace {

using nettest::ScratchFolder;

constexpr char kAppName[] = "OnlineApp";
constexpr char kJreName[] = "jre17";

// Concatenates text the given number of times, so Repeat("1", 3) is "111". The tests use it for
// the 50- and 51-character versions.
std::string Repeat(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Keys, a GU folder and a runtime folder, made once for the suite; the update server
// folder, nginx and the throwaway user are made fresh for each test.
class OnlineDownload : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new ScratchFolder("vt-net-online-");
    const ScratchFolder& s = *shared_;
    // Two key pairs are made. key signs the wrapper and normal publishes, and other signs the
    // runtime that must be refused.
    Pack({"keygen", "--out", s / "key", "--bits", "2048"});
    Pack({"keygen", "--out", s / "other", "--bits", "2048"});
    mkdir((s / "gu").c_str(), 0755);
    nettest::WriteFile(s / "gu/gu.jar", "not really a jar");
    // Runs of the runtime's java are recorded here, by whichever user runs them.
    nettest::MakeFakeRuntime(s / "jre", "17.0.15", 0);
    chmod((s / "jre/java-runs.log").c_str(), 0666);
    nettest::WriteFile(s / "jre/java-runs.log", "", 0666);
    // A runtime "installed on the system" that passes the compatibility test.
    nettest::MakeFakeRuntime(s / "system jre", "1.8.0_292", 72);
    nettest::WriteFile(s / "system jre/java-runs.log", "", 0666);
    mkdir((s / "path").c_str(), 0755);
    // The symlink target is relative to the path folder. Putting that folder first on PATH makes
    // the system runtime's java the one found.
    symlink("../system jre/bin/java", (s / "path/java").c_str());
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  // Runs the pack tool as root with a minimal PATH and / as its working folder, and returns its
  // standard output. Failures are EXPECTs, so the test carries on.
  static std::string Pack(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {nettest::PackToolPath()};
    argv.insert(argv.end(), words.begin(), words.end());
    nettest::ProgramRun run = nettest::RunAs(argv, {"PATH=/usr/bin:/bin"}, "/", nullptr);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    return run.out;
  }

  // The shared folder outlives each test, so both java-runs logs are emptied here. Each test then
  // sees only its own runs.
  void SetUp() override {
    ASSERT_TRUE(user_.ready()) << "tests must run as root to make a throwaway user";
    chmod(work_.path().c_str(), 0755);
    mkdir((work_ / "server").c_str(), 0755);
    nginx_ = std::make_unique<nettest::Nginx>(work_ / "server");
    ASSERT_TRUE(nginx_->ready());
    nettest::WriteFile(Shared("jre/java-runs.log"), "", 0666);
    nettest::WriteFile(Shared("system jre/java-runs.log"), "", 0666);
  }

  static std::string Shared(const std::string& name) { return *shared_ / name; }

  // keyName picks the key file. The default gives key.key, and "other" signs with the second key
  // pair.
  void Publish(const std::string& version, const std::string& keyName = "key") {
    Pack({"publish-jre", "--key", Shared(keyName + ".key"), "--jre", Shared("jre"), "--name", kJreName,
          "--version", version, "--out", work_ / "server", "--level", "0"});
  }

  // skipSystemJre defaults to true. Only the system-runtime test passes false, and that is the
  // case where a runtime on PATH may be used.
  void Wrap(bool skipSystemJre = true) {
    std::vector<std::string> words = {
        "wrap", "--out", work_ / "wrapper", "--app-name", kAppName, "--gu", Shared("gu"), "--gu-version", "5",
        "--key", Shared("key.key"), "--update-url", nginx_->url(""), "--required-java", "8", "--param",
        std::string("jre_name=") + kJreName, "--main-class", "gu.Main", "--classpath", "gu.jar",
        "--compat-class", "gu.Compat", "--level", "0"};
    if (skipSystemJre) words.push_back("--skip-system-jre");
    Pack(words);
    chmod((work_ / "wrapper").c_str(), 0755);
  }

  // The default PATH does not contain the path folder, so no compatible system java is found
  // unless a caller adds it.
  nettest::ProgramRun RunWrapper(const std::string& path = "/usr/bin:/bin") {
    return nettest::RunAs({work_ / "wrapper"}, {"PATH=" + path, "HOME=" + user_.home()}, work_.path(), &user_);
  }

  std::string Master() const { return user_.home() + "/.Vantorel/Vantorel-" + kAppName; }
  // Keeps the master folder entries that begin with Vantorel-jre17-, for example
  // Vantorel-jre17-17.0.15-complete.
  std::vector<std::string> RuntimeFolders() const {
    std::vector<std::string> found;
    for (const std::string& name : nettest::ListFolder(Master())) {
      if (name.rfind(std::string("Vantorel-") + kJreName + "-", 0) == 0) found.push_back(name);
    }
    return found;
  }

  static ScratchFolder* shared_;
  nettest::ThrowawayUser user_;
  ScratchFolder work_{"vt-net-work-"};
  std::unique_ptr<nettest::Nginx> nginx_;
};

ScratchFolder* OnlineDownload::shared_ = nullptr;

// The launcher does not wait for the GU it starts, so the fake runtime's record of that
// launch may come a little after the launcher has ended.
std::string WaitForRecord(const std::string& path, const std::string& text) {
  std::string content;
  // Polls every 50 ms for up to 30 seconds. It returns the last content read even when the text
  // never appears, so failing checks show what was recorded.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    content = nettest::ReadFile(path);
    if (content.find(text) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return content;
}

TEST_F(OnlineDownload, DownloadsInstallsAndLaunchesTheRuntime) {
  Publish("17.0.15");
  Wrap();
  nettest::ProgramRun run = RunWrapper();
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  std::string access = nginx_->accessLog();
  // The version file must be requested with a time query. The archive must then be fetched under
  // the published version.
  EXPECT_NE(access.find("GET /Vantorel-jre17-version.txt?time="), std::string::npos) << access;
  EXPECT_NE(access.find("GET /Vantorel-jre17-17.0.15-archive.p2.l2 "), std::string::npos) << access;
  EXPECT_EQ(RuntimeFolders(), std::vector<std::string>{"Vantorel-jre17-17.0.15-complete"});
  EXPECT_EQ(nettest::ReadFile(Master() + "/Vantorel-jre17-17.0.15-complete/lib/modules"), "modules image");
  // At 100 percent the text bar is 40 '=' characters, followed by a carriage return.
  EXPECT_NE(run.out.find("100% [" + std::string(40, '=') + "]\r"), std::string::npos) << "the text bar is drawn";
  EXPECT_NE(run.out.find("[JREDownload] JRE Version is 17.0.15\n"), std::string::npos);

  std::string runs = WaitForRecord(Shared("jre/java-runs.log"), "gu.Main");
  EXPECT_NE(runs.find("-Xshare:dump"), std::string::npos) << runs;
  EXPECT_NE(runs.find("gu.Main"), std::string::npos) << "the GU was launched on the downloaded runtime\n" << runs;
}

TEST_F(OnlineDownload, CopiesACompatibleSystemRuntimeInsteadOfDownloading) {
  Publish("17.0.15");
  Wrap(false);
  nettest::ProgramRun run = RunWrapper(Shared("path") + ":/usr/bin:/bin");
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  // The copied system runtime is installed under this version string instead of the published
  // 17.0.15.
  EXPECT_EQ(RuntimeFolders(), std::vector<std::string>{"Vantorel-jre17-00000000000-complete"});
  struct stat info;
  // lstat does not follow links. So although the PATH entry was a symlink, the copied java must be
  // a regular file.
  ASSERT_EQ(lstat((Master() + "/Vantorel-jre17-00000000000-complete/bin/java").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode)) << "the copy holds real files";
  std::string access = nginx_->accessLog();
  EXPECT_NE(access.find("GET /Vantorel-jre17-version.txt?time="), std::string::npos) << access;
  EXPECT_EQ(access.find("archive.p2.l2"), std::string::npos) << "no runtime was downloaded";
  std::string runs = WaitForRecord(Shared("system jre/java-runs.log"), "gu.Main");
  // The compatibility class must have run on the system runtime before that runtime was chosen.
  EXPECT_NE(runs.find("gu.Compat"), std::string::npos) << runs;
  EXPECT_NE(runs.find("gu.Main"), std::string::npos) << "the GU was launched on the copy\n" << runs;
}

// A version of exactly 50 characters must be accepted and used in the folder name.
TEST_F(OnlineDownload, AcceptsAVersionOfFiftyCharacters) {
  std::string version = Repeat("1", 50);
  Publish(version);
  Wrap();
  nettest::ProgramRun run = RunWrapper();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(RuntimeFolders(), std::vector<std::string>{"Vantorel-jre17-" + version + "-complete"});
}

TEST_F(OnlineDownload, RefusesWhatItCannotTrust) {
  struct Case {
    const char* name;
    const char* message;  // a line the run must print
  };
  const Case cases[] = {
      {"a version of fifty-one characters", "[JREDownload] Version invalid (too long)\n"},
      {"a runtime signed with another key", ""},
      {"no version file: the 404 page's first word", "[JREDownload] JRE Version is <html>\n"},
  };
  // The wrapper is built once, and the server folder is emptied at the start of each case. In the
  // third case nothing is published, so the server answers with its 404 page.
  Wrap();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = c.name;
    for (const std::string& file : nettest::ListFolder(work_ / "server")) unlink((work_ / "server/" + file).c_str());
    if (name.find("fifty-one") != std::string::npos) {
      Publish("17.0.15");
      // The archive is published normally, and then the version file is overwritten with 51
      // characters.
      nettest::WriteFile(work_ / "server/Vantorel-jre17-version.txt", Repeat("1", 51) + "\n");
    } else if (name.find("another key") != std::string::npos) {
      Publish("17.0.15", "other");
    }
    nettest::ProgramRun run = RunWrapper();
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    // find("") always returns 0, so the case with an empty message checks only the status, the
    // folders and the GU log.
    EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
    EXPECT_EQ(RuntimeFolders(), std::vector<std::string>{}) << "nothing was renamed into place";
    // No case may reach a GU launch on the shared runtime.
    EXPECT_EQ(nettest::ReadFile(Shared("jre/java-runs.log")).find("gu.Main"), std::string::npos);
  }
}

}  // namespace
