// Launching a Java program from an installed folder: launch file, properties, command line.
#include "launch/launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "launch/launch_file.h"
#include "launch/spawner.h"
#include "startup/install_locations.h"
#include "util/exit.h"
#include "util/fs.h"
#include "util/log.h"

namespace {

// Limits of the launch: room for the launch-time properties, list sizes, paths.
constexpr size_t kLaunchPropertiesRoom = 200000;
// Caps each list passed through AppendBounded, which are the JVM options and the program
// arguments; entries past the 1000th are logged and dropped.
constexpr size_t kMaxListEntries = 1000;
// Each class path entry, after its folder prefix is added, is cut to 999 characters.
constexpr size_t kMaxClassPathEntry = 999;
// Limit on the joined class path, counting the ":" separators, so the "-cp" value stays at most
// 49999 characters.
constexpr size_t kMaxClassPath = 50000 - 1;
// BuildLaunchCommand drops entries past this count, but Spawn hands them to appendSpawnerArg,
// which keeps at most kSpawnerMaxArgs (499) of them.
constexpr size_t kMaxCommandEntries = 1000;
// Extra attempts after a failed first try, used both when opening the LSO file and when writing
// the launch properties file.
constexpr int kRetries = 5;
constexpr auto kRetryPause = std::chrono::milliseconds(200);
// LSO entries longer than this are shown cut, with "...", in the log only; the stored property
// keeps the full text.
constexpr size_t kLogValueCut = 99;

const char kAsterisks27[] = "***************************\n";

using FilePtr = std::unique_ptr<FILE, int (*)(FILE*)>;

// The "e" mode letter asks for close-on-exec, which StartChild relies on so the spawned JVM does
// not inherit this file; a failed open gives an empty pointer, on which fclose is never called.
FilePtr OpenForReading(const std::string& path) { return FilePtr(std::fopen(path.c_str(), "rbe"), std::fclose); }

// Fields 1 to 8 of the launch file.
struct LaunchHeader {
  int64_t version = 0;       // "LaunchFile VER"
  std::string mainClass;     // "Class"
  std::string appName;       // "App Name": file name of the app binary
  int64_t jvmMem = 0;        // "jvmMem (old)": -Xmx in megabytes
  int64_t jvmStack = 0;      // "jvmStack (old)": -Xms in megabytes
};

// The launch file has no index, so fields must be read in file order; the fields that are not
// needed are still read and discarded to move past them.
LaunchHeader ReadLaunchHeader(FILE* file) {
  LaunchHeader header;
  header.version = ReadFileNumber(file, "LaunchFile VER");
  header.mainClass = ReadFileString(file, "Class", kLaunchStringSize);
  ReadFileString(file, "Class OnUpdate", kLaunchStringSize);
  header.appName = ReadFileString(file, "App Name", kLaunchStringSize);
  ReadFileString(file, "OS ICNS", kLaunchStringSize);
  ReadFileFlag(file, "URL Required");
  header.jvmMem = ReadFileNumber(file, "jvmMem (old)");
  header.jvmStack = ReadFileNumber(file, "jvmStack (old)");
  return header;
}

// Past kMaxListEntries the value is only logged; the caller is not told.
void AppendBounded(std::vector<std::string>& list, const std::string& value, const char* what) {
  if (list.size() >= kMaxListEntries) {
    LogLine("[Extractor] Too many %s, dropped %s\n", what, value.c_str());
    return;
  }
  list.push_back(value);
}

// A full block is not fatal: the property is dropped with a log line and the launch goes on
// without it.
void AddLaunchProperty(PropertyBlock& block, bool isStatic, const std::string& name, const std::string& value) {
  bool added = isStatic ? AddStaticProperty(block, name, value) : AddDynamicProperty(block, name, value);
  if (!added) LogLine("[Extractor] No room left for launch property %s, dropped\n", name.c_str());
}

// The app binary must stay a file of the runtime's own "bin" folder.
bool IsPlainFileName(const std::string& name) {
  // Rejecting "/" and the two dot names keeps JoinPath(jreFolder, "bin", name) inside that "bin"
  // folder, so "../x" or "sub/x" cannot point elsewhere.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Turns the runtime's java into a copy named after the app, e.g. appName "MyApp" gives
// <jre>/bin/MyApp. A copy that already exists is reused as it is, with no new copy and no chmod; a
// bad name falls back to plain java.
std::string PrepareAppBinary(const std::string& jreFolder, const std::string& appName) {
  std::string java = JoinPath(jreFolder, "bin", "java");
  if (!IsPlainFileName(appName)) {
    LogLine("[Extractor] App binary name '%s' is not a plain file name, using java\n", appName.c_str());
    return java;
  }
  std::string binary = JoinPath(jreFolder, "bin", appName);
  if (!FileExists(binary)) {
    CopyFile(java, binary);
    if (chmod(binary.c_str(), 0755) != 0) LogHighlighted("Error setting app binary executable!\n");
  }
  return binary;
}

// Reads the declared number of entries, stopping early at end of file, and prefixes each with the
// launched folder. With folder "/m/app" and entry "lib/a.jar", the result is "/m/app/lib/a.jar"
// (16 characters). An entry that would overflow kMaxClassPath is skipped, but a shorter one after
// it may still fit.
std::vector<std::string> ReadClassPath(FILE* file, const std::string& launchedFolder) {
  std::vector<std::string> entries;
  int64_t count = ReadFileNumber(file, "Classpath Count");
  size_t joinedLength = 0;
  for (int64_t i = 0; i < count && !std::feof(file); ++i) {
    std::string path = launchedFolder + "/" + ReadFileString(file, "Classpath Entry", kLaunchStringSize);
    if (path.size() > kMaxClassPathEntry) path.resize(kMaxClassPathEntry);
    // Every entry but the first also costs one ":" in the joined text built by BuildLaunchCommand.
    size_t added = path.size() + (entries.empty() ? 0 : 1);
    if (joinedLength + added > kMaxClassPath) {
      LogLine("[Extractor] Class path too long, dropped %s\n", path.c_str());
      continue;
    }
    joinedLength += added;
    entries.push_back(path);
  }
  return entries;
}

// Opens the LSO file; a file that exists but does not open yet is retried.
FilePtr OpenLsoFile(const std::string& lsoPath) {
  LogLine("[Extractor] Reading %s\n", lsoPath.c_str());
  FilePtr file = OpenForReading(lsoPath);
  // A missing file returns at once with no retries; only a file that exists but fails to open is
  // tried again.
  if (file || !FileExists(lsoPath)) return file;
  for (int attempt = 0; attempt < kRetries && !file; ++attempt) {
    LogLine("[Extractor] LSO file does exist. Retrying (%d)...", attempt);
    file = OpenForReading(lsoPath);
    // The pause follows every failed retry, the last one too, so a file that never opens costs
    // about five pauses of 200 ms.
    if (!file) std::this_thread::sleep_for(kRetryPause);
  }
  return file;
}

// Reads the LSO options into the JVM options and the properties; the number of
// options it contributed (0 without a file).
int64_t ReadLsoOptions(const std::string& lsoPath, PropertyBlock& properties, std::vector<std::string>& jvmOptions) {
  FilePtr file = OpenLsoFile(lsoPath);
  if (!file) {
    LogHighlighted("JRE LSO file does not exist\n");
    return 0;
  }
  LogLine("[Extractor] JRE LSO file exists\n");
  int64_t count = ReadFileNumber(file.get(), "LSO Count");
  LogLine("[Extractor] Found %ld JVM Options\n", static_cast<long>(count));
  AddLaunchProperty(properties, true, "jvm_options_count", std::to_string(static_cast<long>(count)));
  for (int64_t index = 0; index < count && !std::feof(file.get()); ++index) {
    std::string entry = ReadFileString(file.get(), "LSO Entry", kLaunchStringSize);
    AppendBounded(jvmOptions, entry, "JVM options");
    std::string name = "jvm_options_" + std::to_string(static_cast<int>(index));
    if (entry.size() > kLogValueCut) {
      LogLine("[Extractor] Launch Prop: %s = %s...\n", name.c_str(), entry.substr(0, kLogValueCut).c_str());
    } else {
      LogLine("[Extractor] Launch Prop: %s = %s\n", name.c_str(), entry.c_str());
    }
    AddLaunchProperty(properties, true, name, entry);
  }
  return count < 0 ? 0 : count;
}

// Creates a new file (never an existing one, never through a link) and writes the
// bytes; a partly written file is removed.
bool WriteNewFile(const std::string& path, const uint8_t* bytes, size_t count) {
  // O_EXCL refuses a name that already exists and O_NOFOLLOW refuses a symbolic link as the last
  // part of the path, so each call writes a file it has just created itself, readable by the owner
  // only.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t written = 0;
  while (written < count) {
    ssize_t n = write(fd, bytes + written, count - written);
    // An interrupted write is tried again; a zero or other failed write ends the loop with a short
    // count.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // close runs in exactly one place: here when every byte was written, otherwise on the next line,
  // because && skips it here.
  bool ok = written == count && close(fd) == 0;
  if (written != count) close(fd);
  if (!ok) unlink(path.c_str());
  return ok;
}

// Writes the launch properties file and returns its path; ends the process with
// status 99 when no attempt succeeds.
std::string WriteLaunchProperties(const std::string& launchedFolder, const PropertyBlock& properties) {
  LogLine("[Extractor] Writing launch properties file\n");
  // Only the used part of the block is written, not its spare room.
  size_t length = PropertyBlockLength(properties);
  std::string path = MakeLaunchPropertiesPath(launchedFolder);
  LogLine("[Extractor] Writing launch properties to %s (length: %d)\n", path.c_str(), static_cast<int>(length));
  bool written = WriteNewFile(path, properties.bytes.data(), length);
  for (int retry = 0; retry < kRetries && !written; ++retry) {
    path = MakeLaunchPropertiesPath(launchedFolder);
    LogLine("[Retry] Writing launch properties to %s\n", path.c_str());
    written = WriteNewFile(path, properties.bytes.data(), length);
    if (!written) std::this_thread::sleep_for(kRetryPause);
  }
  if (!written) {
    LogHighlighted("Unable to write Launch Properties file! Cannot run!\n");
    ExitProcess(99);
  }
  LogLine("[Extractor] Writing to file\n");
  LogLine("[Extractor] Finished writing launch properties file\n");
  return path;
}

// Fields 13 to 18, as far as the version has them. Adds the app JVM options when the
// LSO file contributed none.
std::string ReadVersionFields(FILE* file, int64_t version, int64_t jvmArgCount, int64_t emptyArgs,
                              std::vector<std::string>& jvmOptions) {
  std::string compatibilityClass;
  // Fields newer than the file's version are absent, so reading them would take bytes that belong
  // to nothing.
  if (version >= 3) {
    compatibilityClass = ReadFileString(file, "Main Class JRECompatibility", kLaunchStringSize);
    LogLine("[Extractor] Read JRE compatibility class %s\n", compatibilityClass.c_str());
  }
  if (version >= 4) {
    ReadFileString(file, "Main Class PostInstall", kLaunchStringSize);
    ReadFileString(file, "Main Class PreUninstall", kLaunchStringSize);
  }
  if (version >= 5) {
    int64_t count = ReadFileNumber(file, "App JVM Option Count");
    int addToJvm = jvmArgCount == emptyArgs ? 1 : 0;
    LogLine("[Extractor] jvmArgCount:%d emptyArgs:%d so addToJVM:%d\n", static_cast<int>(jvmArgCount),
            static_cast<int>(emptyArgs), addToJvm);
    LogLine("[Extractor] Additional JRE option count is %d\n", static_cast<int>(count));
    for (int64_t i = 0; i < count && !std::feof(file); ++i) {
      std::string option = ReadFileString(file, "App JVM Option Entry", kLaunchStringSize);
      if (addToJvm == 1) {
        AppendBounded(jvmOptions, option, "JVM options");
        LogLine("[Extractor] Added option %s\n", option.c_str());
      } else {
        LogLine("[Extractor] Skipping option %s\n", option.c_str());
      }
    }
  }
  if (version >= 6) ReadFileFlag(file, "Must Fork");
  return compatibilityClass;
}

void LogCommand(const std::string& executable, const std::string& mainClass, const std::vector<std::string>& jvmOptions,
                const std::vector<std::string>& classPath, const std::vector<std::string>& programArgs, int launchClass) {
  LogLine("[Extractor] [Launch] Executable: %s\n", executable.c_str());
  LogLine("[Extractor] [Launch] Class: %s\n", mainClass.c_str());
  for (size_t i = 0; i < jvmOptions.size(); ++i) {
    LogLine("[Extractor] [Launch] JVM Argument %d: %s\n", static_cast<int>(i), jvmOptions[i].c_str());
  }
  for (size_t i = 0; i < classPath.size(); ++i) {
    LogLine("[Extractor] [Launch] ClassPath %d: %s\n", static_cast<int>(i), classPath[i].c_str());
  }
  for (size_t i = 0; i < programArgs.size(); ++i) {
    LogLine("[Extractor] [Launch] App Argument %d: %s\n", static_cast<int>(i), programArgs[i].c_str());
  }
  LogLine("[Extractor] This is a newer extractor... launchclass is %d\n", launchClass);
}

// Runs the finished command; the log file is closed first. A normal launch does not wait and
// returns 0 or -1; the compatibility test waits and returns the child's exit status.
int Spawn(const std::vector<std::string>& command, int launchClass) {
  CloseLogFile();
  std::unique_ptr<Spawner> spawner = createSpawner();
  setSpawnerExe(*spawner, command[0]);
  for (size_t i = 1; i < command.size(); ++i) appendSpawnerArg(*spawner, command[i]);
  if (launchClass == kLaunchNormal) return runSpawner(*spawner);
  int result = runSpawnerAndWait(*spawner);
  freeSpawner(std::move(spawner));
  return result;
}

}  // namespace

// Name from the current epoch milliseconds and the folder's entry count, e.g. 5000 ms and 12
// entries give "VTLaunchProperties-5000-12"; 64 bytes hold two 20-digit numbers and the dash.
std::string MakeLaunchPropertiesPath(const std::string& launchedFolder) {
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, "%lu-%ld", static_cast<unsigned long>(EpochMillis()),
                static_cast<long>(CountFolderEntries(launchedFolder)));
  return JoinPath(launchedFolder, "unrestricted", std::string("VTLaunchProperties-") + suffix);
}

// Order: executable, JVM options, "-cp" and the joined class path, main class, program arguments.
// Drops happen in that order, so the main class and the arguments are the first to go when the
// list is full.
std::vector<std::string> BuildLaunchCommand(const std::string& executable, const std::string& mainClass,
                                            const std::vector<std::string>& jvmOptions,
                                            const std::vector<std::string>& classPath,
                                            const std::vector<std::string>& programArgs) {
  std::vector<std::string> command;
  auto add = [&command](const std::string& entry) {
    if (command.size() >= kMaxCommandEntries) {
      LogLine("[Extractor] Command line full, dropped %s\n", entry.c_str());
      return;
    }
    LogLine("[Extractor][Spawn][%d] %s\n", static_cast<int>(command.size()), entry.c_str());
    command.push_back(entry);
  };
  add(executable);
  for (const std::string& option : jvmOptions) add(option);
  std::string joined;
  for (size_t i = 0; i < classPath.size(); ++i) {
    if (i > 0) joined += ":";
    joined += classPath[i];
  }
  // With no class path entries, "-cp" is left out entirely rather than given an empty value.
  if (!joined.empty()) {
    add("-cp");
    add(joined);
  }
  add(mainClass);
  for (const std::string& arg : programArgs) add(arg);
  return command;
}

// The launch file is read in one pass, so the order of steps below follows its layout. The steps
// are: header, class path, properties file, extra arguments, then the versioned fields. A missing
// launch file or private JRE ends the process with status 1.
int LaunchFromFolder(const LaunchContext& context, int launchClass) {
  LogStepStart("Launching");
  LogLine("[Extractor] Launching '%s' from master folder '%s' of class %d using JRE '%s'\n", context.folderName.c_str(),
          context.masterFolder.c_str(), launchClass, context.jreName.c_str());
  std::string launchedFolder = JoinPath(context.masterFolder, context.folderName);
  std::string launchFilePath = JoinPath(launchedFolder, "VantorelLaunch");
  FilePtr launchFile = OpenForReading(launchFilePath);
  if (!launchFile) {
    LogHighlighted("Unable to open launch file %s\n", launchFilePath.c_str());
    ExitProcess(1);
  }
  LaunchHeader header = ReadLaunchHeader(launchFile.get());

  std::string executable;
  std::string lsoPath;
  std::string jreFolderName;
  // A normal launch uses a private JRE from the master folder and its LSO file; the compatibility
  // test runs context.jreName directly and has no LSO file.
  if (launchClass == kLaunchNormal) {
    std::optional<std::string> jre = PickFolder(context.masterFolder, context.jreName);
    if (!jre) {
      LogHighlighted("No private JRE available!\n");
      ExitProcess(1);
    }
    jreFolderName = *jre;
    LogLine("[Extractor] Using private JRE %s\n", jreFolderName.c_str());
    executable = PrepareAppBinary(JoinPath(context.masterFolder, jreFolderName), header.appName);
    lsoPath = JoinPath(context.masterFolder, "VTApps", "JRE-LastSuccessfulOptions-" + jreFolderName);
    LogLine("[Extractor] JRE LSO file is %s\n", lsoPath.c_str());
  } else {
    executable = context.jreName;
    LogLine("[Extractor] Checking for existing system JRE %s\n", executable.c_str());
  }

  std::vector<std::string> jvmOptions;
  // The megabyte values are narrowed to 32 bits and used only when positive, e.g. 512 gives
  // "-Xmx512m"; zero or negative adds nothing.
  if (static_cast<int32_t>(header.jvmMem) > 0) {
    jvmOptions.push_back("-Xmx" + std::to_string(static_cast<int32_t>(header.jvmMem)) + "m");
  }
  if (static_cast<int32_t>(header.jvmStack) > 0) {
    jvmOptions.push_back("-Xms" + std::to_string(static_cast<int32_t>(header.jvmStack)) + "m");
  }
  // Counts the options from the header alone (0 to 2); ReadVersionFields compares jvmArgCount
  // against it to tell whether the LSO file added any.
  const int64_t emptyArgs = static_cast<int64_t>(jvmOptions.size());

  LogLine("[Extractor] Building classpath\n");
  std::vector<std::string> classPath = ReadClassPath(launchFile.get(), launchedFolder);

  LogLine("[Extractor] Creating launch properties\n");
  static const PropertyBlock kNoProperties;
  // With no incoming properties, an empty static block stands in, so the copy below has nothing to
  // take.
  const PropertyBlock& source = context.properties != nullptr ? *context.properties : kNoProperties;
  size_t sourceLength = PropertyBlockLength(source);
  // The new block holds the incoming bytes plus kLaunchPropertiesRoom for the launch-time
  // properties; only the used length is copied.
  PropertyBlock properties(sourceLength + kLaunchPropertiesRoom);
  std::copy(source.bytes.begin(), source.bytes.begin() + static_cast<std::ptrdiff_t>(sourceLength),
            properties.bytes.begin());
  AddLaunchProperty(properties, true, "update_url", context.staticUpdateUrl);
  // A dynamic update_url is added only when the static one is "D" and a dynamic one was given.
  if (context.staticUpdateUrl == "D" && context.hasDynamicUpdateUrl) {
    AddLaunchProperty(properties, false, "update_url", context.dynamicUpdateUrl);
  }
  AddLaunchProperty(properties, true, "app_dir", launchedFolder);
  AddLaunchProperty(properties, true, "jre_name", context.jreName);
  AddLaunchProperty(properties, true, "launched_from_dynprops", context.wrapperPath);

  LogLine("[Extractor] Checking LSO file\n");
  int64_t jvmArgCount = emptyArgs;
  if (!lsoPath.empty()) {
    // An LSO count is outside input: added saturating, so a count near the int64 limit
    // cannot overflow (it only has to differ from emptyArgs).
    int64_t lsoCount = ReadLsoOptions(lsoPath, properties, jvmOptions);
    jvmArgCount = lsoCount > INT64_MAX - jvmArgCount ? INT64_MAX : jvmArgCount + lsoCount;
  } else {
    LogHighlighted("Not a private JRE (no need to check for LSO file)\n");
  }

  // Written before the extra arguments are read, because its path is the first program argument.
  std::string propertiesPath = WriteLaunchProperties(launchedFolder, properties);
  std::vector<std::string> programArgs{propertiesPath};
  int64_t extraCount = ReadFileNumber(launchFile.get(), "Extra Args Count");
  LogLine("[Extractor] Reading %ld extra args\n", static_cast<long>(extraCount));
  // A launch file that ends early stops the loop before the declared count.
  for (int64_t i = 0; i < extraCount && !std::feof(launchFile.get()); ++i) {
    AppendBounded(programArgs, ReadFileString(launchFile.get(), "Extra Args Entry", kLaunchStringSize),
                  "program arguments");
  }
  std::string compatibilityClass =
      ReadVersionFields(launchFile.get(), header.version, jvmArgCount, emptyArgs, jvmOptions);
  // The compatibility test runs the class read from the version 3 field; with an older file it
  // stays empty.
  const std::string& mainClass = launchClass == kLaunchCompatibilityTest ? compatibilityClass : header.mainClass;

  LogLine("[Extractor] Appending %d command line args\n", static_cast<int>(context.passWords.size()));
  for (const std::string& word : context.passWords) AppendBounded(programArgs, word, "program arguments");
  LogCommand(executable, mainClass, jvmOptions, classPath, programArgs, launchClass);
  // The launch file is closed before the child starts.
  launchFile.reset();

  if (launchClass == kLaunchNormal) {
    LogLine("[Extractor] JRE folder is %s\n", JoinPath(context.masterFolder, jreFolderName).c_str());
    LogLine("[Extractor] Attempting spawn launch\n");
    LogStepStart("Spawn launch");
  }
  std::vector<std::string> command = BuildLaunchCommand(executable, mainClass, jvmOptions, classPath, programArgs);
  int result = Spawn(command, launchClass);
  if (result != 0) {
    LogLine("%s", kAsterisks27);
    LogLine("[ERROR] Attempt to launch app failed with return code %ld! (app likely did not launch at all)\n",
            static_cast<long>(result));
    LogLine("%s", kAsterisks27);
  }
  return result;
}

int LaunchGU(const LaunchContext& context) { return LaunchFromFolder(context, kLaunchNormal); }

// Runs the compatibility class and waits for it; only exit status 72 counts as compatible, and a
// failed start (-1) or any other status does not.
bool TestJreCompatibility(const LaunchContext& context) {
  return LaunchFromFolder(context, kLaunchCompatibilityTest) == kCompatibleExitStatus;
}
