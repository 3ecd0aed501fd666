// Tests of key import and RSASSA-PSS verification over mixed digests.
#include "archive/signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/keccak.h"
#include "support/archive_keys.h"

namespace {

MixedDigest DigestOf(const std::string& text) {
  return MixedHashOf(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

struct Verified {
  bool result;
  std::string console;
};

// Captures standard output around the call, because the verifier reports its steps there.
Verified Verify(const std::vector<uint8_t>& signature, const MixedDigest& digest, rsa_key* key) {
  testing::internal::CaptureStdout();
  const bool result = VerifyArchiveSignature(signature.data(), signature.size(), digest, key);
  return {result, testing::internal::GetCapturedStdout()};
}

// Goes through DER export and import, so the verifier sees a key as ImportPublicKey builds it. The
// caller frees it with FreePublicKey.
rsa_key* ImportedPublicKey(int bits) {
  const auto der = PublicKeyDer(TestKeyPair(bits));
  rsa_key* key = ImportPublicKey(der.data(), der.size());
  EXPECT_NE(key, nullptr);
  return key;
}

TEST(Signature, RoundTripWith4096BitKey) {
  rsa_key* key = ImportedPublicKey(4096);
  const auto digest = DigestOf("archive bytes");
  const auto signature = SignDigest(digest, TestKeyPair(4096));
  // A 4096-bit modulus is 512 bytes, and the signature is as long as the modulus.
  EXPECT_EQ(signature.size(), 512u);
  const auto verified = Verify(signature, digest, key);
  EXPECT_TRUE(verified.result);
  // On success the decode notice is the only output.
  EXPECT_EQ(verified.console, "Doing PSS decode\n");
  FreePublicKey(key);
}

TEST(Signature, RejectionCases) {
  rsa_key* key = ImportedPublicKey(2048);
  rsa_key* otherKey = ImportedPublicKey(3072);
  const auto digest = DigestOf("archive bytes");
  const auto good = SignDigest(digest, TestKeyPair(2048));

  auto flipped = good;
  // Flips the lowest bit of byte 100.
  flipped[100] ^= 0x01;
  ASSERT_FALSE(good.empty());
  std::vector<uint8_t> shortened(good.begin(), good.end() - 1);
  auto lengthened = good;
  lengthened.push_back(0);
  // The Keccak half computed with the SHA3 standard's padding.
  MixedDigest sha3Digest = digest;
  KeccakState sha3;
  KeccakInit(sha3);
  KeccakAbsorb(sha3, reinterpret_cast<const uint8_t*>("archive bytes"), 13);
  KeccakFinish(sha3, kKeccakPadSha3, sha3Digest.data() + 32);
  ASSERT_NE(sha3Digest, digest);

  // The cases show the order of checks. With no key nothing runs; a length other than the key's
  // modulus fails before decoding. The rest decode and then fail, including a 32-byte salt, so a
  // 64-byte salt is required.
  const std::string kFailed = "ERROR - signature verification failed.\n";
  struct Case {
    const char* name;
    std::vector<uint8_t> signature;
    MixedDigest digest;
    rsa_key* key;
    std::string console;
  } cases[] = {
      {"no key: nothing printed", good, digest, nullptr, ""},
      {"signature of another digest", good, DigestOf("archive bytez"), key, "Doing PSS decode\n"},
      {"digest with a changed half", good, sha3Digest, key, "Doing PSS decode\n"},
      // A random encoded message: the library may or may not report it as malformed.
      {"one flipped bit", flipped, digest, key, "Doing PSS decode\n*"},
      {"one byte short", shortened, digest, key, kFailed},
      {"one byte long", lengthened, digest, key, kFailed},
      {"empty signature", {}, digest, key, kFailed},
      {"key of another size", good, digest, otherKey, kFailed},
      {"salt 32 instead of 64", SignDigest(digest, TestKeyPair(2048), 32), digest, key,
       "Doing PSS decode\n" + kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verified = Verify(c.signature, c.digest, c.key);
    EXPECT_FALSE(verified.result);
    // A trailing "*" in the expected text accepts the prefix with or without the failure line.
    if (c.console.ends_with("*")) {
      const std::string prefix = c.console.substr(0, c.console.size() - 1);
      EXPECT_TRUE(verified.console == prefix || verified.console == prefix + kFailed)
          << verified.console;
    } else {
      EXPECT_EQ(verified.console, c.console);
    }
  }
  FreePublicKey(key);
  FreePublicKey(otherKey);
}

TEST(Signature, WrongKeyOfTheSameSizeFails) {
  // A second 2048-bit pair: keyed by a different size request to get another cached key.
  rsa_key* signer = TestKeyPair(2048);
  const auto digest = DigestOf("x");
  const auto signature = SignDigest(digest, signer);
  // The 2056 request yields a distinct cached pair, whose public key is then imported.
  auto der = PublicKeyDer(TestKeyPair(2056));
  rsa_key* other = ImportPublicKey(der.data(), der.size());
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(Verify(signature, digest, other).result);
  FreePublicKey(other);
}

TEST(Signature, ImportFailuresPrintOneLine) {
  auto der = PublicKeyDer(TestKeyPair(2048));
  // Both inputs must fail: the first 40 bytes of a valid DER key, and 100 bytes of 0x5a.
  const std::vector<uint8_t> truncated(der.begin(), der.begin() + 40);
  const std::vector<uint8_t> garbage(100, 0x5a);
  for (const std::vector<uint8_t>* input : {&truncated, &garbage}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(ImportPublicKey(input->data(), input->size()), nullptr);
    // Each failure prints exactly one error line.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR - unable to import public key.\n");
  }
}

TEST(Signature, ImportsSpkiWithThePackagedSize) {
  const auto der = PublicKeyDer(TestKeyPair(4096));
  // 550 bytes is the DER size of the 4096-bit public key in this encoding.
  EXPECT_EQ(der.size(), 550u);
  rsa_key* key = ImportPublicKey(der.data(), der.size());
  ASSERT_NE(key, nullptr);
  // rsa_get_size reports the modulus size in bytes.
  EXPECT_EQ(rsa_get_size(key), 512);
  EXPECT_EQ(PublicKeyFingerprint(key), PublicKeyFingerprint(TestKeyPair(4096)));
  EXPECT_NE(PublicKeyFingerprint(key), PublicKeyFingerprint(TestKeyPair(2048)));
  FreePublicKey(key);
}

TEST(Signature, ProcessWideKeyIsReplaceable) {
  // Requires that no earlier test in the process left a key set. The test restores null at the
  // end.
  EXPECT_EQ(GetArchivePublicKey(), nullptr);
  rsa_key* key = ImportedPublicKey(2048);
  SetArchivePublicKey(key);
  EXPECT_EQ(GetArchivePublicKey(), key);
  SetArchivePublicKey(nullptr);
  EXPECT_EQ(GetArchivePublicKey(), nullptr);
}

}  // namespace
