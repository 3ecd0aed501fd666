// Tests of the Keccak sponge and the mixed digest descriptors.
#include "archive/mixed_hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "archive/keccak.h"
#include "support/archive_keys.h"

namespace {

// Expected hex digests of "abc" and of the empty input. A mixed digest's hex is the SHA-256 part
// followed by the Keccak part, as the cases below concatenate them.
const std::string kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kAbcKeccak = "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45";
const std::string kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kEmptyKeccak = "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470";

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A fixed seed makes every run hash the same bytes, so a failure reproduces. Each byte is the low
// 8 bits of one generator output.
std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(count);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

std::string Hex(const MixedDigest& d) { return HexOf(d.data(), d.size()); }

// The pad byte selects the variant: kKeccakPadLegacy gives the mixed digest's second half, and
// kKeccakPadSha3 gives the SHA3-256 standard.
std::string KeccakHex(const std::vector<uint8_t>& data, uint8_t pad) {
  KeccakState state;
  KeccakInit(state);
  KeccakAbsorb(state, data.data(), data.size());
  uint8_t out[kKeccakDigestSize];
  KeccakFinish(state, pad, out);
  return HexOf(out, sizeof out);
}

// OpenSSL's separate SHA3-256 implementation serves as the reference for the shared permutation.
std::string OpenSslSha3Hex(const std::vector<uint8_t>& data) {
  uint8_t out[32];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &length, EVP_sha3_256(), nullptr), 1);
  return HexOf(out, length);
}

// Digest through the registered descriptor, fed in pieces of the given sizes (cycled).
std::string DescriptorHex(const std::vector<uint8_t>& data, const std::vector<size_t>& pieces) {
  // Registration leaves a hash started in state, so the updates continue it and MixedHashFinish
  // releases it. Piece sizes cycle and the last one is clipped: {7, 129} over 5000 bytes feeds 7,
  // 129, 7 and so on, ending with 7 and a clipped 97. Empty data makes no update call at all.
  hash_state state{};
  EXPECT_EQ(RegisterMixedHash(&state), 1);
  size_t offset = 0;
  for (size_t i = 0; offset < data.size(); ++i) {
    const size_t take = std::min(pieces[i % pieces.size()], data.size() - offset);
    EXPECT_TRUE(MixedHashUpdate(&state, data.data() + offset, take));
    offset += take;
  }
  auto digest = MixedHashFinish(&state);
  EXPECT_TRUE(digest.has_value());
  return digest ? Hex(*digest) : "";
}

TEST(MixedHash, ReferenceValues) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"abc", "abc", kAbcSha256 + kAbcKeccak},
      {"empty", "", kEmptySha256 + kEmptyKeccak},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = Bytes(c.input);
    EXPECT_EQ(Hex(MixedHashOf(data.data(), data.size())), c.expected);
    // A single piece larger than the data gives one update, or none for the empty input.
    EXPECT_EQ(DescriptorHex(data, {data.size() + 1}), c.expected);
  }
}

TEST(MixedHash, AbcFedLetterByLetterMatchesOneCall) {
  EXPECT_EQ(DescriptorHex(Bytes("abc"), {1}), kAbcSha256 + kAbcKeccak);
}

TEST(MixedHash, SplitFeedingDependsOnlyOnTheBytes) {
  // Lengths around the 136-byte sponge block and the 64-byte SHA block.
  const auto data = RandomBytes(5000, 7);
  // The reference is the one-shot function over the whole buffer.
  const std::string whole = Hex(MixedHashOf(data.data(), data.size()));
  // {271, 1, 3} mixes a piece longer than one sponge block with tiny ones. {4999} leaves one byte
  // for a second update.
  const std::vector<std::vector<size_t>> splits = {
      {1}, {7, 129}, {135}, {136}, {137}, {64, 72}, {271, 1, 0 + 3}, {4999},
  };
  for (const auto& pieces : splits) {
    SCOPED_TRACE(pieces.front());
    EXPECT_EQ(DescriptorHex(data, pieces), whole);
  }
}

TEST(MixedHash, LargeUpdatesAfterPartialBlocksDependOnlyOnTheBytes) {
  // Updates of 512 KiB and more hash their halves concurrently; bytes left pending by a
  // small update before them must still come first in both halves.
  const auto data = RandomBytes(2500000, 11);
  // 2500000 bytes leave room for several updates of 512 KiB or more in every split.
  const std::string whole = Hex(MixedHashOf(data.data(), data.size()));
  // {524287, 524289} alternates one byte below and one byte above 524288.
  const std::vector<std::vector<size_t>> splits = {
      {1, 700001}, {524288}, {524287, 524289}, {63, 1048576, 137},
  };
  for (const auto& pieces : splits) {
    SCOPED_TRACE(pieces.front());
    EXPECT_EQ(DescriptorHex(data, pieces), whole);
  }
}

