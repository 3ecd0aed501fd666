// Reading the wrapper tail: markers, static fields, dynamic properties (Params block).
#include "startup/wrapper_tail.h"

#include <sys/stat.h>

#include <cstring>

#include "splash/splash.h"
#include "stream/pipe_strings.h"
#include "stream/stages.h"
#include "util/encoding.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/text.h"

namespace {

// Each marker is kept as little-endian 64-bit pieces XORed with a mask that is read
// through a volatile, so neither the code nor the data of this program ever holds a
// marker as a contiguous byte run (the reader would otherwise find the program itself).
constexpr uint64_t kTailPieces[] = {
    0x641F7A5B502A431DULL ^ 0x5A5A5A5A5A5A5A5AULL, 0x503C321724214723ULL ^ 0x5A5A5A5A5A5A5A5AULL,
    0x7B295C2966046C21ULL ^ 0x5A5A5A5A5A5A5A5AULL, 0x4D0F4F2F33195B0BULL ^ 0x5A5A5A5A5A5A5A5AULL,
    0x794E391524185827ULL ^ 0x5A5A5A5A5A5A5A5AULL, 0x0049573D5915762BULL ^ 0x5A5A5A5A5A5A5A5AULL,
    0x6670102B65052911ULL ^ 0x5A5A5A5A5A5A5A5AULL, 0x0830437560402D5EULL ^ 0x5A5A5A5A5A5A5A5AULL,
    0x3B531B407E744A61ULL ^ 0x5A5A5A5A5A5A5A5AULL, 0x59722C4B1E374656ULL ^ 0x5A5A5A5A5A5A5A5AULL,
    0x2B78442F3C3A4430ULL ^ 0x5A5A5A5A5A5A5A5AULL, 0x2325733971716526ULL ^ 0x5A5A5A5A5A5A5A5AULL,
    0x4A10703124511410ULL ^ 0x5A5A5A5A5A5A5A5AULL, 0x21530A062A57050DULL ^ 0x5A5A5A5A5A5A5A5AULL,
    0x741A293600132C4DULL ^ 0x5A5A5A5A5A5A5A5AULL, 0x63422F2C551A2D47ULL ^ 0x5A5A5A5A5A5A5A5AULL,
};
// Eight 64-bit pieces give the 64 bytes of kParamsMarkerSize; ClosingMarker is these same bytes in
// reverse order.
constexpr uint64_t kParamsPieces[] = {
    0xBBAD35AA52C9BD59ULL ^ 0x5A5A5A5A5A5A5A5AULL, 0xB5E0472C67DEEF10ULL ^ 0x5A5A5A5A5A5A5A5AULL,
    0x4402A152811F82D4ULL ^ 0x5A5A5A5A5A5A5A5AULL, 0x45933B797BAAEB2AULL ^ 0x5A5A5A5A5A5A5A5AULL,
    0xFA2E2F3E7A09D2AEULL ^ 0x5A5A5A5A5A5A5A5AULL, 0xB8157C199BF01DFFULL ^ 0x5A5A5A5A5A5A5A5AULL,
    0xED5C7E4110C66D1EULL ^ 0x5A5A5A5A5A5A5A5AULL, 0xD894E23C1C19B151ULL ^ 0x5A5A5A5A5A5A5A5AULL,
};
// Must stay equal to the constant each piece is XORed with, so the XOR in AssembleMarker cancels
// it; any other value corrupts every marker and no search ever matches.
volatile uint64_t gPieceMask = 0x5A5A5A5A5A5A5A5AULL;

// Emits each piece low byte first: a piece of 0x0102 yields 0x02, 0x01, then six zero bytes, so N
// pieces always give N*8 marker bytes.
template <size_t N>
std::vector<uint8_t> AssembleMarker(const uint64_t (&pieces)[N]) {
  std::vector<uint8_t> marker;
  marker.reserve(N * 8);
  uint64_t mask = gPieceMask;
  for (uint64_t masked : pieces) {
    uint64_t piece = masked ^ mask;
    for (int byte = 0; byte < 8; ++byte) marker.push_back(static_cast<uint8_t>(piece >> (8 * byte)));
  }
  return marker;
}

// Block size of the marker search; a block keeps the last marker-1 bytes of the one
// before, so an occurrence across a block boundary is still found.
constexpr size_t kSearchBlock = 1 << 20;

// Values longer than this are logged cut to kLogValueCut characters and "...".
constexpr size_t kLogValueWhole = 100;
// A 150-character value logs as its first 99 characters; the callers' format strings add the
// "...".
constexpr size_t kLogValueCut = 99;

// 48 plus signs and a newline, framing the dynamic-property count in the log.
const char kPlus48[] = "++++++++++++++++++++++++++++++++++++++++++++++++\n";

// A short read, including one that reaches the end of the file, counts as failure just like a
// failed seek.
bool ReadAt(FILE* file, off_t offset, uint8_t* destination, size_t count) {
  if (fseeko(file, offset, SEEK_SET) != 0) return false;
  return std::fread(destination, 1, count, file) == count;
}

// The Params region is always the last bytes of the file: its marker opens it and the
// reversed marker closes it. Positions the file after the marker when both are there.
bool SeekParamsAtEnd(FILE* file) {
  // The file must be at least 64 + 204800 + 64 = 204928 bytes. For a 1,000,000-byte file the
  // opening marker is read at 795072, the closing one at 999936, and the stream starts at 795136.
  struct stat info;
  if (fstat(fileno(file), &info) != 0 || info.st_size < static_cast<off_t>(kParamsRegionSize)) {
    return false;
  }
  off_t regionStart = info.st_size - static_cast<off_t>(kParamsRegionSize);
  std::vector<uint8_t> bytes(kParamsMarkerSize);
  // One buffer is reused for both comparisons, since both markers are 64 bytes.
  if (!ReadAt(file, regionStart, bytes.data(), bytes.size()) || bytes != ParamsMarker()) return false;
  if (!ReadAt(file, info.st_size - static_cast<off_t>(kParamsMarkerSize), bytes.data(), bytes.size()) ||
      bytes != ClosingMarker()) {
    return false;
  }
  return fseeko(file, regionStart + static_cast<off_t>(kParamsMarkerSize), SEEK_SET) == 0;
}

// The 99-byte cut applies only above 100 bytes, so a value of exactly 100 bytes is returned whole.
std::string LogCut(const std::string& value) {
  return value.size() > kLogValueWhole ? value.substr(0, kLogValueCut) : value;
}

}  // namespace

