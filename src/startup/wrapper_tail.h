// Reading the wrapper tail: markers, static fields, dynamic properties (Params block).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "startup/property_block.h"
#include "stream/pipe.h"

constexpr size_t kTailMarkerSize = 128;
constexpr size_t kParamsMarkerSize = 64;
constexpr size_t kParamsAreaSize = 204800;
constexpr size_t kParamsRegionSize = kParamsMarkerSize + kParamsAreaSize + kParamsMarkerSize;
constexpr size_t kParamNameBuffer = 1024;
constexpr size_t kParamValueBuffer = 200000;
constexpr size_t kParamsCountBuffer = 40;

// The markers, assembled at run time so the executable never holds them whole.
std::vector<uint8_t> TailMarker();
std::vector<uint8_t> ParamsMarker();
std::vector<uint8_t> ClosingMarker();  // the Params marker reversed

// The 14 static fields, in file order.
struct WrapperTail {
  std::string appName;             // "App Name"
  std::string appVersion;          // "App Version"; empty: online wrapper
  std::string jreVersion;          // "JRE Version"; empty: no runtime embedded
  std::string guVersion;           // "GU Version"; empty: launcher only
  std::string minSplashMs;         // "Min Splash MS"
  std::string signaturePublicKey;  // "Signature Public Key" (hex DER)
  std::string canOverrideSplash;   // "Can Override Splash"
  std::string installType;         // "Install Type"
  std::string silentParameter;     // "Silent Parameter"
  std::string requiredJavaVersion; // "Required Java Version"
  std::string updateUrl;           // "Update URL"
  std::string skipSystemJre;       // "Skip System JRE"
  std::string repairParameter;     // "Repair Parameter"
  std::string reinstallParameter;  // "Reinstall Parameter"
  int fieldsRead = 0;              // how many of the 14 the stream held
};

struct WrapperTailField {
  const char* label;  // reader's label
  size_t buffer;      // buffer size, NUL included
  std::string WrapperTail::*member;
};
// The field table in file order (14 entries).
const std::vector<WrapperTailField>& WrapperTailFields();

// State set while the dynamic properties are read.
struct DynamicState {
  bool silent = false;
  bool repair = false;
  bool reinstall = false;
  bool autoTest = false;
  std::string updateUrl;           // value of "update_url"
  bool hasUpdateUrl = false;       // the Params block held "update_url"
  std::string jreName;
  std::optional<std::vector<uint8_t>> splashImage;
  std::vector<std::pair<std::string, std::string>> pairs;  // in Params order
};

// Byte offset just past the first occurrence of the marker, or -1 (logs
// "Could not find marker: %s\n" with the label).
int64_t FindMarker(FILE* file, const std::vector<uint8_t>& marker, const char* label);

// Opens the program's file and returns a pipe over what follows the marker; ends the
// process with status 1 when the file cannot be opened or the marker is missing.
PipeRef OpenParamsStream(const std::string& programName);
PipeRef OpenTailStream(const std::string& programName);

// Reads the Params block into the block and the state (logs as the format says).
void ReadDynamicProperties(const std::string& programName, PropertyBlock& block,
                           DynamicState& state);
// The same, from an open pipe positioned after the Params marker (does not close it).
void ReadDynamicPropertiesFrom(StreamPipe& pipe, PropertyBlock& block, DynamicState& state);
// Applies one pair: adds it to the block and gives it its special meaning.
void ApplyDynamicProperty(const std::string& name, const std::string& value, PropertyBlock& block,
                          DynamicState& state);
// Reads the 14 static fields from the tail pipe.
WrapperTail ReadStaticFields(StreamPipe& tail);
