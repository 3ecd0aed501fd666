// Tests of the StreamPipe ring: states, blocking, closing and delimiter reads.
#include "stream/pipe.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stream/pipe_strings.h"

namespace {


// Passes the string's bytes and length to WritePipe and returns its result unchanged, so -1 from a
// closed pipe comes back as -1.
int32_t Write(StreamPipe& pipe, const std::string& text) {
  return WritePipe(pipe, reinterpret_cast<const uint8_t*>(text.data()),
                   static_cast<int32_t>(text.size()));
}

// One step of a single-threaded scenario on an 8-byte pipe.
enum class Op { kWrite, kRead, kUntil, kClose };
// Each step reads only the fields its op needs: kWrite uses data, kRead and kUntil use size and
// got, and kClose uses neither. Every step checks result, readPos and writePos afterwards.
struct Step {
  Op op;
  std::string data;      // bytes to write
  int32_t size;          // read size / destination capacity
  int32_t result;        // expected return value
  std::string got;       // expected bytes copied
  int32_t readPos;       // expected ring positions afterwards
  int32_t writePos;
};
struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// Each scenario runs on its own fresh 8-byte pipe, so no state carries over from one scenario to
// the next.
void RunScenario(const Scenario& scenario) {
  SCOPED_TRACE(scenario.name);
  auto pipe = CreatePipe(1, 8);
  for (size_t i = 0; i < scenario.steps.size(); ++i) {
    const Step& s = scenario.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    // The buffer has four spare bytes filled with 0xEE, so a copy past the reported length changes
    // a byte that should stay 0xEE. The max with 0 keeps a negative size from turning into a huge
    // vector.
    std::vector<uint8_t> out(std::max(s.size, 0) + 4, 0xEE);
    int32_t result = 0;
    switch (s.op) {
      case Op::kWrite: result = Write(*pipe, s.data); break;
      case Op::kRead: result = ReadPipe(*pipe, out.data(), s.size); break;
      case Op::kUntil: result = ReadPipeUntil(*pipe, out.data(), s.size, '|'); break;
      // ClosePipe returns nothing, so result stays 0 and close steps must expect 0.
      case Op::kClose: ClosePipe(*pipe); break;
    }
    EXPECT_EQ(result, s.result);
    if (s.op == Op::kRead || s.op == Op::kUntil) {
      // The count of copied bytes is the result clamped to 0..size. -1 means nothing was copied.
      // An oversized item reports its full length but copies only size bytes: result 6 with size 3
      // compares 3 bytes, "abc".
      const size_t copied = std::min<int32_t>(std::max(result, 0), s.size);
      EXPECT_EQ(std::string(out.begin(), out.begin() + copied), s.got);
      EXPECT_EQ(out[copied], 0xEE) << "wrote past the bytes it reported";
    }
    EXPECT_EQ(pipe->readPos, s.readPos);
    EXPECT_EQ(pipe->writePos, s.writePos);
  }
}

// The scenarios fix the ring rules: writePos -1 means empty, writePos equal to readPos means full,
// and emptying the ring resets readPos to 0. In "write wraps around", 6 bytes land at 6,7,0,1,2,3,
// which leaves writePos at 4. The next read then takes the 7 remaining bytes and the ring is empty
// again.
TEST(StreamPipe, SingleThreadScenarios) {
  const Scenario scenarios[] = {
      {"empty pipe has writePos -1", {{Op::kWrite, "", 0, 0, "", 0, -1}}},
      {"write of length 0 changes nothing",
       {{Op::kWrite, "abc", 0, 3, "", 0, 3}, {Op::kWrite, "", 0, 0, "", 0, 3}}},
      {"partial read keeps the rest",
       {{Op::kWrite, "abcdef", 0, 6, "", 0, 6}, {Op::kRead, "", 4, 4, "abcd", 4, 6},
        {Op::kRead, "", 10, 2, "ef", 0, -1}}},
      {"read of all bytes resets the ring to index 0",
       {{Op::kWrite, "abc", 0, 3, "", 0, 3}, {Op::kRead, "", 3, 3, "abc", 0, -1},
        {Op::kWrite, "xy", 0, 2, "", 0, 2}}},
      {"full pipe: writePos equals readPos",
       {{Op::kWrite, "abcdefgh", 0, 8, "", 0, 0}}},
      {"write wraps around the end",
       {{Op::kWrite, "abcdef", 0, 6, "", 0, 6}, {Op::kRead, "", 5, 5, "abcde", 5, 6},
        {Op::kWrite, "123456", 0, 6, "", 5, 4}, {Op::kRead, "", 8, 7, "f123456", 0, -1}}},
      {"wrapped full pipe",
       {{Op::kWrite, "abcdef", 0, 6, "", 0, 6}, {Op::kRead, "", 3, 3, "abc", 3, 6},
        {Op::kWrite, "12345", 0, 5, "", 3, 3}, {Op::kRead, "", 8, 8, "def12345", 0, -1}}},
      {"write into a closed pipe with room succeeds",
       {{Op::kClose, "", 0, 0, "", 0, -1}, {Op::kWrite, "abc", 0, 3, "", 0, 3},
        {Op::kRead, "", 8, 3, "abc", 0, -1}, {Op::kRead, "", 8, -1, "", 0, -1}}},
      {"write into a closed pipe without room fails",
       {{Op::kWrite, "abcdef", 0, 6, "", 0, 6}, {Op::kClose, "", 0, 0, "", 0, 6},
        {Op::kWrite, "xyz", 0, -1, "", 0, 6}}},
      {"write longer than the capacity fails once closed",
       {{Op::kClose, "", 0, 0, "", 0, -1}, {Op::kWrite, "123456789", 0, -1, "", 0, -1}}},
      {"closed pipe gives its bytes, then -1",
       {{Op::kWrite, "ab", 0, 2, "", 0, 2}, {Op::kClose, "", 0, 0, "", 0, 2},
        {Op::kRead, "", 1, 1, "a", 1, 2}, {Op::kRead, "", 1, 1, "b", 0, -1},
        {Op::kRead, "", 1, -1, "", 0, -1}}},
      {"closing twice has no effect",
       {{Op::kClose, "", 0, 0, "", 0, -1}, {Op::kClose, "", 0, 0, "", 0, -1},
        {Op::kRead, "", 4, -1, "", 0, -1}}},
      {"delimited items in order",
       {{Op::kWrite, "ab|c|", 0, 5, "", 0, 5}, {Op::kUntil, "", 8, 3, "ab|", 3, 5},
        {Op::kUntil, "", 8, 2, "c|", 0, -1}}},
      {"delimiter first gives 1",
       {{Op::kWrite, "|x|", 0, 3, "", 0, 3}, {Op::kUntil, "", 8, 1, "|", 1, 3}}},
      {"delimiter wrapped around the end",
       {{Op::kWrite, "abcdef", 0, 6, "", 0, 6}, {Op::kRead, "", 6, 6, "abcdef", 0, -1},
        {Op::kWrite, "1234567", 0, 7, "", 0, 7}, {Op::kRead, "", 6, 6, "123456", 6, 7},
        {Op::kWrite, "89|", 0, 3, "", 6, 2}, {Op::kUntil, "", 8, 4, "789|", 0, -1}}},
      {"closed pipe without delimiter keeps its bytes",
       {{Op::kWrite, "abc", 0, 3, "", 0, 3}, {Op::kClose, "", 0, 0, "", 0, 3},
        {Op::kUntil, "", 8, -1, "", 0, 3}, {Op::kRead, "", 8, 3, "abc", 0, -1}}},
      {"closed pipe with an item still gives it",
       {{Op::kWrite, "ab|c", 0, 4, "", 0, 4}, {Op::kClose, "", 0, 0, "", 0, 4},
        {Op::kUntil, "", 8, 3, "ab|", 3, 4}, {Op::kUntil, "", 8, -1, "", 3, 4}}},
      {"item longer than the destination is removed whole",
       {{Op::kWrite, "abcde|x|", 0, 8, "", 0, 0}, {Op::kUntil, "", 3, 6, "abc", 6, 0},
        {Op::kUntil, "", 3, 2, "x|", 0, -1}}},
  };
  for (const auto& scenario : scenarios) RunScenario(scenario);
}

TEST(StreamPipe, WriteWaitsForRoomThenCompletes) {
  auto pipe = CreatePipe(1, 8);
  ASSERT_EQ(Write(*pipe, "abcdef"), 6);
  int32_t result = 0;
  // The writer needs 6 bytes of room but only 2 are free, so it blocks. result is read only after
  // join.
  std::thread writer([&] { result = Write(*pipe, "123456"); });
  // The writer needs 6 bytes of room; reading everything lets it through.
  std::string got;
  uint8_t out[8];
  // Any result of 0 or less before all 12 bytes arrive fails the test, rather than looping
  // forever.
  while (got.size() < 12) {
    const int32_t n = ReadPipe(*pipe, out, sizeof out);
    ASSERT_GT(n, 0);
    got.append(reinterpret_cast<char*>(out), n);
  }
  writer.join();
  EXPECT_EQ(result, 6);
  EXPECT_EQ(got, "abcdef123456");
}

TEST(StreamPipe, CloseReleasesBlockedWriterAndReader) {
  // "too long" is 8 bytes and can never fit in a 4-byte pipe, so once the pipe is closed the write
  // must fail.
  auto pipe = CreatePipe(1, 4);
  int32_t writeResult = 0;
  std::thread writer([&] { writeResult = Write(*pipe, "too long"); });
  auto empty = CreatePipe(2, 4);
  int32_t readResult = 0;
  int32_t untilResult = 0;
  std::thread reader([&] {
    uint8_t out[4];
    readResult = ReadPipe(*empty, out, 4);
    untilResult = ReadPipeUntil(*empty, out, 4, '|');
  });
  // The close may come before or after the threads block. The single-thread scenarios give -1 in
  // both cases, so the expectations below do not depend on timing.
  ClosePipe(*pipe);
  ClosePipe(*empty);
  writer.join();
  reader.join();
  EXPECT_EQ(writeResult, -1);
  EXPECT_EQ(readResult, -1);
  EXPECT_EQ(untilResult, -1);
}

TEST(StreamPipe, ItemLongerThanThePipeIsTakenOutWhole) {
  // 100 bytes of item through a 16-byte ring: the reader must drain it for the writer.
  auto pipe = CreatePipe(1, 16);
  const std::string item = std::string(99, 'q') + "|";
  std::thread writer([&] {
    // Ten 10-byte pieces, the last ending in '|'. The writer blocks whenever the 16-byte ring is
    // full, until the reader drains it.
    for (size_t i = 0; i < item.size(); i += 10) Write(*pipe, item.substr(i, 10));
    Write(*pipe, "next|");
    ClosePipe(*pipe);
  });
  std::vector<uint8_t> out(8, 0);
  // The delimited read reports the whole 100-byte item but fills only the 8-byte destination, and
  // the rest of the item is dropped.
  EXPECT_EQ(ReadPipeUntil(*pipe, out.data(), 8, '|'), 100);
  EXPECT_EQ(std::string(out.begin(), out.end()), "qqqqqqqq");
  std::vector<uint8_t> next(8, 0);
  // The next item starts right after the dropped item's delimiter.
  EXPECT_EQ(ReadPipeUntil(*pipe, next.data(), 8, '|'), 5);
  EXPECT_EQ(std::string(next.begin(), next.begin() + 5), "next|");
  writer.join();
}

TEST(StreamPipe, TwoThreadStressKeepsEveryByteInOrder) {
  // Random-sized writes against alternating plain and delimited reads, through a ring
  // small enough to wrap and fill constantly.
  std::mt19937 random(1234);
  std::string input;
  // Items of 0 to 59 letters, each ended by '\0'. '\0' is the delimiter the delimited reads below
  // use, so no item is longer than 60 bytes.
  while (input.size() < 2'000'000) {
    const size_t length = random() % 60;
    for (size_t i = 0; i < length; ++i) input += static_cast<char>('a' + random() % 26);
    input += '\0';
  }
  auto pipe = CreatePipe(1, 97);
  std::thread writer([&] {
    std::mt19937 sizes(99);
    for (size_t i = 0; i < input.size();) {
      // Each write is 1 to 97 bytes, never more than the ring's capacity, and is clipped to
      // whatever input remains.
      const size_t n = std::min<size_t>(1 + sizes() % 97, input.size() - i);
      // A failed ASSERT only returns from this lambda. The output comparison then catches the
      // loss.
      ASSERT_EQ(WritePipe(*pipe, reinterpret_cast<const uint8_t*>(input.data() + i),
                          static_cast<int32_t>(n)),
                static_cast<int32_t>(n));
      i += n;
    }
    ClosePipe(*pipe);
  });
  std::string output;
  std::vector<uint8_t> buffer(128);
  // Every third turn does a plain read of 1 to 50 bytes. The other turns do delimited reads into
  // 128 bytes. Both stay within the buffer, and items are at most 60 bytes, so the reported count
  // always equals the bytes copied.
  for (int turn = 0;; ++turn) {
    const int32_t n = turn % 3 == 0
                          ? ReadPipe(*pipe, buffer.data(), 1 + turn % 50)
                          : ReadPipeUntil(*pipe, buffer.data(), 128, 0);
    // A negative result comes only once the pipe is closed and drained, which ends the loop.
    if (n < 0) break;
    output.append(reinterpret_cast<char*>(buffer.data()), n);
  }
  writer.join();
  // The comparison goes through EXPECT_TRUE so a failure does not print both 2 MB strings.
  EXPECT_TRUE(output == input) << "output differs from input";
}

TEST(PipeStrings, StringsNumbersAndCollector) {
  auto pipe = CreatePipe(1, 256);
  // Explicit lengths keep the embedded '\0' terminators, which a plain literal would cut off.
  const std::string stream = std::string("hello\0", 6) + std::string("\0", 1) +
                             std::string("  -42x\0", 7) + std::string("abcdefghij\0", 11) +
                             std::string("tail", 4);
  WritePipe(*pipe, reinterpret_cast<const uint8_t*>(stream.data()),
            static_cast<int32_t>(stream.size()));
  ClosePipe(*pipe);
  Collector collector;
  EXPECT_EQ(ReadPipeString(*pipe, 1024, &collector), "hello");
  EXPECT_EQ(ReadPipeString(*pipe, 1024, &collector), "");
  // The test expects leading spaces to be skipped and parsing to stop at the 'x', giving -42.
  EXPECT_EQ(ReadPipeNumber(*pipe, &collector), -42);
  // Cut to bufferSize - 1 characters, and the next string stays aligned.
  EXPECT_EQ(ReadPipeString(*pipe, 5, &collector), "abcd");
  // "tail" has no terminator and the pipe is closed, so no string is left and the number read
  // after it gives -1.
  EXPECT_EQ(ReadPipeString(*pipe, 1024, &collector), std::nullopt);
  EXPECT_EQ(ReadPipeNumber(*pipe, &collector), -1);
  // The collector stores each item's raw bytes with its '\0': the number's text as written and the
  // cut string as cut. Failed reads add nothing.
  const std::vector<std::string> expected = {std::string("hello\0", 6), std::string("\0", 1),
                                             std::string("  -42x\0", 7),
                                             std::string("abcd\0", 5)};
  EXPECT_EQ(collector.items, expected);
}

TEST(PipeStrings, CollectorHoldsAtMostTenStrings) {
  auto pipe = CreatePipe(1, 256);
  for (int i = 0; i < 12; ++i) Write(*pipe, std::string("s") + std::to_string(i) + '\0');
  Collector collector;
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(ReadPipeString(*pipe, 16, &collector), "s" + std::to_string(i));
  }
  // Twelve strings are read, but only the first kCollectorCapacity are kept, so the last one
  // stored is "s9". Later items are dropped rather than replacing earlier ones.
  ASSERT_EQ(collector.items.size(), kCollectorCapacity);
  EXPECT_EQ(collector.items.back(), std::string("s9\0", 3));
}

}  // namespace
