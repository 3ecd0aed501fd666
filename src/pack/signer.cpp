// Key generation, key files and PSS signing with LibTomCrypt over LibTomMath.
#include "pack/signer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "archive/signature.h"

namespace {

// Export returns none rather than a truncated key when rsa_export reports that the encoding does
// not fit in this many bytes.
constexpr size_t kDerBufferSize = 16384;
// A read that fills the whole buffer counts as too long, so the largest key file accepted is 65535
// bytes.
constexpr size_t kMaxKeyFileSize = 65536;

// The system's generator, registered once; it needs no seeding.
int SystemPrng() {
  // A function-local static is initialised once, even with concurrent callers, so the generator is
  // registered a single time and its index is reused by every later call.
  static const int index = [] {
    register_prng(&sprng_desc);
    return find_prng("sprng");
  }();
  return index;
}

// rsa_export takes the buffer capacity in length and replaces it with the bytes actually written,
// so the vector is shrunk to the encoding's real size.
std::optional<std::vector<uint8_t>> Export(rsa_key* key, int type) {
  std::vector<uint8_t> der(kDerBufferSize);
  unsigned long length = der.size();
  if (rsa_export(der.data(), &length, type, key) != CRYPT_OK) return std::nullopt;
  der.resize(length);
  return der;
}

bool WriteWholeFile(const std::string& path, const void* bytes, size_t count, mode_t mode,
                    std::string* error) {
  // O_TRUNC discards any earlier content of a file of the same name, so a rewritten key file never
  // keeps stale trailing bytes.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    *error = "cannot create " + path + ": " + strerror(errno);
    return false;
  }
  // An existing file keeps its old mode on O_CREAT; make the key file private anyway.
  fchmod(fd, mode);
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  size_t left = count;
  // write may accept fewer bytes than asked, so the loop advances by what was taken until nothing
  // is left; a call interrupted by a signal is retried.
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "cannot write " + path + ": " + strerror(errno);
      close(fd);
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Errors of delayed writes can surface only at close, so its result decides success too.
  if (close(fd) != 0) {
    *error = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

// rsa_free releases the key's big-number members; the struct itself came from new in GenerateKey
// or ImportPrivateKeyDer.
void RsaKeyDeleter::operator()(rsa_key* key) const {
  rsa_free(key);
  delete key;
}

RsaKeyPtr GenerateKey(int bits, std::string* error) {
  // rsa_make_key takes the size in bytes, hence whole multiples of 8; 4096 bits becomes 512 bytes.
  if (bits < kMinimumKeyBits || bits > kMaximumKeyBits || bits % 8 != 0) {
    *error = "key size " + std::to_string(bits) + " is not a multiple of 8 between " +
             std::to_string(kMinimumKeyBits) + " and " + std::to_string(kMaximumKeyBits);
    return nullptr;
  }
  EnsureMathProvider();
  // On failure the struct is deleted directly instead of through RsaKeyDeleter, so rsa_free never
  // runs on a key that was not made.
  auto* raw = new rsa_key{};
  // The system generator keeps no state of its own, so a zeroed state is enough.
  prng_state prng{};
  int err = rsa_make_key(&prng, SystemPrng(), bits / 8, 65537, raw);
  if (err != CRYPT_OK) {
    delete raw;
    *error = std::string("key generation failed: ") + error_to_string(err);
    return nullptr;
  }
  return RsaKeyPtr(raw);
}

std::optional<std::vector<uint8_t>> ExportPrivateKeyDer(rsa_key* key) {
  return Export(key, PK_PRIVATE);
}

std::optional<std::vector<uint8_t>> ExportPublicKeyDer(rsa_key* key) {
  // PK_STD selects the SubjectPublicKeyInfo form instead of the bare PKCS #1 public key.
  return Export(key, PK_PUBLIC | PK_STD);
}

RsaKeyPtr ImportPrivateKeyDer(const std::vector<uint8_t>& der, std::string* error) {
  EnsureMathProvider();
  auto* raw = new rsa_key{};
  // rsa_import accepts public as well as private keys, which is why the type is checked
  // afterwards.
  int err = rsa_import(der.data(), der.size(), raw);
  if (err != CRYPT_OK) {
    delete raw;
    *error = std::string("not an RSA key: ") + error_to_string(err);
    return nullptr;
  }
  // Owned from here on, so the refusal below frees the key through the deleter.
  RsaKeyPtr key(raw);
  if (key->type != PK_PRIVATE) {
    *error = "a public key cannot sign; give the private key file";
    return nullptr;
  }
  return key;
}

RsaKeyPtr LoadPrivateKeyFile(const std::string& path, std::string* error) {
  // The "e" mode flag opens the file close-on-exec.
  FILE* f = fopen(path.c_str(), "rbe");
  if (!f) {
    *error = "cannot open key file " + path + ": " + strerror(errno);
    return nullptr;
  }
  std::vector<uint8_t> der(kMaxKeyFileSize);
  size_t got = fread(der.data(), 1, der.size(), f);
  // A full buffer means more bytes may follow, so the file is refused rather than imported
  // truncated.
  bool tooLong = got == der.size();
  fclose(f);
  if (got == 0 || tooLong) {
    *error = "key file " + path + " is " + (tooLong ? "too long" : "empty");
    return nullptr;
  }
  der.resize(got);
  std::string why;
  RsaKeyPtr key = ImportPrivateKeyDer(der, &why);
  if (!key) *error = "key file " + path + ": " + why;
  return key;
}

std::string BytesToHex(const uint8_t* bytes, size_t count, bool upperCase) {
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    // The high nibble comes first; byte 0x3C gives "3C" in upper case.
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0F]);
  }
  return text;
}

