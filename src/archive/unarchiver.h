// Reads archive streams into folders: entries, in-line LZMA archives, signature check.
#pragma once

#include <tomcrypt.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "stream/pipe.h"
#include "stream/pipe_strings.h"
#include "stream/stages.h"

constexpr size_t kWorkBufferSize = 1048576;
constexpr const char kSignatureBlockPath[] = "vtArcSpBlock_DigitalSignature1";

// 0 to go on with the next entry, -1 to stop. signatureLength stays -1 until a
// signature block was read. digest/collector may be null.
int ExtractEntry(StreamPipe& pipe, const std::string& targetFolder, int64_t& signatureLength,
                 std::optional<std::string>* signatureText, hash_state* digest,
                 Collector* collector, uint8_t* workBuffer, size_t workBufferSize);
// What a tail entry must be, given its place in the wrapper tail.
struct TailEntryRule {
  const char* path = nullptr;  // its exact path, or null for any
  bool inlineArchive = false;  // it must be an in-line (".p2.l2") archive with content
};
// One entry of the wrapper tail into the folder (main thread only). The wrapper's fields
// announce every tail entry, so a stream that ends before or inside one, or an entry
// that breaks the rule, is a damaged wrapper: the folder is deleted and the run ends
// with status 1.
void ExtractTailEntry(StreamPipe& pipe, const std::string& targetFolder);
void ExtractTailEntry(StreamPipe& pipe, const std::string& targetFolder, const TailEntryRule& rule);
// Reads and discards one entry of the wrapper tail (an entry the run does not need).
void SkipTailEntry(StreamPipe& pipe);
// Extracts a whole archive and verifies it; returns 0 only when it was accepted,
// otherwise deletes the target folder and ends the process with status 1.
int UnarchiveStream(StreamPipe& pipe, const std::string& targetFolder);
// Thread body of the UnArchiver stage.
void UnArchiverStage(std::shared_ptr<UnpackRequest> request);

struct UnpackStageThreads {
  std::thread unarchiver;
  std::thread unlzmaer;
};
// Starts an UnLZMAer (input -> new decoded pipe) and an UnArchiver (decoded -> folder).
UnpackStageThreads StartUnpackStages(PipeRef input, const std::string& targetFolder);

bool IsSignatureBlock(const std::string& path);
bool IsPackedLzma(const std::string& path);
