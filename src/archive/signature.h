// RSA-PSS verification of archive signatures over the mixed digest.
#pragma once

#include <tomcrypt.h>

#include <cstddef>
#include <cstdint>

#include "archive/mixed_hash.h"

// Installs LibTomMath as LibTomCrypt's math provider (idempotent).
void EnsureMathProvider();

// The process-wide key that signs archives, or null. Written by the main thread
// before any extraction, read by UnArchiver threads afterwards.
rsa_key* GetArchivePublicKey();
void SetArchivePublicKey(rsa_key* key);  // takes ownership; null clears it

// Imports a DER public key (SubjectPublicKeyInfo, or PKCS #1). Null on failure after
// printing "ERROR - unable to import public key.". The caller owns the key
// (release with FreePublicKey).
rsa_key* ImportPublicKey(const uint8_t* der, size_t count);
void FreePublicKey(rsa_key* key);
// A number that identifies the key in logs (not a secret).
uint32_t PublicKeyFingerprint(const rsa_key* key);

// True only when the signature is a valid RSASSA-PSS (salt 64, mixed hash and MGF1)
// signature of the digest under the key.
bool VerifyArchiveSignature(const uint8_t* signature, size_t signatureLength,
                            const MixedDigest& digest, rsa_key* key);