std::vector<uint8_t> TailMarker() { return AssembleMarker(kTailPieces); }
std::vector<uint8_t> ParamsMarker() { return AssembleMarker(kParamsPieces); }
std::vector<uint8_t> ClosingMarker() {
  std::vector<uint8_t> marker = ParamsMarker();
  return std::vector<uint8_t>(marker.rbegin(), marker.rend());
}

// ReadStaticFields reads these entries one after another, so their order must match the file, and
// each buffer size caps what that field's read may take.
const std::vector<WrapperTailField>& WrapperTailFields() {
  static const std::vector<WrapperTailField> fields = {
      {"App Name", 1024, &WrapperTail::appName},
      {"App Version", 1024, &WrapperTail::appVersion},
      {"JRE Version", 1024, &WrapperTail::jreVersion},
      {"GU Version", 1024, &WrapperTail::guVersion},
      {"Min Splash MS", 1024, &WrapperTail::minSplashMs},
      {"Signature Public Key", 8192, &WrapperTail::signaturePublicKey},
      {"Can Override Splash", 1024, &WrapperTail::canOverrideSplash},
      {"Install Type", 1024, &WrapperTail::installType},
      {"Silent Parameter", 1024, &WrapperTail::silentParameter},
      {"Required Java Version", 1024, &WrapperTail::requiredJavaVersion},
      {"Update URL", 5000, &WrapperTail::updateUrl},
      {"Skip System JRE", 2, &WrapperTail::skipSystemJre},
      {"Repair Parameter", 20, &WrapperTail::repairParameter},
      {"Reinstall Parameter", 20, &WrapperTail::reinstallParameter},
  };
  return fields;
}

