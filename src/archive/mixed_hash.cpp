// The `mixed` hash descriptors (SHA-256 || Keccak-256) and the digest helpers around them.
#include "archive/mixed_hash.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "archive/keccak.h"

namespace {

// The running digest behind hash_state::data: both halves side by side, every byte
// goes to both.
struct MixedContext {
  EVP_MD_CTX* sha = nullptr;  // OpenSSL SHA-256 (uses the SHA extensions when present)
  KeccakState keccak;         // legacy Keccak-256 half
  ~MixedContext() { EVP_MD_CTX_free(sha); }
};

// Fetched once: an implicit fetch per digest start costs more than hashing a short
// MGF1 block.
const EVP_MD* Sha256Method() {
  static EVP_MD* method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method;
}

bool StartContext(MixedContext& context) {
  KeccakInit(context.keccak);
  context.sha = EVP_MD_CTX_new();
  const EVP_MD* method = Sha256Method();
  return context.sha != nullptr && method != nullptr &&
         EVP_DigestInit_ex(context.sha, method, nullptr) == 1;
}

// From this many bytes on, the Keccak half runs on a thread of its own while the caller
// does the SHA-256 half: the two halves take about as long as the slower one instead
// of the sum. Below it a thread start costs more than it saves.
constexpr size_t kConcurrentHalvesFloor = 524288;

bool FeedContext(MixedContext& context, const uint8_t* bytes, size_t count) {
  std::thread keccakHalf;
  if (count >= kConcurrentHalvesFloor) {
    try {
      keccakHalf = std::thread([&context, bytes, count] { KeccakAbsorb(context.keccak, bytes, count); });
    } catch (const std::system_error&) {
      // No thread to be had: both halves on this one.
    }
  }
  const bool shaOk = EVP_DigestUpdate(context.sha, bytes, count) == 1;
  if (keccakHalf.joinable()) {
    keccakHalf.join();
  } else {
    KeccakAbsorb(context.keccak, bytes, count);
  }
  return shaOk;
}

bool FinishContext(MixedContext& context, uint8_t* out) {
  unsigned int shaLength = 0;
  const bool shaOk = EVP_DigestFinal_ex(context.sha, out, &shaLength) == 1 && shaLength == 32;
  KeccakFinish(context.keccak, kKeccakPadLegacy, out + 32);
  return shaOk;
}

// --- "mixed" descriptor --------------------------------------------------------------

int MixedInit(hash_state* state) {
  if (state == nullptr) return CRYPT_INVALID_ARG;
  auto context = std::make_unique<MixedContext>();
  if (!StartContext(*context)) return CRYPT_ERROR;
  state->data = context.release();
  return CRYPT_OK;
}

int MixedProcess(hash_state* state, const unsigned char* in, unsigned long inlen) {
  if (state == nullptr || state->data == nullptr || (in == nullptr && inlen > 0)) {
    return CRYPT_INVALID_ARG;
  }
  auto* context = static_cast<MixedContext*>(state->data);
  return FeedContext(*context, in, inlen) ? CRYPT_OK : CRYPT_ERROR;
}

int MixedDone(hash_state* state, unsigned char* out) {
  if (state == nullptr || state->data == nullptr || out == nullptr) return CRYPT_INVALID_ARG;
  std::unique_ptr<MixedContext> context(static_cast<MixedContext*>(state->data));
  state->data = nullptr;
  return FinishContext(*context, out) ? CRYPT_OK : CRYPT_ERROR;
}

// --- "sha3_256" descriptor (legacy Keccak-256), kept by value inside hash_state ------

static_assert(sizeof(KeccakState) <= sizeof(hash_state));
static_assert(alignof(KeccakState) <= alignof(hash_state));

KeccakState& KeccakIn(hash_state* state) {
  return *std::launder(reinterpret_cast<KeccakState*>(state));
}

int KeccakDescInit(hash_state* state) {
  if (state == nullptr) return CRYPT_INVALID_ARG;
  KeccakInit(*new (static_cast<void*>(state)) KeccakState);
  return CRYPT_OK;
}

int KeccakDescProcess(hash_state* state, const unsigned char* in, unsigned long inlen) {
  if (state == nullptr || (in == nullptr && inlen > 0)) return CRYPT_INVALID_ARG;
  KeccakAbsorb(KeccakIn(state), in, inlen);
  return CRYPT_OK;
}

int KeccakDescDone(hash_state* state, unsigned char* out) {
  if (state == nullptr || out == nullptr) return CRYPT_INVALID_ARG;
  KeccakFinish(KeccakIn(state), kKeccakPadLegacy, out);
  return CRYPT_OK;
}

const ltc_hash_descriptor kKeccakDescriptor = {
    "sha3_256", 21, 32, 64, {1, 3, 14, 3, 2, 53}, 6,
    &KeccakDescInit, &KeccakDescProcess, &KeccakDescDone, nullptr, nullptr,
};

const ltc_hash_descriptor kMixedDescriptor = {
    "mixed", 20, kMixedDigestSize, 64, {1, 3, 14, 3, 2, 52}, 6,
    &MixedInit, &MixedProcess, &MixedDone, nullptr, nullptr,
};

int MixedIndex() { return find_hash("mixed"); }

}  // namespace

int RegisterMixedHash(hash_state* state) {
  // Registering again is harmless: the library hands back the slot it already has.
  if (register_hash(&sha256_desc) == -1 || register_hash(&kKeccakDescriptor) == -1 ||
      register_hash(&kMixedDescriptor) == -1) {
    std::fputs("WARNING: Error registering mixed hash", stdout);
    std::fflush(stdout);
    return 0;
  }
  const int index = MixedIndex();
  if (index < 0 || state == nullptr) return 0;
  state->data = nullptr;
  return hash_descriptor[index].init(state) == CRYPT_OK ? 1 : 0;
}

bool MixedHashUpdate(hash_state* state, const uint8_t* bytes, size_t count) {
  const int index = MixedIndex();
  if (index < 0) return false;
  return hash_descriptor[index].process(state, bytes, count) == CRYPT_OK;
}

std::optional<MixedDigest> MixedHashFinish(hash_state* state) {
  const int index = MixedIndex();
  if (index < 0) return std::nullopt;
  MixedDigest digest{};
  if (hash_descriptor[index].done(state, digest.data()) != CRYPT_OK) return std::nullopt;
  return digest;
}

MixedDigest MixedHashOf(const uint8_t* bytes, size_t count) {
  MixedDigest digest{};
  MixedContext context;
  // Only a failed allocation inside OpenSSL can stop this; the digest then stays zero,
  // which matches no signature.
  if (StartContext(context) && FeedContext(context, bytes, count)) {
    FinishContext(context, digest.data());
  }
  return digest;
}
