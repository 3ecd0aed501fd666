// Writes the GU's launch file "VantorelLaunch": fields in sequence, no names or tags.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr char kLaunchFileName[] = "VantorelLaunch";
constexpr int kLaunchFileVersion = 6;
constexpr size_t kLaunchStringMax = 1023;   // the launcher reads strings into 1024 bytes
constexpr size_t kLaunchClasspathMax = 49999;
constexpr size_t kLaunchListMax = 480;      // options plus arguments that reach the child

struct LaunchSpec {
  int version = kLaunchFileVersion;      // "LaunchFile VER"
  std::string mainClass;                 // "Class"
  std::string classOnUpdate;             // "Class OnUpdate"
  std::string appBinary = "java";        // "App Name": file name in the runtime's bin folder
  std::string osIcns;                    // "OS ICNS"
  bool urlRequired = false;              // "URL Required"
  int64_t maxHeapMb = 0;                 // "jvmMem (old)"; 0 for none
  int64_t initialHeapMb = 0;             // "jvmStack (old)"; 0 for none
  std::vector<std::string> classpath;    // relative to the GU folder
  std::vector<std::string> extraArgs;    // program arguments after the properties file
  std::string compatibilityClass;        // "Main Class JRECompatibility" (version 3+)
  std::string postInstallClass;          // "Main Class PostInstall" (version 4+)
  std::string preUninstallClass;         // "Main Class PreUninstall" (version 4+)
  std::vector<std::string> jvmOptions;   // "App JVM Option Entry" (version 5+)
  bool mustFork = false;                 // "Must Fork" (version 6+)
};

// The file's bytes; false with a message naming the offending value when a field
// cannot be carried.
bool BuildLaunchFile(const LaunchSpec& layout, std::string* out, std::string* error);