// Offsets are counted from the file's position on entry. With a 64-byte marker, 63 bytes are
// carried over: after a first 1 MiB block with no hit, bufferOffset is 1048576 - 63 = 1048513, and
// a hit at buffer index 10 returns 1048513 + 10 + 64. An empty marker skips the loop and returns
// -1.
int64_t FindMarker(FILE* file, const std::vector<uint8_t>& marker, const char* label) {
  const size_t keep = marker.empty() ? 0 : marker.size() - 1;
  std::vector<uint8_t> buffer(kSearchBlock + keep);
  off_t start = ftello(file);
  if (start < 0) start = 0;
  int64_t bufferOffset = 0;  // offset of buffer[0], counted from `start`
  size_t held = 0;           // bytes carried over from the previous block
  while (!marker.empty()) {
    // New bytes are read in after the carried-over tail, so a marker split across two reads sits
    // whole in the buffer.
    size_t got = std::fread(buffer.data() + held, 1, kSearchBlock, file);
    if (got == 0) break;
    size_t total = held + got;
    void* hit = memmem(buffer.data(), total, marker.data(), marker.size());
    if (hit != nullptr) {
      int64_t consumed =
          bufferOffset + (static_cast<uint8_t*>(hit) - buffer.data()) + static_cast<int64_t>(marker.size());
      // fread has gone past the marker, so the file is moved back to just after it for whoever
      // reads next.
      if (fseeko(file, start + static_cast<off_t>(consumed), SEEK_SET) != 0) break;
      return consumed;
    }
    // Near the end of a short file fewer than 63 bytes may be held; then all of them are carried.
    size_t carry = total < keep ? total : keep;
    std::memmove(buffer.data(), buffer.data() + total - carry, carry);
    bufferOffset += static_cast<int64_t>(total - carry);
    held = carry;
  }
  LogLine("Could not find marker: %s\n", label);
  return -1;
}

PipeRef OpenParamsStream(const std::string& programName) {
  FILE* file = std::fopen(programName.c_str(), "rbe");
  if (file == nullptr) {
    LogLine("[Extractor] *********************** Failed to extract wrapper params - couldn't open file %s\n",
            programName.c_str());
    ExitProcess(1);
  }
  // The fixed region at the end of the file is tried first; otherwise the whole file is scanned
  // from its start and the first Params marker wins.
  if (!SeekParamsAtEnd(file)) {
    std::rewind(file);
    if (FindMarker(file, ParamsMarker(), "Params") < 0) {
      std::fclose(file);
      ExitProcess(1);
    }
  }
  return StartFileReader(file);
}

// Always scans from the start of the file and takes the first tail marker found.
PipeRef OpenTailStream(const std::string& programName) {
  FILE* file = std::fopen(programName.c_str(), "rbe");
  if (file == nullptr) {
    LogLine("[Extractor] ************************* Failed to extract wrapper tail - couldn't open file %s\n",
            programName.c_str());
    ExitProcess(1);
  }
  if (FindMarker(file, TailMarker(), "Tail") < 0) {
    std::fclose(file);
    ExitProcess(1);
  }
  LogLine("[Extractor] Found tail marker\n");
  return StartFileReader(file);
}

