// Writes a wrapper: launcher, tail marker, static fields, embedded entries, Params block.
#pragma once

#include <tomcrypt.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pack/lzma_encoder.h"
#include "pack/params_block.h"
#include "pack/wrapper_format.h"

struct WrapperSpec {
  std::string launcherPath;              // executable copied to the front
  std::string outPath;                   // the wrapper to write
  StaticFields fields;                   // the 14 static fields as written
  std::string guDir;                     // the GU's files
  std::string splashPath;                // PNG for "nativesplash.png"; "" for an empty entry
  std::string cacertsPath;               // trust store for "cacerts"; "" for an empty entry
  std::optional<std::string> launchFile; // generated "VantorelLaunch" added to the GU archive
  std::string jreDir;                    // runtime to embed; "" for none
  std::string jreName;                   // travels as the Params pair "jre_name"
  std::string appDir;                    // application to embed; "" for an online wrapper
  std::vector<ParamPair> params;         // further Params pairs, in order
  rsa_key* key = nullptr;                // signs every nested archive; null for unsigned
  uint32_t preset = kLzmaDefaultPreset;  // LZMA effort
  std::function<void(const std::string& stage, uint64_t done, uint64_t total)> progress;
};

// Checks everything the wrapper format or the launcher's folder naming cannot carry;
// the message names the offending value.
bool CheckWrapperSpec(const WrapperSpec& layout, std::string* error);

// The Params pairs the wrapper will carry ("jre_name" first when set).
std::vector<ParamPair> WrapperParams(const WrapperSpec& layout);

// Writes the wrapper through a temporary file renamed into place (mode 0755).
bool WriteWrapper(const WrapperSpec& layout, std::string* error);

// Writes the signed archive of a folder, LZMA-compressed with its size in the header,
// to outPath. `extra` entries are added after the folder's own; `exclude` leaves
// top-level names of the folder out. The uncompressed archive goes through a temporary
// file in tempDir, never through memory.
bool WriteCompressedFolderArchive(const std::string& folder,
                                  const std::vector<std::pair<std::string, std::string>>& extra,
                                  const std::vector<std::string>& exclude, rsa_key* key,
                                  uint32_t preset, const std::string& tempDir,
                                  const std::string& outPath, const ProgressFn& progress,
                                  std::string* error);

// True when the text is a decimal number the launcher can compare (digits only).
bool IsDecimalVersion(const std::string& text);
