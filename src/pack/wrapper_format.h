// Layout facts of the wrapper file shared by the packager's writer and reader.
#pragma once

#include <array>
#include <cstddef>
#include <string>

constexpr size_t kStaticFieldCount = 14;

enum StaticField : size_t {
  kAppName,
  kAppVersion,
  kJreVersion,
  kGuVersion,
  kMinSplashMs,
  kSignaturePublicKey,
  kCanOverrideSplash,
  kInstallType,
  kSilentParameter,
  kRequiredJavaVersion,
  kUpdateUrl,
  kSkipSystemJre,
  kRepairParameter,
  kReinstallParameter,
};

struct StaticFieldInfo {
  const char* label;  // the field's name
  const char* option; // the wrap option that sets it
  size_t buffer;      // the reader's buffer, NUL included
};

const std::array<StaticFieldInfo, kStaticFieldCount>& StaticFieldTable();

using StaticFields = std::array<std::string, kStaticFieldCount>;

// Names of the tail entries the packager writes.
constexpr char kSplashEntry[] = "nativesplash.png";
constexpr char kCacertsEntry[] = "cacerts";
constexpr char kGuArchiveEntry[] = "gu.p2.l2";
constexpr char kJreArchiveEntry[] = "jre.p2.l2";
constexpr char kAppArchiveEntry[] = "app.p2.l2";
// The GU's component name in folder names ("Vantorel-Vantorel-<version>-complete").
constexpr char kGuComponentName[] = "Vantorel";

// "Vantorel-<name>-version.txt"
std::string ComponentVersionFile(const std::string& componentName);
