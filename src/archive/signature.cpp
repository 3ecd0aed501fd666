// The archive signing key and RSASSA-PSS verification of archive digests.
#include "archive/signature.h"

#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr unsigned long kSaltLength = 64;

// Written by the main thread before extractions start; read by UnArchiver threads.
std::atomic<rsa_key*> archivePublicKey{nullptr};

void ConsoleLine(const char* text) {
  std::puts(text);
  std::fflush(stdout);
}

int ModulusBits(rsa_key* key) { return ltc_mp.count_bits(key->N); }

// The public RSA operation and the PSS check, with the console lines at the points
// where each step fails. Returns the library's error code; *valid tells the result.
int CheckPss(const uint8_t* signature, size_t signatureLength, const MixedDigest& digest,
             int hashIndex, rsa_key* key, int* valid) {
  *valid = 0;
  if (hash_is_valid(hashIndex) != CRYPT_OK) return CRYPT_INVALID_HASH;
  const int modulusBytes = rsa_get_size(key);
  if (modulusBytes <= 0) return CRYPT_INVALID_ARG;
  if (signatureLength != static_cast<size_t>(modulusBytes)) return CRYPT_INVALID_PACKET;

  std::vector<unsigned char> encoded(signatureLength);
  unsigned long encodedLength = encoded.size();
  int err = rsa_exptmod(signature, signatureLength, encoded.data(), &encodedLength, PK_PUBLIC, key);
  if (err != CRYPT_OK) {
    ConsoleLine("1) RSA Decode failed");
    return err;
  }
  if (encodedLength != signatureLength) {
    ConsoleLine("2) RSA Decode failed");
    return CRYPT_INVALID_PACKET;
  }

  // EM is ceil((modBits - 1) / 8) bytes: one byte shorter than the modulus when
  // modBits - 1 is a multiple of 8, and then the leading byte must be skipped.
  const int modulusBits = ModulusBits(key);
  const unsigned char* em = encoded.data();
  unsigned long emLength = encodedLength;
  if ((modulusBits - 1) % 8 == 0) {
    if (em[0] != 0) return CRYPT_INVALID_PACKET;
    ++em;
    --emLength;
  }
  ConsoleLine("Doing PSS decode");
  return pkcs_1_pss_decode(digest.data(), digest.size(), em, emLength, kSaltLength, hashIndex,
                           static_cast<unsigned long>(modulusBits), valid);
}

}  // namespace

void EnsureMathProvider() {
  static std::once_flag once;
  std::call_once(once, [] { ltc_mp = ltm_desc; });
}

rsa_key* GetArchivePublicKey() { return archivePublicKey.load(std::memory_order_acquire); }

void SetArchivePublicKey(rsa_key* key) {
  FreePublicKey(archivePublicKey.exchange(key, std::memory_order_acq_rel));
}

rsa_key* ImportPublicKey(const uint8_t* der, size_t count) {
  EnsureMathProvider();
  auto key = std::make_unique<rsa_key>();
  if (der == nullptr || count == 0 || rsa_import(der, count, key.get()) != CRYPT_OK) {
    ConsoleLine("ERROR - unable to import public key.");
    return nullptr;
  }
  return key.release();
}

void FreePublicKey(rsa_key* key) {
  if (key == nullptr) return;
  rsa_free(key);
  std::unique_ptr<rsa_key> owned(key);
}

uint32_t PublicKeyFingerprint(const rsa_key* key) {
  if (key == nullptr || key->N == nullptr) return 0;
  std::vector<unsigned char> modulus(ltc_mp.unsigned_size(key->N));
  if (ltc_mp.unsigned_write(key->N, modulus.data()) != CRYPT_OK) return 0;
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int hashLength = 0;
  if (EVP_Digest(modulus.data(), modulus.size(), hash, &hashLength, EVP_sha256(), nullptr) != 1) {
    return 0;
  }
  return (uint32_t{hash[0]} << 24) | (uint32_t{hash[1]} << 16) | (uint32_t{hash[2]} << 8) |
         uint32_t{hash[3]};
}

bool VerifyArchiveSignature(const uint8_t* signature, size_t signatureLength,
                            const MixedDigest& digest, rsa_key* key) {
  if (key == nullptr) return false;
  EnsureMathProvider();
  int valid = -1;
  const int err = CheckPss(signature, signatureLength, digest, find_hash("mixed"), key, &valid);
  if (err != CRYPT_OK) {
    ConsoleLine("ERROR - signature verification failed.");
    return false;
  }
  return valid == 1;
}
