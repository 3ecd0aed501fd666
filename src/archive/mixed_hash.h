// The `mixed` digest: SHA-256 and legacy Keccak-256 of the same bytes, side by side.
#pragma once

#include <tomcrypt.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

constexpr size_t kMixedDigestSize = 64;
using MixedDigest = std::array<uint8_t, kMixedDigestSize>;

// Registers the "sha256", "sha3_256" (legacy Keccak-256) and "mixed" descriptors with
// LibTomCrypt and starts a digest in `state`. 1 on success, 0 on failure.
int RegisterMixedHash(hash_state* state);
bool MixedHashUpdate(hash_state* state, const uint8_t* bytes, size_t count);
// Finishes the digest (and releases what the state holds); none when done failed.
std::optional<MixedDigest> MixedHashFinish(hash_state* state);

// One-shot helper for packagers and tests.
MixedDigest MixedHashOf(const uint8_t* bytes, size_t count);
