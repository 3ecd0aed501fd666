// The packager's own reader of wrapper files, for inspect, verify and params.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pack/params_block.h"
#include "pack/wrapper_format.h"

struct TailEntry {
  std::string component;   // "GU", "runtime" or "application"
  int64_t type = 0;
  std::string path;
  uint64_t length = 0;     // content bytes
  uint64_t offset = 0;     // file offset of the first content byte
};

struct WrapperContents {
  uint64_t launcherSize = 0;     // bytes in front of the tail marker
  StaticFields fields;
  std::vector<TailEntry> entries;
  uint64_t paramsOffset = 0;     // file offset of the Params marker
  std::vector<ParamPair> params;
};

// Reads everything but the entries' content. False with *error when the file does not
// have the layout the launcher expects (markers, field count, entry counts, region
// sizes).
bool ReadWrapper(const std::string& path, WrapperContents* contents, std::string* error);