std::string PublicKeyHex(rsa_key* key) {
  auto der = ExportPublicKeyDer(key);
  // An empty string stands for a key that could not be encoded.
  return der ? BytesToHex(der->data(), der->size()) : std::string();
}

bool WriteKeyFiles(rsa_key* key, const std::string& baseName, std::string* error) {
  auto priv = ExportPrivateKeyDer(key);
  auto pub = ExportPublicKeyDer(key);
  if (!priv || !pub) {
    *error = "cannot encode the key";
    return false;
  }
  // Only the hex file gets a trailing newline; both DER files hold the bare encoding.
  std::string hex = BytesToHex(pub->data(), pub->size()) + "\n";
  // The chain stops at the first failed write, so files written before it stay on disk; the
  // private key goes first.
  return WriteWholeFile(baseName + ".key", priv->data(), priv->size(), 0600, error) &&
         WriteWholeFile(baseName + ".pub", pub->data(), pub->size(), 0644, error) &&
         WriteWholeFile(baseName + ".pub.hex", hex.data(), hex.size(), 0644, error);
}

size_t KeyModulusBytes(rsa_key* key) {
  EnsureMathProvider();
  // The modulus length in bytes, 512 for a 4096-bit key, is the length of a PSS signature.
  return static_cast<size_t>(ltc_mp.unsigned_size(key->N));
}

std::optional<std::vector<uint8_t>> SignArchiveDigest(const MixedDigest& digest, rsa_key* key,
                                               std::string* error) {
  EnsureMathProvider();
  hash_state scratch;
  // Registers the descriptors; the digest it starts is released at once.
  if (RegisterMixedHash(&scratch) != 1) {
    *error = "cannot register the mixed hash";
    return std::nullopt;
  }
  MixedHashFinish(&scratch);
  int hashIndex = find_hash("mixed");
  // The buffer gets 16 spare bytes; rsa_sign_hash_ex sets length to the bytes it wrote, and the
  // vector is shrunk to that below.
  std::vector<uint8_t> signature(KeyModulusBytes(key) + 16);
  unsigned long length = signature.size();
  prng_state prng{};
  // The same hash index serves as PSS message hash and MGF1 hash, with a salt of
  // kSignatureSaltLength bytes drawn from the system generator.
  int err = rsa_sign_hash_ex(digest.data(), digest.size(), signature.data(), &length,
                             LTC_PKCS_1_PSS, &prng, SystemPrng(), hashIndex,
                             kSignatureSaltLength, key);
  if (err != CRYPT_OK) {
    *error = std::string("signing failed: ") + error_to_string(err);
    return std::nullopt;
  }
  signature.resize(length);
  return signature;
}
