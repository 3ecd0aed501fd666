// Launch file bytes: field order, version cut-offs, refusals.
#include "pack/launch_file_writer.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace std::string_literals;

// Fills every field the writer knows, so each version's cut-off shows in the output.
LaunchSpec FullSpec(int version) {
  LaunchSpec layout;
  layout.version = version;
  layout.mainClass = "demo.Gu";
  layout.appBinary = "demo";
  layout.maxHeapMb = 512;
  layout.classpath = {"gu.jar", "lib/x.jar"};
  layout.extraArgs = {"--fast"};
  layout.compatibilityClass = "demo.Compat";
  layout.jvmOptions = {"-Dk=v"};
  return layout;
}

TEST(LaunchFileWriter, FieldsFollowEachOtherUpToTheVersion) {
  // Each field ends in a NUL, and "\0000" is a NUL followed by '0' because octal escapes stop
  // after three digits. Numbers appear as decimal text. The class path and the extra arguments
  // each appear as a count followed by their items: here "2" and two jars, then "1" and "--fast".
  std::string common = "demo.Gu\0\0demo\0\0000\000512\0000\0002\0gu.jar\0lib/x.jar\0001\0--fast\0"s;
  struct Case {
    int version;
    std::string expected;
  } cases[] = {
      {2, "2\0"s + common},
      {3, "3\0"s + common + "demo.Compat\0"s},
      {4, "4\0"s + common + "demo.Compat\0\0\0"s},
      {5, "5\0"s + common + "demo.Compat\0\0\0001\0-Dk=v\0"s},
      {6, "6\0"s + common + "demo.Compat\0\0\0001\0-Dk=v\0000\0"s},
  };
  // Versions 3 to 6 each extend the previous layout at its end: first the compatibility class,
  // then two empty fields, then the JVM option count and options, then a final "0".
  for (const Case& c : cases) {
    std::string out, error;
    ASSERT_TRUE(BuildLaunchFile(FullSpec(c.version), &out, &error)) << error;
    EXPECT_EQ(out, c.expected) << "version " << c.version;
  }
}

TEST(LaunchFileWriter, RefusesWhatTheLauncherCannotRead) {
  struct Case {
    const char* name;
    std::function<void(LaunchSpec&)> change;
    const char* message;
  } cases[] = {
      {"no class", [](LaunchSpec& s) { s.mainClass.clear(); }, "needs a main class"},
      {"long class", [](LaunchSpec& s) { s.mainClass.assign(1024, 'c'); }, "Class (cccc"},
      {"binary with slash", [](LaunchSpec& s) { s.appBinary = "../java"; }, "not a plain file name"},
      {"absolute class path", [](LaunchSpec& s) { s.classpath = {"/abs.jar"}; }, "relative to the GU folder"},
      {"huge heap", [](LaunchSpec& s) { s.maxHeapMb = 1LL << 40; }, "--xmx"},
      {"too many options", [](LaunchSpec& s) { s.jvmOptions.assign(481, "-X"); }, "more than the launcher passes on"},
  };
  // Each case starts from a valid version-6 spec and breaks one field, so the refusal can only
  // come from that change.
  for (const Case& c : cases) {
    LaunchSpec layout = FullSpec(6);
    c.change(layout);
    std::string out, error;
    EXPECT_FALSE(BuildLaunchFile(layout, &out, &error)) << c.name;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
  }
  // Checks the other side of the main-class limit, since 1024 bytes are refused above.
  LaunchSpec layout = FullSpec(6);
  layout.mainClass.assign(1023, 'c');
  std::string out, error;
  EXPECT_TRUE(BuildLaunchFile(layout, &out, &error)) << "1023 bytes still fit";
}

}  // namespace