// Pairs are handled in order, so a repeated name overwrites the earlier string values, while the
// flags can only be set, never cleared.
void ApplyDynamicProperty(const std::string& name, const std::string& value, PropertyBlock& block,
                          DynamicState& state) {
  // A pair that does not fit is still recorded in state.pairs and still takes effect below.
  if (!AddDynamicProperty(block, name, value)) {
    LogLine("[DynProps] No room left in the property block, dropped %s\n", name.c_str());
  }
  state.pairs.emplace_back(name, value);
  if (name == "update_url") {
    state.updateUrl = value;
    state.hasUpdateUrl = true;
    LogLine("[DynProps] Dynamic Update URL: %s\n", value.c_str());
  } else if (name == "wrapper_autotest") {
    state.autoTest = true;
  } else if (name == "show_no_ui") {
    // Only the exact text "true" counts; "TRUE" or "1" leaves the flag unchanged, and the same
    // holds for repair and reinstall.
    if (value == "true") state.silent = true;
  } else if (name == "repair") {
    if (value == "true") state.repair = true;
  } else if (name == "reinstall") {
    if (value == "true") state.reinstall = true;
  } else if (name == "splash_buffer") {
    if (!value.empty()) splash::SetSplashBuffer(static_cast<int>(ParseDecimal(value)));
  } else if (name == "splash_image") {
    if (value.size() > kLogValueCut) {
      LogLine("[DynProps] Splash Image is %s...\n", value.substr(0, kLogValueCut).c_str());
    } else {
      LogLine("[DynProps] Splash Image is %s\n", value.c_str());
    }
    LogLine("[DynProps] Base64 decoding image...\n");
    state.splashImage = Base64Decode(value);
    // A decode that yields no value is logged as size 0 and leaves splashImage empty.
    int size = state.splashImage ? static_cast<int>(state.splashImage->size()) : 0;
    LogLine("[DynProps] Decode complete [image size is %d]\n", size);
  } else if (name == "jre_name") {
    // The name becomes part of folder paths in the master folder; a "/" would let it
    // point anywhere else (and a replaced folder is deleted first).
    if (value.find('/') != std::string::npos) {
      LogLine("[DynProps] Ignoring JRE name %s: it holds a '/'\n", value.c_str());
      // The pair is already in the block and in state.pairs; only jreName is left unset.
      return;
    }
    state.jreName = value;
    LogLine("[DynProps] JRE name from dynamic launch properties is %s\n", value.c_str());
  }
}

void ReadDynamicPropertiesFrom(StreamPipe& pipe, PropertyBlock& block, DynamicState& state) {
  // A count of 0 or less reads no pairs; the log shows the count cut to int.
  int64_t count = ReadPipeNumber(pipe);
  LogLine("\n");
  LogLine("%s", kPlus48);
  LogLine("+++ Processing %d dynamic properties\n", static_cast<int>(count));
  LogLine("%s", kPlus48);
  for (int64_t index = 0; index < count; ++index) {
    std::optional<std::string> name = ReadPipeString(pipe, kParamNameBuffer);
    // The first name or value that cannot be read ends the loop, leaving the pairs read so far
    // applied.
    if (!name) break;
    std::optional<std::string> value = ReadPipeString(pipe, kParamValueBuffer);
    if (!value) break;
    if (value->size() > kLogValueWhole) {
      LogLine("[DynProps] Dynamic Param %d: %s=[%s...]\n", static_cast<int>(index), name->c_str(),
              LogCut(*value).c_str());
    } else {
      LogLine("[DynProps] Dynamic Param %d: %s=[%s]\n", static_cast<int>(index), name->c_str(), value->c_str());
    }
    ApplyDynamicProperty(*name, *value, block, state);
  }
}

// Unlike ReadDynamicPropertiesFrom, this opens the pipe itself and closes it once the pairs are
// read.
void ReadDynamicProperties(const std::string& programName, PropertyBlock& block, DynamicState& state) {
  PipeRef pipe = OpenParamsStream(programName);
  LogLine("[Extractor] Found Params marker. Extracting now...\n");
  ReadDynamicPropertiesFrom(*pipe, block, state);
  ClosePipe(*pipe);
  LogStepEnd("Processing dynamic properties");
}

// Reading stops at the first field the stream cannot supply: if it ends after 11 fields,
// fieldsRead is 11 and the last three members stay empty.
WrapperTail ReadStaticFields(StreamPipe& tail) {
  WrapperTail fields;
  for (const WrapperTailField& field : WrapperTailFields()) {
    std::optional<std::string> text = ReadPipeString(tail, field.buffer);
    if (!text) break;
    // The member pointer from the table picks which WrapperTail string receives the text.
    fields.*field.member = *text;
    ++fields.fieldsRead;
  }
  return fields;
}
