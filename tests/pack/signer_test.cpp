// Signer: key files, key import rules, signatures the launcher's verifier accepts.
#include "pack/signer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "archive/signature.h"
#include "support/pack_fixtures.h"

namespace {

TEST(Signer, KeyFilesRoundTripAndSign) {
  packtest::TempDir dir;
  std::string error;
  ASSERT_TRUE(WriteKeyFiles(packtest::TestKey(), dir / "k", &error)) << error;
  struct stat st;
  ASSERT_EQ(stat((dir / "k.key").c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits, so the file type bits do not affect the
  // comparison; 0600 means only the owner may read or write.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the private key is not for others to read";

  std::string hex = packtest::ReadFile(dir / "k.pub.hex");
  std::string der = packtest::ReadFile(dir / "k.pub");
  // The hex file must hold exactly the DER bytes of k.pub written as hex, followed by one newline.
  EXPECT_EQ(hex, BytesToHex(reinterpret_cast<const uint8_t*>(der.data()), der.size()) + "\n");
  // With the trailing newline dropped, the file must match the hex that PublicKeyHex derives from
  // the key in memory, so the file and the key agree.
  EXPECT_EQ(hex.substr(0, hex.size() - 1), PublicKeyHex(packtest::TestKey()));

  RsaKeyPtr loaded = LoadPrivateKeyFile(dir / "k.key", &error);
  ASSERT_TRUE(loaded) << error;
  MixedDigest digest = MixedHashOf(reinterpret_cast<const uint8_t*>("abc"), 3);
  auto signature = SignArchiveDigest(digest, loaded.get(), &error);
  ASSERT_TRUE(signature) << error;
  // An RSA signature is as long as the modulus, so 256 bytes means the test key has a 2048-bit
  // modulus.
  EXPECT_EQ(signature->size(), 256u);

  // The test releases the raw rsa_key from ImportPublicKey with FreePublicKey at the end.
  rsa_key* pub = ImportPublicKey(reinterpret_cast<const uint8_t*>(der.data()), der.size());
  ASSERT_NE(pub, nullptr);
  EXPECT_TRUE(VerifyArchiveSignature(signature->data(), signature->size(), digest, pub));
  MixedDigest other = MixedHashOf(reinterpret_cast<const uint8_t*>("abd"), 3);
  // The digest of "abd" differs from that of "abc", so the same signature must fail against it:
  // verification depends on the digest and not only on the key.
  EXPECT_FALSE(VerifyArchiveSignature(signature->data(), signature->size(), other, pub));
  FreePublicKey(pub);
}

TEST(Signer, SignaturesUseSalt64) {
  // PSS signatures are randomised by their salt: two signatures of one digest differ.
  std::string error;
  MixedDigest digest = MixedHashOf(reinterpret_cast<const uint8_t*>("x"), 1);
  auto a = SignArchiveDigest(digest, packtest::TestKey(), &error);
  auto b = SignArchiveDigest(digest, packtest::TestKey(), &error);
  ASSERT_TRUE(a && b);
  // Two signatures of the same digest with the same key can only differ through the salt.
  EXPECT_NE(*a, *b);
  // A verifier that assumes a 32-byte salt rejects them.
  auto der = ExportPublicKeyDer(packtest::TestKey());
  rsa_key* pub = ImportPublicKey(der->data(), der->size());
  int status = -1;
  // The LibTomCrypt call uses PSS padding, the hash registered under "mixed" and a salt length of
  // 32. The return code is ignored; only the status flag is checked.
  rsa_verify_hash_ex(a->data(), a->size(), digest.data(), digest.size(), LTC_PKCS_1_PSS,
                     find_hash("mixed"), 32, &status, pub);
  // status starts at -1, so a call that never sets it also counts as a rejection; 1 would mean the
  // signature verified.
  EXPECT_NE(status, 1);
  FreePublicKey(pub);
}

TEST(Signer, RefusesKeysThatCannotSign) {
  packtest::TempDir dir;
  std::string error;
  ASSERT_TRUE(WriteKeyFiles(packtest::TestKey(), dir / "k", &error));
  packtest::WriteFile(dir / "garbage", "not a key");
  packtest::WriteFile(dir / "empty", "");
  // Each case pairs a file with a substring that the error message must contain.
  struct Case {
    std::string path;
    const char* message;
  } cases[] = {
      {dir / "k.pub", "a public key cannot sign"},
      {dir / "garbage", "not an RSA key"},
      {dir / "empty", "is empty"},
      {dir / "missing", "cannot open key file"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(LoadPrivateKeyFile(c.path, &error)) << c.path;
    // Only a substring is checked, so the rest of the message can change without breaking the
    // test.
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  // The sizes lie on both sides of whatever range GenerateKey accepts, and each refusal must
  // mention "key size".
  for (int bits : {1024, 2047, 16384}) {
    EXPECT_FALSE(GenerateKey(bits, &error)) << bits;
    EXPECT_NE(error.find("key size"), std::string::npos);
  }
}

}  // namespace
