// Tests of the UnLZMAer, FileSaver and FileReader stages.
#include "stream/stages.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pack/lzma_encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Repetitive enough to compress, random enough to exercise the decoder.
Bytes SampleData(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes data(size);
  // Only the 16 letters from 'a' on appear, so the data compresses well.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(random() % 16 + 'a');
  return data;
}

// With knownSize the header carries the length. Otherwise the stream ends with an end marker.
// EXPECT rather than ASSERT lets a failure still return the bytes made so far.
Bytes Compress(const Bytes& data, bool knownSize) {
  std::string out;
  LzmaEncoder encoder;
  const auto size = knownSize ? std::optional<uint64_t>(data.size()) : std::nullopt;
  EXPECT_TRUE(encoder.Start(StringSink(&out), size, 1)) << encoder.Error();
  EXPECT_TRUE(encoder.Write(data.data(), data.size())) << encoder.Error();
  EXPECT_TRUE(encoder.Finish()) << encoder.Error();
  return Bytes(out.begin(), out.end());
}

struct Decoded {
  int result;
  Bytes output;
};

// Feeds `input` from a writer thread (closing the pipe afterwards unless told not to),
// decodes on this thread and collects the output on a third.
Decoded Decode(const Bytes& input, bool closeInput = true) {
  auto in = CreatePipe(5, kPipeLarge);
  auto out = CreatePipe(5, kPipeSmall);
  std::thread writer([&] {
    for (size_t i = 0; i < input.size(); i += 30000) {
      const size_t n = std::min<size_t>(30000, input.size() - i);
      // A negative result means the input pipe was closed, so the writer stops feeding it.
      if (WritePipe(*in, input.data() + i, static_cast<int32_t>(n)) < 0) break;
    }
    if (closeInput) ClosePipe(*in);
  });
  Decoded decoded{};
  // This loop ends only when ReadPipe returns 0 or less, so joining the reader below waits for the
  // output pipe to be closed.
  std::thread reader([&] {
    std::vector<uint8_t> block(70000);
    for (int32_t n; (n = ReadPipe(*out, block.data(), 70000)) > 0;) {
      decoded.output.insert(decoded.output.end(), block.begin(), block.begin() + n);
    }
  });
  decoded.result = DecodeLzmaPipe(*in, *out);
  writer.join();
  reader.join();
  // When closeInput is false nothing else closes the input pipe, so it is closed here after both
  // threads are joined.
  ClosePipe(*in);
  return decoded;
}

