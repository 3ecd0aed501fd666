// LZMA encoding through liblzma's raw LZMA1EXT encoder behind a header we write.
#include "pack/lzma_encoder.h"

#include <cerrno>
#include <cstring>

namespace {

// Output is staged in 64 KiB pieces; CompressFileToLzma reads its input in 1 MiB pieces.
constexpr size_t kOutChunk = 1 << 16;
constexpr size_t kInChunk = 1 << 20;

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

}  // namespace

// Byte 0 holds the properties, bytes 1–4 the dictionary size and bytes 5–12 the uncompressed size,
// all little-endian. The 8 MiB dictionary, 0x00800000, becomes 00 00 80 00. An unknown size writes
// eight 0xFF bytes.
std::array<uint8_t, kLzmaHeaderSize> LzmaHeader(std::optional<uint64_t> size) {
  std::array<uint8_t, kLzmaHeaderSize> header{};
  header[0] = kLzmaPropertiesByte;
  for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<uint8_t>(kLzmaDictionarySize >> (8 * i));
  uint64_t value = size ? *size : UINT64_MAX;
  for (int i = 0; i < 8; ++i) header[5 + i] = static_cast<uint8_t>(value >> (8 * i));
  return header;
}

// The staging buffer is allocated once and reused by every Run.
LzmaEncoder::LzmaEncoder() : out_(new uint8_t[kOutChunk]) {}

// Runs even when Start never succeeded, since stream_ begins as LZMA_STREAM_INIT.
LzmaEncoder::~LzmaEncoder() { lzma_end(&stream_); }

// Only the first message is kept, so Error reports the failure that started the chain.
bool LzmaEncoder::Fail(std::string message) {
  failed_ = true;
  if (error_.empty()) error_ = std::move(message);
  return false;
}

// A preset above 9 falls back to 6. The preset only chooses effort; dictionary, lc, lp and pb are
// then overwritten to match the fixed properties byte: (pb·5 + lp)·9 + lc = (2·5 + 0)·9 + 3 = 93 =
// 0x5D.
bool LzmaEncoder::Start(ByteSink sink, std::optional<uint64_t> knownSize, uint32_t preset) {
  if (started_) return Fail("LZMA encoder started twice");
  sink_ = std::move(sink);
  knownSize_ = knownSize;
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, preset > 9 ? kLzmaDefaultPreset : preset)) {
    return Fail("LZMA preset not supported");
  }
  options.dict_size = kLzmaDictionarySize;
  options.lc = 3;
  options.lp = 0;
  options.pb = 2;
  // Without the end-marker flag the stream ends exactly at the size in the header.
  options.ext_flags = knownSize ? 0 : LZMA_LZMA1EXT_ALLOW_EOPM;
  // Both halves at UINT32_MAX tell the LZMA1EXT encoder that the uncompressed size is not given.
  options.ext_size_low = UINT32_MAX;
  options.ext_size_high = UINT32_MAX;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_ret ret = lzma_raw_encoder(&stream_, filters);
  if (ret != LZMA_OK) return Fail("LZMA encoder could not start (liblzma code " + std::to_string(ret) + ")");
  // Set before the header write, so even a failed header still blocks a second Start.
  started_ = true;
  auto header = LzmaHeader(knownSize);
  if (!sink_(header.data(), header.size())) return Fail("could not write the compressed output");
  bytesOut_ = header.size();
  return true;
}

// Hands lzma_code a fresh 64 KiB output area each turn and sends whatever it produced straight to
// the sink. With LZMA_FINISH it loops until LZMA_STREAM_END.
bool LzmaEncoder::Run(lzma_action action) {
  for (;;) {
    stream_.next_out = out_.get();
    stream_.avail_out = kOutChunk;
    lzma_ret ret = lzma_code(&stream_, action);
    size_t produced = kOutChunk - stream_.avail_out;
    if (produced > 0) {
      if (!sink_(out_.get(), produced)) return Fail("could not write the compressed output");
      bytesOut_ += produced;
    }
    if (ret == LZMA_STREAM_END) return true;
    if (ret != LZMA_OK) return Fail("LZMA encoding failed (liblzma code " + std::to_string(ret) + ")");
    // With LZMA_RUN it returns once the input is consumed; liblzma may still hold data that only
    // Finish flushes.
    if (action == LZMA_RUN && stream_.avail_in == 0) return true;
  }
}

bool LzmaEncoder::Write(const uint8_t* bytes, size_t count) {
  if (!started_ || failed_) return Fail("LZMA encoder not running");
  // bytesIn_ never exceeds the known size, so the subtraction cannot wrap. With 100 announced and
  // 60 taken, a write of 50 is refused.
  if (knownSize_ && count > *knownSize_ - bytesIn_) {
    return Fail("more input than the size announced in the LZMA header");
  }
  stream_.next_in = bytes;
  stream_.avail_in = count;
  bytesIn_ += count;
  return Run(LZMA_RUN);
}

bool LzmaEncoder::Finish() {
  if (!started_ || failed_) return Fail("LZMA encoder not running");
  // With a known size the stream has no end marker, so stopping short would leave the decoder
  // waiting for bytes.
  if (knownSize_ && bytesIn_ != *knownSize_) {
    return Fail("input ended after " + std::to_string(bytesIn_) + " of " +
                std::to_string(*knownSize_) + " announced bytes");
  }
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  return Run(LZMA_FINISH);
}

// Measures the file by seeking to its end so the header can carry the size. It then streams 1 MiB
// reads through the encoder, reporting progress after each read. A file that grows fails in Write,
// and one that shrinks fails in Finish.
bool CompressFileToLzma(const std::string& inputPath, const ByteSink& sink, uint32_t preset,
                        const ProgressFn& progress, std::string* error) {
  std::unique_ptr<FILE, FileCloser> in(fopen(inputPath.c_str(), "rbe"));
  if (!in) {
    *error = "cannot open " + inputPath + ": " + strerror(errno);
    return false;
  }
  if (fseeko(in.get(), 0, SEEK_END) != 0) {
    *error = "cannot measure " + inputPath;
    return false;
  }
  uint64_t size = static_cast<uint64_t>(ftello(in.get()));
  rewind(in.get());
  LzmaEncoder encoder;
  if (!encoder.Start(sink, size, preset)) {
    *error = encoder.Error();
    return false;
  }
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kInChunk]);
  for (;;) {
    size_t got = fread(buffer.get(), 1, kInChunk, in.get());
    // After a failed Write the loop ends. Finish then fails too, but Error still carries the Write
    // message because Fail keeps the first one.
    if (got > 0 && !encoder.Write(buffer.get(), got)) break;
    if (progress) progress(encoder.BytesIn(), size);
    // A short read means end of file or an error; ferror below tells them apart.
    if (got < kInChunk) break;
  }
  if (ferror(in.get())) {
    *error = "cannot read " + inputPath + ": " + strerror(errno);
    return false;
  }
  if (!encoder.Finish()) {
    *error = inputPath + ": " + encoder.Error();
    return false;
  }
  return true;
}
