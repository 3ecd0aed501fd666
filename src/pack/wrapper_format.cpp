// Static field table of the wrapper tail.
#include "pack/wrapper_format.h"

const std::array<StaticFieldInfo, kStaticFieldCount>& StaticFieldTable() {
  // Entries follow the order of the StaticField enum, which is also the order the fields are
  // written and read; buffer counts the terminating NUL, so a 1024 entry allows 1023 bytes and
  // Skip System JRE allows one.
  static const std::array<StaticFieldInfo, kStaticFieldCount> table = {{
      {"App Name", "--app-name", 1024},
      {"App Version", "--app-version", 1024},
      {"JRE Version", "--jre-version", 1024},
      {"GU Version", "--gu-version", 1024},
      {"Min Splash MS", "--min-splash-ms", 1024},
      {"Signature Public Key", "--key", 8192},
      {"Can Override Splash", "--can-override-splash", 1024},
      {"Install Type", "--install-type", 1024},
      {"Silent Parameter", "--silent-word", 1024},
      {"Required Java Version", "--required-java", 1024},
      {"Update URL", "--update-url", 5000},
      {"Skip System JRE", "--skip-system-jre", 2},
      {"Repair Parameter", "--repair-word", 20},
      {"Reinstall Parameter", "--reinstall-word", 20},
  }};
  return table;
}

std::string ComponentVersionFile(const std::string& componentName) {
  // Passing kGuComponentName gives the GU's version entry name, and passing the application name
  // gives the application's.
  return "Vantorel-" + componentName + "-version.txt";
}
