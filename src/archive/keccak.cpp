// Keccak-f[1600] and the 136-byte-rate sponge, written for 64-bit lanes.
#include "archive/keccak.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// One constant per round, indexed by the round number (0 to 23); the round XORs it into lane 0
// only, at the chi step.
constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

inline uint64_t Rotl(uint64_t v, int n) { return std::rotl(v, n); }

// memcpy reads from any alignment, and the swap on big-endian hosts makes byte 0 of the block the
// lowest byte of the lane on every host.
inline uint64_t LoadLittle64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// The inverse of LoadLittle64, so digest bytes come out in the same order on any host.
inline void StoreLittle64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

// XORs one full block (17 lanes) into the state and permutes.
inline void AbsorbBlock(uint64_t lanes[25], const uint8_t* block) {
  // 136 / 8 = 17 lanes, so `block` must hold 136 readable bytes; lanes 17 to 24 are never touched
  // by input.
  for (size_t i = 0; i < kKeccakRate / 8; ++i) lanes[i] ^= LoadLittle64(block + 8 * i);
  KeccakPermute(lanes);
}

}  // namespace

// The lanes live in locals for the whole permutation so the compiler can keep them in
// registers; theta, rho+pi and chi are written out lane by lane.
template <int Variant>
__attribute__((always_inline)) inline void PermuteLanes(uint64_t lanes[25]) {
  uint64_t a0 = lanes[0], a1 = lanes[1], a2 = lanes[2], a3 = lanes[3], a4 = lanes[4];
  uint64_t a5 = lanes[5], a6 = lanes[6], a7 = lanes[7], a8 = lanes[8], a9 = lanes[9];
  uint64_t a10 = lanes[10], a11 = lanes[11], a12 = lanes[12], a13 = lanes[13], a14 = lanes[14];
  uint64_t a15 = lanes[15], a16 = lanes[16], a17 = lanes[17], a18 = lanes[18], a19 = lanes[19];
  uint64_t a20 = lanes[20], a21 = lanes[21], a22 = lanes[22], a23 = lanes[23], a24 = lanes[24];

  // All 25 b values are computed from the old a values before any a is overwritten; writing a
  // earlier would feed a half-updated state into later lanes.
  for (int round = 0; round < 24; ++round) {
    // theta: column parities
    const uint64_t c0 = a0 ^ a5 ^ a10 ^ a15 ^ a20;
    const uint64_t c1 = a1 ^ a6 ^ a11 ^ a16 ^ a21;
    const uint64_t c2 = a2 ^ a7 ^ a12 ^ a17 ^ a22;
    const uint64_t c3 = a3 ^ a8 ^ a13 ^ a18 ^ a23;
    const uint64_t c4 = a4 ^ a9 ^ a14 ^ a19 ^ a24;
    // d[x] is c[x-1] XOR rotl(c[x+1], 1) with x taken mod 5, so d0 uses c4 and c1.
    const uint64_t d0 = c4 ^ Rotl(c1, 1);
    const uint64_t d1 = c0 ^ Rotl(c2, 1);
    const uint64_t d2 = c1 ^ Rotl(c3, 1);
    const uint64_t d3 = c2 ^ Rotl(c4, 1);
    const uint64_t d4 = c3 ^ Rotl(c0, 1);

    // theta applied, then rho (rotation) and pi (lane (x, y) moves to (y, 2x + 3y))
    const uint64_t b0 = a0 ^ d0;
    // Each b is named by its destination index x + 5y: a6 is (1,1), which moves to (1, 2+3 = 5 mod
    // 5 = 0), index 1.
    const uint64_t b1 = Rotl(a6 ^ d1, 44);
    const uint64_t b2 = Rotl(a12 ^ d2, 43);
    const uint64_t b3 = Rotl(a18 ^ d3, 21);
    const uint64_t b4 = Rotl(a24 ^ d4, 14);
    // a3 is (3,0), which moves to (0, 6 mod 5 = 1), index 5.
    const uint64_t b5 = Rotl(a3 ^ d3, 28);
    const uint64_t b6 = Rotl(a9 ^ d4, 20);
    const uint64_t b7 = Rotl(a10 ^ d0, 3);
    const uint64_t b8 = Rotl(a16 ^ d1, 45);
    const uint64_t b9 = Rotl(a22 ^ d2, 61);
    const uint64_t b10 = Rotl(a1 ^ d1, 1);
    const uint64_t b11 = Rotl(a7 ^ d2, 6);
    const uint64_t b12 = Rotl(a13 ^ d3, 25);
    const uint64_t b13 = Rotl(a19 ^ d4, 8);
    const uint64_t b14 = Rotl(a20 ^ d0, 18);
    const uint64_t b15 = Rotl(a4 ^ d4, 27);
    const uint64_t b16 = Rotl(a5 ^ d0, 36);
    const uint64_t b17 = Rotl(a11 ^ d1, 10);
    const uint64_t b18 = Rotl(a17 ^ d2, 15);
    const uint64_t b19 = Rotl(a23 ^ d3, 56);
    const uint64_t b20 = Rotl(a2 ^ d2, 62);
    const uint64_t b21 = Rotl(a8 ^ d3, 55);
    const uint64_t b22 = Rotl(a14 ^ d4, 39);
    const uint64_t b23 = Rotl(a15 ^ d0, 41);
    const uint64_t b24 = Rotl(a21 ^ d1, 2);

    // chi within each row, iota on lane 0
    a0 = b0 ^ (~b1 & b2) ^ kRoundConstants[round];
    a1 = b1 ^ (~b2 & b3);
    a2 = b2 ^ (~b3 & b4);
    // Each row of five lanes wraps around: the fourth and fifth lanes of a row use its first lane.
    a3 = b3 ^ (~b4 & b0);
    a4 = b4 ^ (~b0 & b1);
    a5 = b5 ^ (~b6 & b7);
    a6 = b6 ^ (~b7 & b8);
    a7 = b7 ^ (~b8 & b9);
    a8 = b8 ^ (~b9 & b5);
    a9 = b9 ^ (~b5 & b6);
    a10 = b10 ^ (~b11 & b12);
    a11 = b11 ^ (~b12 & b13);
    a12 = b12 ^ (~b13 & b14);
    a13 = b13 ^ (~b14 & b10);
    a14 = b14 ^ (~b10 & b11);
    a15 = b15 ^ (~b16 & b17);
    a16 = b16 ^ (~b17 & b18);
    a17 = b17 ^ (~b18 & b19);
    a18 = b18 ^ (~b19 & b15);
    a19 = b19 ^ (~b15 & b16);
    a20 = b20 ^ (~b21 & b22);
    a21 = b21 ^ (~b22 & b23);
    a22 = b22 ^ (~b23 & b24);
    a23 = b23 ^ (~b24 & b20);
    a24 = b24 ^ (~b20 & b21);
  }

  // The caller's array only changes here, once all 24 rounds are done.
  lanes[0] = a0; lanes[1] = a1; lanes[2] = a2; lanes[3] = a3; lanes[4] = a4;
  lanes[5] = a5; lanes[6] = a6; lanes[7] = a7; lanes[8] = a8; lanes[9] = a9;
  lanes[10] = a10; lanes[11] = a11; lanes[12] = a12; lanes[13] = a13; lanes[14] = a14;
  lanes[15] = a15; lanes[16] = a16; lanes[17] = a17; lanes[18] = a18; lanes[19] = a19;
  lanes[20] = a20; lanes[21] = a21; lanes[22] = a22; lanes[23] = a23; lanes[24] = a24;
}

