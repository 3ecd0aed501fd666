// RSA keys and PSS signatures over mixed digests, made for archive tests.
#include "support/archive_keys.h"

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "archive/signature.h"

namespace {

int Prng() {
  // The static initialiser registers sprng only once, even across threads, and every call returns
  // the same index.
  static int index = [] {
    register_prng(&sprng_desc);
    return find_prng("sprng");
  }();
  return index;
}

}  // namespace

// Releases the key's numbers as well as the record itself.
struct RsaKeyFree {
  void operator()(rsa_key* key) const {
    rsa_free(key);
    delete key;
  }
};

// Keys are cached per bit size behind a mutex and live until the process exits. rsa_make_key takes
// bytes: 2048 bits gives 256, with exponent 65537.
rsa_key* TestKeyPair(int bits) {
  static std::mutex lock;
  static std::map<int, std::unique_ptr<rsa_key, RsaKeyFree>> keys;
  std::lock_guard<std::mutex> guard(lock);
  auto& slot = keys[bits];
  if (!slot) {
    EnsureMathProvider();
    auto key = std::make_unique<rsa_key>();
    if (rsa_make_key(nullptr, Prng(), bits / 8, 65537, key.get()) != CRYPT_OK) {
      throw std::runtime_error("rsa_make_key failed");
    }
    slot.reset(key.release());
  }
  return slot.get();
}

std::vector<uint8_t> PublicKeyDer(rsa_key* key) {
  // 4096 bytes is the buffer limit. rsa_export writes the real length into length, and the vector
  // is trimmed to it.
  std::vector<uint8_t> der(4096);
  unsigned long length = der.size();
  if (rsa_export(der.data(), &length, PK_PUBLIC | PK_STD, key) != CRYPT_OK) {
    throw std::runtime_error("rsa_export failed");
  }
  der.resize(length);
  return der;
}

std::vector<uint8_t> SignDigest(const MixedDigest& digest, rsa_key* key, unsigned long saltLength) {
  hash_state unused{};
  // The mixed hash must be registered before find_hash("mixed") below can look it up.
  RegisterMixedHash(&unused);
  MixedHashFinish(&unused);
  std::vector<uint8_t> signature(4096);
  unsigned long length = signature.size();
  const int err = rsa_sign_hash_ex(digest.data(), digest.size(), signature.data(), &length,
                                   LTC_PKCS_1_PSS, nullptr, Prng(), find_hash("mixed"),
                                   saltLength, key);
  // A libtomcrypt error becomes an exception carrying its error string.
  if (err != CRYPT_OK) throw std::runtime_error(error_to_string(err));
  signature.resize(length);
  return signature;
}

std::string HexOf(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    // Two lower-case digits per byte, high nibble first: 0xA5 gives "a5".
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}
