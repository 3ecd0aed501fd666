// Keccak sponge with a 136-byte rate (Keccak-256 and SHA3-256 differ only in the pad byte).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kKeccakRate = 136;
constexpr size_t kKeccakDigestSize = 32;
// First padding byte: the original submission's plain pad10*1, and SHA3's domain bits.
constexpr uint8_t kKeccakPadLegacy = 0x01;
constexpr uint8_t kKeccakPadSha3 = 0x06;

struct KeccakState {
  uint64_t lanes[25];            // the 1600-bit state, lane x + 5y
  uint8_t pending[kKeccakRate];  // bytes of an incomplete block not absorbed yet
  size_t pendingCount;           // how many bytes of `pending` are used
};

void KeccakInit(KeccakState& state);
void KeccakAbsorb(KeccakState& state, const uint8_t* bytes, size_t count);
// Pads with `padByte` ... 0x80 and writes the first 32 bytes of the state.
void KeccakFinish(KeccakState& state, uint8_t padByte, uint8_t out[kKeccakDigestSize]);
// The Keccak-f[1600] permutation, 24 rounds.
void KeccakPermute(uint64_t lanes[25]);
