// RSA keys of the packager and RSASSA-PSS signatures over the mixed digest.
#pragma once

#include <tomcrypt.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/mixed_hash.h"

constexpr int kDefaultKeyBits = 4096;
// PSS with a 64-byte hash and a 64-byte salt needs at least 130 bytes of encoded
// message, so smaller moduli cannot sign.
constexpr int kMinimumKeyBits = 1536;
constexpr int kMaximumKeyBits = 8192;
constexpr unsigned long kSignatureSaltLength = 64;

struct RsaKeyDeleter {
  void operator()(rsa_key* key) const;
};
using RsaKeyPtr = std::unique_ptr<rsa_key, RsaKeyDeleter>;

// A new key pair with public exponent 65537; null (and *error set) on failure.
RsaKeyPtr GenerateKey(int bits, std::string* error);

// DER forms: the private key as PKCS #1 RSAPrivateKey, the public key as
// SubjectPublicKeyInfo (the form the wrapper carries as hex text).
std::optional<std::vector<uint8_t>> ExportPrivateKeyDer(rsa_key* key);
std::optional<std::vector<uint8_t>> ExportPublicKeyDer(rsa_key* key);

// Imports a private key; a public key is refused (it cannot sign).
RsaKeyPtr ImportPrivateKeyDer(const std::vector<uint8_t>& der, std::string* error);
RsaKeyPtr LoadPrivateKeyFile(const std::string& path, std::string* error);

// Writes NAME.key (private DER, mode 0600), NAME.pub (public DER) and NAME.pub.hex.
bool WriteKeyFiles(rsa_key* key, const std::string& baseName, std::string* error);

// Hex text, two digits per byte.
std::string BytesToHex(const uint8_t* bytes, size_t count, bool upperCase = true);

// The upper-case hex text of the key's public SubjectPublicKeyInfo DER.
std::string PublicKeyHex(rsa_key* key);

// RSASSA-PSS (mixed as hash and MGF1 hash, salt 64) of the digest; none on failure.
std::optional<std::vector<uint8_t>> SignArchiveDigest(const MixedDigest& digest, rsa_key* key,
                                               std::string* error);
// Modulus length in bytes (the signature length).
size_t KeyModulusBytes(rsa_key* key);
