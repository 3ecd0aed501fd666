// RSA keys and PSS signatures over mixed digests, made for archive tests.
#pragma once

#include <tomcrypt.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/mixed_hash.h"

// A key pair of the given size, generated once per process and size, never released.
rsa_key* TestKeyPair(int bits);
// The SubjectPublicKeyInfo DER of the key's public half.
std::vector<uint8_t> PublicKeyDer(rsa_key* key);
// An RSASSA-PSS signature of the digest with the mixed hash and the given salt length.
std::vector<uint8_t> SignDigest(const MixedDigest& digest, rsa_key* key,
                                unsigned long saltLength = 64);
std::string HexOf(const uint8_t* bytes, size_t count);