TEST(UnLzmaer, DecodesStreams) {
  const Bytes data = SampleData(300'000, 1);
  const Bytes exact = SampleData(3 * 51200, 2);  // the last output fills the buffer exactly
  const Bytes unknown = Compress(data, false);
  Bytes trailing = Compress(data, true);
  // 5000 bytes of 0x42 follow the end of the compressed stream.
  trailing.insert(trailing.end(), 5000, 0x42);
  Bytes garbage = Compress(data, true);
  for (size_t i = 40; i < 200; ++i) garbage[i] ^= 0x5A;
  struct Case {
    const char* name;
    Bytes input;
    int result;
    Bytes output;
  } cases[] = {
      {"known size in the header", Compress(data, true), 0, data},
      {"unknown size with end marker", unknown, 0, data},
      {"bytes after the end are ignored", trailing, 0, data},
      {"output fills the buffer exactly, known size", Compress(exact, true), 0, exact},
      {"output fills the buffer exactly, end marker", Compress(exact, false), 0, exact},
      {"empty data", Compress({}, false), 0, {}},
      {"empty input", {}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded decoded = Decode(c.input);
    EXPECT_EQ(decoded.result, c.result);
    EXPECT_TRUE(decoded.output == c.output) << decoded.output.size() << " bytes";
  }
  // The header says what the test means: size or all 0xFF at bytes 5..12.
  EXPECT_EQ(Compress(data, true)[5], static_cast<uint8_t>(data.size() & 0xff));
  EXPECT_EQ(unknown[5], 0xFF);
  EXPECT_EQ(unknown[12], 0xFF);
}

TEST(UnLzmaer, CutShortStreamEndsQuietlyWithAPrefix) {
  const Bytes data = SampleData(300'000, 3);
  for (bool known : {true, false}) {
    SCOPED_TRACE(known);
    Bytes input = Compress(data, known);
    // Half the compressed stream is kept, and the test expects success with a strict prefix of the
    // data.
    input.resize(input.size() / 2);
    const Decoded decoded = Decode(input);
    EXPECT_EQ(decoded.result, 0);
    ASSERT_LT(decoded.output.size(), data.size());
    EXPECT_TRUE(std::equal(decoded.output.begin(), decoded.output.end(), data.begin()));
  }
}

TEST(UnLzmaer, StopsReadingAtTheEndOfTheCompressedStream) {
  // The writer never closes the input: the decoder must return on its own.
  const Bytes data = SampleData(100'000, 4);
  // false keeps the writer from ever closing the input pipe.
  const Decoded decoded = Decode(Compress(data, false), false);
  EXPECT_EQ(decoded.result, 0);
  EXPECT_TRUE(decoded.output == data);
}

TEST(UnLzmaer, CorruptStreamFails) {
  Bytes input = Compress(SampleData(100'000, 5), false);
  input[0] = 0xE1;  // properties byte out of range
  testing::internal::CaptureStderr();
  const Decoded decoded = Decode(input);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(decoded.result, 1);
  EXPECT_TRUE(decoded.output.empty());
  // rfind at position 0 tests that stderr starts with the message.
  EXPECT_EQ(err.rfind("lzma_code failed: ", 0), 0u) << err;
}

std::string ReadFile(const std::string& path) {
  std::string text;
  // "e" opens the file close-on-exec. A file that cannot be opened gives an empty string.
  if (FILE* f = std::fopen(path.c_str(), "rbe")) {
    char block[4096];
    for (size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) text.append(block, n);
    std::fclose(f);
  }
  return text;
}

TEST(FileSaver, SavesBytesAndReportsFailures) {
  char folder[] = "/tmp/vt-saver-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/out";
  const std::string payload(250'000, 'z');
  struct Case {
    const char* name;
    const char* target;
    std::string input;
    int result;
  } cases[] = {
      {"closed while empty gives an empty file", nullptr, "", 0},
      {"bytes are saved", nullptr, payload, 0},
      {"a full disk is a failure", "/dev/full", payload, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = std::make_shared<SaveRequest>();
    // Writes to /dev/full fail, and the stage must report 1 for that.
    request->file = std::fopen(c.target ? c.target : path.c_str(), "wbe");
    ASSERT_NE(request->file, nullptr);
    request->input = CreatePipe(4, kPipeLarge);
    // The shared_ptr keeps the request alive for both this thread and the stage. result is read
    // only after join.
    std::thread saver(FileSaverStage, request);
    for (size_t i = 0; i < c.input.size(); i += 100'000) {
      const auto n = static_cast<int32_t>(std::min<size_t>(100'000, c.input.size() - i));
      WritePipe(*request->input, reinterpret_cast<const uint8_t*>(c.input.data() + i), n);
    }
    ClosePipe(*request->input);
    saver.join();
    EXPECT_EQ(request->result, c.result);
    // /dev/full has no content to compare, so only saves to the temporary file are checked.
    if (c.target == nullptr) {
      EXPECT_EQ(ReadFile(path), c.input);
    }
  }
  std::remove(path.c_str());
  rmdir(folder);
}

TEST(FileReader, StreamsAWholeFile) {
  char name[] = "/tmp/vt-reader-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // 700001 is 13 × 51200 + 34401, so the last block the stage reads is a partial one.
  const Bytes data = SampleData(700'001, 6);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  auto pipe = StartFileReader(std::fopen(name, "rbe"));
  Bytes got;
  std::vector<uint8_t> block(65536);
  for (int32_t n; (n = ReadPipe(*pipe, block.data(), 65536)) > 0;) {
    got.insert(got.end(), block.begin(), block.begin() + n);
  }
  EXPECT_TRUE(got == data);
  unlink(name);
}

TEST(FileReader, StopsWhenTheReaderClosesThePipe) {
  // The source never ends (a pipe whose write end stays open): only closing the
  // StreamPipe can stop the stage, which then closes its end of the source.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  auto stream = StartFileReader(fdopen(fds[0], "rb"));
  // The stage reads whole 51200-byte blocks.
  const std::string chunk(51200, 'x');
  ASSERT_EQ(write(fds[1], chunk.data(), chunk.size()), 51200);
  // Non-blocking, so the writes below fail instead of hanging once the OS pipe is full.
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  uint8_t block[16];
  // A byte arriving proves the stage is running before the StreamPipe is closed.
  ASSERT_GT(ReadPipe(*stream, block, sizeof block), 0);
  ClosePipe(*stream);
  // Wake the stage's blocking read so it sees the closed pipe.
  signal(SIGPIPE, SIG_IGN);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool readerGone = false;
  while (!readerGone && std::chrono::steady_clock::now() < deadline) {
    if (write(fds[1], chunk.data(), chunk.size()) < 0 && errno == EPIPE) readerGone = true;
    pollfd p{fds[1], POLLERR, 0};
    // POLLERR on the write end also signals that the read end has been closed. poll waits up to
    // 100 ms per round, bounded by the 30-second deadline.
    if (poll(&p, 1, 100) > 0 && (p.revents & POLLERR)) readerGone = true;
  }
  EXPECT_TRUE(readerGone);
  close(fds[1]);
}

}  // namespace
