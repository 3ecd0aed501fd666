// The Params block: dynamic name/value pairs in a fixed-size region at the end of a
// wrapper, and its crash-safe rewriting in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pack/markers.h"

constexpr size_t kParamsDataSize = 204800;
constexpr size_t kParamsRegionLength = kParamsMarkerLength + kParamsDataSize + kParamsMarkerLength;
constexpr size_t kParamNameMax = 1023;     // the reader's name buffer is 1024 bytes
constexpr size_t kParamValueMax = 199999;  // the reader's value buffer is 200000 bytes

using ParamPair = std::pair<std::string, std::string>;

// Refuses what the reader cannot carry; the message names the offending pair.
bool CheckParamPair(const ParamPair& pair, std::string* error);

// The whole region: Params marker, count, pairs, ascending filler, closing marker.
bool BuildParamsRegion(const std::vector<ParamPair>& pairs, std::string* region, std::string* error);
// The pairs of a region as written above; none (and *error) when it is malformed.
std::optional<std::vector<ParamPair>> ParseParamsRegion(const std::string& region, std::string* error);

// Splits "NAME=VALUE" at the first "="; none when there is no "=".
std::optional<ParamPair> SplitParamAssignment(const std::string& text);

// --set replaces the value of the first pair of that name (dropping later pairs of the
// same name) or appends a new pair; --unset removes every pair of that name.
struct ParamEdit {
  bool set = true;
  std::string name;
  std::string value;
};
std::vector<ParamPair> ApplyParamEdits(std::vector<ParamPair> pairs, const std::vector<ParamEdit>& edits);

// Reads the pairs of a wrapper file (the region is its last kParamsRegionLength bytes).
std::optional<std::vector<ParamPair>> ReadWrapperParams(const std::string& path, std::string* error);

// Replaces the wrapper's Params region. Works on a full copy beside the file that is
// synced and renamed over it, so a crash leaves either the old or the new wrapper.
bool RewriteWrapperParams(const std::string& path, const std::vector<ParamPair>& pairs,
                          std::string* error);
