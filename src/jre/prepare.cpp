// Making a runtime folder ready: executable java, class-data archive, trust store, unpack tool.
#include "jre/prepare.h"

#include <sys/stat.h>

#include <cstdio>

#include "launch/spawner.h"
#include "util/fs.h"
#include "util/log.h"

std::string MakeJavaExecutable(const std::string& jreFolder) {
  std::string java = JoinPath(jreFolder, "bin", "java");
  if (chmod(java.c_str(), 0755) != 0) LogHighlighted("Error setting java to executable!\n");
  // Archives carry no file modes, and a modern runtime starts every child process
  // through this helper: without the execute bit the application cannot run programs.
  std::string helper = JoinPath(jreFolder, "lib", "jspawnhelper");
  struct stat info;
  if (lstat(helper.c_str(), &info) == 0 && S_ISREG(info.st_mode)) SetMode755(helper);
  return java;
}

void RegenerateJsa(const std::string& jreFolder) {
  std::string java = MakeJavaExecutable(jreFolder);
  std::unique_ptr<Spawner> spawner = createSpawner();
  setSpawnerExe(*spawner, java);
  appendSpawnerArg(*spawner, "-Xshare:dump");
  runSpawnerAndWait(*spawner);
  freeSpawner(std::move(spawner));
}

void OverrideCACerts(const std::string& overrideFile, const std::string& jreFolder) {
  if (!FileExists(overrideFile)) {
    LogLine("[Extractor] Override CACerts does not exist.\n");
    return;
  }
  std::string target = JoinPath(jreFolder, "lib", "security", "cacerts");
  LogLine("[Extractor] CACerts path %s exists\n", overrideFile.c_str());
  LogLine("[Extractor] TargetCACerts path is %s\n", target.c_str());
  // The runtime folder already bears its final name: the new store is copied beside the
  // old one and renamed over it, so an interrupted run never leaves the runtime without
  // a whole trust store.
  std::string fresh = target + ".vtnew";
  if (CopyFile(overrideFile, fresh) != 0) {
    std::remove(fresh.c_str());
    LogLine("[Extractor] Could not copy %s; the runtime keeps its own trust store\n", overrideFile.c_str());
    return;
  }
  if (FileExists(target)) LogLine("[Extractor] Removing old cacerts file\n");
  int result = std::rename(fresh.c_str(), target.c_str());
  LogLine("[Extractor] Result = %d\n", result == 0 ? 0 : -1);
  if (result != 0) std::remove(fresh.c_str());
}

std::string LocateUnpack200(bool permAll, const std::string& jreFolder) {
  std::string tool = JoinPath(jreFolder, "bin", "unpack200");
  if (FileExists(tool)) {
    if (permAll) SetMode755(tool);
  } else {
    LogLine("[Locating UP200] Unable to locate a up200 binary yet. Defaulting to (%s)\n", tool.c_str());
  }
  LogLine("[Locating UP200] Result is %s\n", tool.c_str());
  return tool;
}

bool IsRuntimeIntact(const std::string& jreFolder) {
  bool javaPresent = FileExists(JoinPath(jreFolder, "bin", "java"));
  if (FileExists(JoinPath(jreFolder, "lib", "rt.jar"))) return javaPresent;
  // A runtime image of Java 9 and later keeps its classes in lib/modules instead of
  // rt.jar; it counts as complete as well.
  if (FileExists(JoinPath(jreFolder, "lib", "modules"))) return javaPresent;
  return javaPresent && FileExists(JoinPath(jreFolder, "jre", "lib", "rt.jar"));
}