TEST(MixedHash, HalvesAreSha256AndLegacyKeccak) {
  // 1048583 bytes: large enough for the halves to be hashed on two threads.
  for (size_t length : {0u, 1u, 135u, 136u, 137u, 272u, 1000u, 65536u, 1048583u}) {
    SCOPED_TRACE(length);
    const auto data = RandomBytes(length, static_cast<uint32_t>(length));
    const std::string mixed = Hex(MixedHashOf(data.data(), data.size()));
    uint8_t sha[32];
    unsigned int shaLength = 0;
    // OpenSSL's SHA-256 checks the first 64 hex characters, which are the digest's first 32 bytes.
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), sha, &shaLength, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(mixed.substr(0, 64), HexOf(sha, shaLength));
    EXPECT_EQ(mixed.substr(64), KeccakHex(data, kKeccakPadLegacy));
  }
}

TEST(Keccak, Sha3PaddingMatchesOpenSsl) {
  // The same permutation with the standard's pad byte must agree with OpenSSL's SHA3-256,
  // which checks the permutation and the absorbing independently of our reference values.
  for (size_t length : {0u, 3u, 135u, 136u, 137u, 500u, 10000u}) {
    SCOPED_TRACE(length);
    const auto data = RandomBytes(length, 100 + static_cast<uint32_t>(length));
    EXPECT_EQ(KeccakHex(data, kKeccakPadSha3), OpenSslSha3Hex(data));
  }
  EXPECT_EQ(KeccakHex(Bytes("abc"), kKeccakPadSha3).substr(0, 8), "3a985da7");
  // The standard's pad gives a different "abc" digest than the legacy pad, so the pad byte has an
  // effect.
  EXPECT_NE(KeccakHex(Bytes("abc"), kKeccakPadSha3), kAbcKeccak);
}

TEST(MixedHash, DescriptorsHaveTheirTableFields) {
  hash_state state{};
  // Registration fills the descriptor table; the following finish releases the state it started.
  ASSERT_EQ(RegisterMixedHash(&state), 1);
  MixedHashFinish(&state);
  struct Case {
    const char* name;
    unsigned char id;
    unsigned long hashSize;
    std::vector<unsigned long> oid;
  } cases[] = {
      {"sha256", 0, 32, {2, 16, 840, 1, 101, 3, 4, 2, 1}},
      {"sha3_256", 21, 32, {1, 3, 14, 3, 2, 53}},
      {"mixed", 20, 64, {1, 3, 14, 3, 2, 52}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // find_hash is LibTomCrypt's lookup by name; a negative index means the name is not
    // registered.
    const int index = find_hash(c.name);
    ASSERT_GE(index, 0);
    const auto& d = hash_descriptor[index];
    EXPECT_EQ(d.ID, c.id);
    EXPECT_EQ(d.hashsize, c.hashSize);
    EXPECT_EQ(d.blocksize, 64u);
    ASSERT_EQ(d.OIDlen, c.oid.size());
    EXPECT_EQ(std::vector<unsigned long>(d.OID, d.OID + d.OIDlen), c.oid);
    EXPECT_EQ(d.hmac_block, nullptr);
  }
  // Only the SHA-256 descriptor carries a self-test; the mixed one has none.
  EXPECT_NE(hash_descriptor[find_hash("sha256")].test, nullptr);
  EXPECT_EQ(hash_descriptor[find_hash("mixed")].test, nullptr);
}

TEST(MixedHash, RegisteringAgainKeepsTheSameSlots) {
  hash_state first{}, second{};
  ASSERT_EQ(RegisterMixedHash(&first), 1);
  const int index = find_hash("mixed");
  ASSERT_EQ(RegisterMixedHash(&second), 1);
  // Registering again must not add a second slot. Both states are still started, and each is
  // finished separately.
  EXPECT_EQ(find_hash("mixed"), index);
  EXPECT_TRUE(MixedHashFinish(&first).has_value());
  EXPECT_TRUE(MixedHashFinish(&second).has_value());
}

TEST(MixedHash, LegacyKeccakDescriptorHashesAbc) {
  hash_state state{};
  ASSERT_EQ(RegisterMixedHash(&state), 1);
  MixedHashFinish(&state);
  // The descriptor registered as "sha3_256" yields the legacy Keccak digest kAbcKeccak, not the
  // standard SHA3-256.
  const auto& d = hash_descriptor[find_hash("sha3_256")];
  hash_state keccak{};
  uint8_t out[32];
  ASSERT_EQ(d.init(&keccak), CRYPT_OK);
  ASSERT_EQ(d.process(&keccak, reinterpret_cast<const unsigned char*>("abc"), 3), CRYPT_OK);
  ASSERT_EQ(d.done(&keccak, out), CRYPT_OK);
  EXPECT_EQ(HexOf(out, 32), kAbcKeccak);
}

TEST(MixedHash, FinishWithoutStartFails) {
  hash_state state{};
  ASSERT_EQ(RegisterMixedHash(&state), 1);
  ASSERT_TRUE(MixedHashFinish(&state).has_value());
  // The state was released by the first finish.
  EXPECT_FALSE(MixedHashFinish(&state).has_value());
  // An update after the release fails as well.
  EXPECT_FALSE(MixedHashUpdate(&state, reinterpret_cast<const uint8_t*>("x"), 1));
}

}  // namespace
