// Fuzz driver: archive entries (ExtractEntry) and wrapper tail entries into scratch folders, in-line archives included.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive/mixed_hash.h"
#include "archive/unarchiver.h"
#include "fuzz_support.h"

namespace {

// Names directly in the folder.
std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

}  // namespace

// No archive key is set: an archive without a signature block is accepted, one with a
// block is verified and (without a key) rejected, which deletes the target folder.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::MarkDriverThread();
  fuzzsupport::BeginInput();
  static std::vector<uint8_t> workBuffer(kWorkBufferSize);

  // The target sits beside a canary folder: nothing may appear outside the target.
  const std::string base = fuzzsupport::FreshFolder();
  const std::string target = base + "/target";
  const std::string canary = base + "/canary";
  mkdir(target.c_str(), 0755);
  mkdir(canary.c_str(), 0755);

  PipeRef pipe = fuzzsupport::ClosedPipeWith(data, size);
  int64_t signatureLength = -1;
  std::optional<std::string> signatureText;
  hash_state digest{};
  RegisterMixedHash(&digest);
  Collector collector;
  try {
    // An entry takes at least two bytes, so the loop always ends.
    while (ExtractEntry(*pipe, target, signatureLength, &signatureText, &digest, &collector, workBuffer.data(),
                        workBuffer.size()) != -1) {
    }
  } catch (const fuzzsupport::ProcessEnd& end) {
    if (end.status != 1) __builtin_trap();
  }
  MixedHashFinish(&digest);

  // The same bytes as the GU's four wrapper tail entries, with the rules their places
  // impose: anything that breaks them deletes the folder and ends the run.
  const std::string tail = base + "/tail";
  mkdir(tail.c_str(), 0755);
  PipeRef tailPipe = fuzzsupport::ClosedPipeWith(data, size);
  try {
    ExtractTailEntry(*tailPipe, tail, TailEntryRule{"nativesplash.png", false});
    ExtractTailEntry(*tailPipe, tail, TailEntryRule{"cacerts", false});
    ExtractTailEntry(*tailPipe, tail, TailEntryRule{nullptr, true});
    ExtractTailEntry(*tailPipe, tail);
  } catch (const fuzzsupport::ProcessEnd& end) {
    if (end.status != 1) __builtin_trap();
  }

  int threadStatus = fuzzsupport::ThreadEndStatus();
  if (threadStatus != -1 && threadStatus != 1) __builtin_trap();
  if (!fuzzsupport::CanaryUntouched(canary)) __builtin_trap();
  for (const std::string& name : Names(base)) {
    if (name != "target" && name != "canary" && name != "tail") __builtin_trap();
  }
  fuzzsupport::RemoveTree(base);
  return 0;
}
