// An offline wrapper whose runtime is a real Java image and whose GU is a compiled class.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "support/pack_fixtures.h"
#include "support/startup_fixtures.h"
#include "support/startup_launcher.h"

namespace {

// The JDK location is fixed. The test skips when jlink is not found there.
const char kJdk[] = "/usr/lib/jvm/java-17-openjdk-amd64";

// The GU: writes the launch properties file it was given, and its arguments, beside
// the path named by its second argument.
const char kGuSource[] = R"(
import java.nio.file.*;
public class GuMain {
  public static void main(String[] args) throws Exception {
    Path out = Paths.get(args[1]);
    Path tmp = out.resolveSibling("gu-read.tmp");
    Files.write(tmp, Files.readAllBytes(Paths.get(args[0])));
    Files.write(out.resolveSibling("gu-args"), String.join("\n", args).getBytes("UTF-8"));
    Files.move(tmp, out, StandardCopyOption.ATOMIC_MOVE);
  }
}
)";

TEST(OfflineRealJavaTest, GuRunsOnTheInstalledRuntimeAndReadsItsProperties) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the launcher as a throwaway user";
  if (!startuptest::Exists(std::string(kJdk) + "/bin/jlink")) GTEST_SKIP() << "no JDK";
  if (!startuptest::Exists(startuptest::LauncherPath())) GTEST_SKIP() << "launcher not built";
  startuptest::LauncherUser user;
  ASSERT_TRUE(user.ready());
  startuptest::ScratchDir work;

  // jlink builds a runtime holding only java.base, which is all GuMain's java.nio calls need.
  packtest::RunResult linked =
      packtest::RunProgram({std::string(kJdk) + "/bin/jlink", "--add-modules", "java.base", "--strip-debug",
                            "--no-header-files", "--no-man-pages", "--output", work / "runtime"});
  ASSERT_EQ(linked.status, 0) << linked.output;
  startuptest::WriteFile(work / "GuMain.java", kGuSource);
  packtest::RunResult compiled =
      packtest::RunProgram({std::string(kJdk) + "/bin/javac", "-d", work / "classes", work / "GuMain.java"});
  ASSERT_EQ(compiled.status, 0) << compiled.output;

  std::string record = user.MakeOwnedFolder("record");
  startuptest::WrapperOptions options;
  options.recordFolder = record;
  options.runtimeFolder = work / "runtime";
  options.jreVersion = "17";
  options.launch = startuptest::TestLaunchSpec();
  options.launch.mainClass = "GuMain";
  options.launch.classpath = {"classes"};
  // The extra argument follows the properties file, so GuMain sees it as args[1] and writes
  // gu-read and gu-args beside it.
  options.launch.extraArgs = {record + "/gu-read"};
  options.launch.jvmOptions = {"-Dfrom.launch.file=yes"};
  // The compiled class is packed under classes/, matching the classpath entry set above.
  options.guFiles = {{"classes/GuMain.class", startuptest::ReadFile(work / "classes/GuMain.class")}};
  std::string wrapper = startuptest::BuildWrapper(work.path(), "real", options);
  ASSERT_FALSE(wrapper.empty());

  startuptest::LauncherRun run = startuptest::RunWrapper(user, wrapper, {"hello world"});
  ASSERT_EQ(run.status, 0) << run.output;
  // GuMain writes gu-args first and then moves gu-read into place atomically. Once gu-read exists,
  // both files are complete.
  ASSERT_TRUE(startuptest::WaitFor([&] { return startuptest::Exists(record + "/gu-read"); }, std::chrono::seconds(60)))
      << run.output;
  std::string master = user.home() + "/.Vantorel/Vantorel-Demo";
  std::string guFolder = master + "/Vantorel-Vantorel-3-complete";
  std::string props = startuptest::ReadFile(record + "/gu-read");
  // The first 16 bytes are the 15 characters of vtdyna_jre_name and a NUL. This shows that keys
  // and values are NUL-separated and that the dynamic entry comes first.
  EXPECT_EQ(props.substr(0, 16), std::string("vtdyna_jre_name\0", 16));
  EXPECT_NE(props.find(startuptest::PropertyBytes({{"vtstat_app_dir", guFolder},
                                                   {"vtstat_jre_name", "J"},
                                                   {"vtstat_launched_from_dynprops", wrapper}})),
            std::string::npos);
  // The file's last byte must equal the wrapper path's last character, the value of the final
  // entry, so no NUL follows it.
  EXPECT_EQ(props.back(), wrapper.back()) << "no trailing NUL";
  std::string args = startuptest::ReadFile(record + "/gu-args");
  // The extra argument is followed directly by the pass-through word, even though that word
  // contains a space.
  EXPECT_NE(args.find("\n" + record + "/gu-read\nhello world"), std::string::npos) << args;
  EXPECT_TRUE(startuptest::Exists(master + "/Vantorel-J-17-complete/lib/server/classes.jsa"))
      << "the class-data archive was regenerated";
}

}  // namespace
