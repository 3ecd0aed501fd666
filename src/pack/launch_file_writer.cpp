// Launch file encoding with the limits of the launcher's reader.
#include "pack/launch_file_writer.h"

#include <cstdint>

namespace {

// Writes one field as its text followed by a NUL. Length above kLaunchStringMax (1023) is refused
// so that text plus NUL fits the launcher's 1024-byte buffer. An embedded NUL is refused because
// the NUL is the only thing that ends a field.
bool AddString(std::string* out, const char* label, const std::string& value, std::string* error) {
  if (value.size() > kLaunchStringMax) {
    *error = std::string("launch file field ") + label + " (" + value.substr(0, 40) + "...) is " +
             std::to_string(value.size()) + " bytes long; at most " +
             std::to_string(kLaunchStringMax) + " fit";
    return false;
  }
  if (value.find('\0') != std::string::npos) {
    *error = std::string("launch file field ") + label + " holds a NUL byte";
    return false;
  }
  *out += value;
  out->push_back('\0');
  return true;
}

// Numbers travel as decimal text plus NUL, so version 6 becomes the two bytes "6\0".
void AddNumber(std::string* out, int64_t value) {
  *out += std::to_string(value);
  out->push_back('\0');
}

// A list is its item count followed by each item: {"a.jar","b.jar"} becomes "2\0a.jar\0b.jar\0".
// It stops at the first bad item, leaving partial bytes that BuildLaunchFile then discards.
bool AddList(std::string* out, const char* label, const std::vector<std::string>& items,
             std::string* error) {
  AddNumber(out, static_cast<int64_t>(items.size()));
  for (const auto& item : items) {
    if (!AddString(out, label, item, error)) return false;
  }
  return true;
}

// Negative sizes are refused; 0 stays allowed and means no heap setting.
bool CheckHeap(const char* option, int64_t mb, std::string* error) {
  // The launcher formats these as 32-bit numbers.
  if (mb < 0 || mb > INT32_MAX) {
    *error = std::string(option) + " " + std::to_string(mb) + " is not a size in megabytes";
    return false;
  }
  return true;
}

// Refusing ".", ".." and any slash keeps the name a single entry of the runtime's bin folder.
bool CheckAppBinary(const std::string& name, std::string* error) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    *error = "app binary name \"" + name + "\" is not a plain file name";
    return false;
  }
  return true;
}

// Each entry counts its length plus one separator byte: ["lib/a.jar","b.jar"] gives 10 + 6 = 16.
// Empty or absolute entries are refused before the total is compared.
bool CheckClasspath(const std::vector<std::string>& entries, std::string* error) {
  size_t joined = 0;
  for (const auto& entry : entries) {
    if (entry.empty() || entry.front() == '/') {
      *error = "class path entry \"" + entry + "\" must be a path relative to the GU folder";
      return false;
    }
    joined += entry.size() + 1;
  }
  if (joined > kLaunchClasspathMax) {
    *error = "class path is " + std::to_string(joined) + " bytes long; at most " +
             std::to_string(kLaunchClasspathMax) + " fit";
    return false;
  }
  return true;
}

}  // namespace

// All checks run before any byte is built. The field order is fixed because the reader takes
// fields by position: version, four strings, URL flag, both heap sizes, class path list, argument
// list, then fields added only when the version reaches 3, 4, 5 and 6.
bool BuildLaunchFile(const LaunchSpec& layout, std::string* out, std::string* error) {
  if (layout.version < 1) {
    *error = "launch file version " + std::to_string(layout.version) + " is not supported";
    return false;
  }
  if (layout.mainClass.empty()) {
    *error = "the launch file needs a main class";
    return false;
  }
  if (!CheckAppBinary(layout.appBinary, error) || !CheckHeap("--xmx", layout.maxHeapMb, error) ||
      !CheckHeap("--xms", layout.initialHeapMb, error) || !CheckClasspath(layout.classpath, error)) {
    return false;
  }
  // The limit counts the JVM options together with the arguments.
  if (layout.jvmOptions.size() + layout.extraArgs.size() > kLaunchListMax) {
    *error = std::to_string(layout.jvmOptions.size() + layout.extraArgs.size()) +
             " JVM options and arguments are more than the launcher passes on (" +
             std::to_string(kLaunchListMax) + ")";
    return false;
  }
  // Built in a local string, so *out keeps its old value whenever a step fails.
  std::string bytes;
  AddNumber(&bytes, layout.version);
  if (!AddString(&bytes, "Class", layout.mainClass, error) ||
      !AddString(&bytes, "Class OnUpdate", layout.classOnUpdate, error) ||
      !AddString(&bytes, "App Name", layout.appBinary, error) ||
      !AddString(&bytes, "OS ICNS", layout.osIcns, error)) {
    return false;
  }
  AddNumber(&bytes, layout.urlRequired ? 1 : 0);
  AddNumber(&bytes, layout.maxHeapMb);
  AddNumber(&bytes, layout.initialHeapMb);
  if (!AddList(&bytes, "Classpath Entry", layout.classpath, error) ||
      !AddList(&bytes, "Extra Args Entry", layout.extraArgs, error)) {
    return false;
  }
  // A version 2 file ends after the argument list; each later version appends its fields after
  // those of the versions before it.
  if (layout.version >= 3 &&
      !AddString(&bytes, "Main Class JRECompatibility", layout.compatibilityClass, error)) {
    return false;
  }
  if (layout.version >= 4 &&
      (!AddString(&bytes, "Main Class PostInstall", layout.postInstallClass, error) ||
       !AddString(&bytes, "Main Class PreUninstall", layout.preUninstallClass, error))) {
    return false;
  }
  if (layout.version >= 5 && !AddList(&bytes, "App JVM Option Entry", layout.jvmOptions, error)) {
    return false;
  }
  // Written as "1" or "0" with a NUL, like the URL flag.
  if (layout.version >= 6) AddNumber(&bytes, layout.mustFork ? 1 : 0);
  *out = std::move(bytes);
  return true;
}