namespace {

// Variant is not used in the body; it only gives each wrapper its own instantiation to inline.
void PermuteGeneric(uint64_t lanes[25]) { PermuteLanes<0>(lanes); }

#if defined(__x86_64__)
// chi's "and not" is one instruction with BMI1; that alone is worth about 15%.
__attribute__((target("bmi"))) void PermuteBmi(uint64_t lanes[25]) { PermuteLanes<1>(lanes); }
#endif

using PermuteFn = void (*)(uint64_t*);

PermuteFn ChoosePermute() {
#if defined(__x86_64__)
  // The test is made on the CPU actually running the code, not the one that built it.
  if (__builtin_cpu_supports("bmi")) return &PermuteBmi;
#endif
  return &PermuteGeneric;
}

}  // namespace

void KeccakPermute(uint64_t lanes[25]) {
  // The static is initialized once and thread-safely, so the CPU check runs only on the first
  // call.
  static const PermuteFn permute = ChoosePermute();
  permute(lanes);
}

// All-zero lanes and a pendingCount of 0 are the sponge's starting state; the state must be reset
// this way before every new digest.
void KeccakInit(KeccakState& state) { std::memset(&state, 0, sizeof state); }

void KeccakAbsorb(KeccakState& state, const uint8_t* bytes, size_t count) {
  // Example: with 100 bytes pending and 50 new ones, take = min(50, 36) = 36 fills the block and
  // absorbs it, and the other 14 bytes end up pending.
  if (state.pendingCount > 0) {
    const size_t take = std::min(count, kKeccakRate - state.pendingCount);
    std::memcpy(state.pending + state.pendingCount, bytes, take);
    state.pendingCount += take;
    bytes += take;
    count -= take;
    // An incomplete block is kept until more bytes arrive or KeccakFinish pads it.
    if (state.pendingCount < kKeccakRate) return;
    AbsorbBlock(state.lanes, state.pending);
    state.pendingCount = 0;
  }
  // Whole blocks straight from the caller's buffer.
  for (; count >= kKeccakRate; bytes += kKeccakRate, count -= kKeccakRate) {
    AbsorbBlock(state.lanes, bytes);
  }
  // pendingCount is 0 here, either from the start or after the flush above, so the leftover goes
  // to the front of `pending`.
  if (count > 0) {
    std::memcpy(state.pending, bytes, count);
    state.pendingCount = count;
  }
}

void KeccakFinish(KeccakState& state, uint8_t padByte, uint8_t out[kKeccakDigestSize]) {
  std::memset(state.pending + state.pendingCount, 0, kKeccakRate - state.pendingCount);
  // pendingCount is always below 136, since full blocks are absorbed as soon as they fill.
  state.pending[state.pendingCount] ^= padByte;
  // With 135 bytes pending, both pad bytes land on byte 135 and combine: 0x01 ^ 0x80 = 0x81.
  state.pending[kKeccakRate - 1] ^= 0x80;
  AbsorbBlock(state.lanes, state.pending);
  // The lanes are not cleared, so the state cannot start another digest without KeccakInit.
  state.pendingCount = 0;
  // 32 / 8 = 4, so lanes 0 to 3 make up the digest.
  for (size_t i = 0; i < kKeccakDigestSize / 8; ++i) StoreLittle64(out + 8 * i, state.lanes[i]);
}
