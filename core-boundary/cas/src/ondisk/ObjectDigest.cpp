#include "ObjectDigest.h"

#include <cstdio>
#include <cstdlib>
#include <openssl/evp.h>

namespace vorn::cas::ondisk {

namespace {

[[noreturn]] void digestFailure() {
  std::fprintf(stderr, "fatal: message digest failed\n");
  std::abort();
}

const EVP_MD *getMD(HashKind K) {
  // Fetched once: initialising a context with a fetched algorithm skips the
  // per-call lookup.
  static EVP_MD *const MDs[2] = {EVP_MD_fetch(nullptr, "SHA1", nullptr),
                                 EVP_MD_fetch(nullptr, "SHA256", nullptr)};
  const EVP_MD *MD = MDs[static_cast<int>(K)];
  if (!MD)
    digestFailure();
  return MD;
}

class ThreadContext {
public:
  ThreadContext() : Ctx(EVP_MD_CTX_new()) {
    if (!Ctx)
      digestFailure();
  }
  ~ThreadContext() { EVP_MD_CTX_free(Ctx); }
  EVP_MD_CTX *begin(HashKind K) {
    if (EVP_DigestInit_ex(Ctx, getMD(K), nullptr) != 1)
      digestFailure();
    return Ctx;
  }

private:
  EVP_MD_CTX *Ctx;
};

void update(EVP_MD_CTX *C, const void *P, size_t N) {
  if (N && EVP_DigestUpdate(C, P, N) != 1)
    digestFailure();
}

void finish(EVP_MD_CTX *C, uint8_t *Out) {
  unsigned Len = 0;
  if (EVP_DigestFinal_ex(C, Out, &Len) != 1)
    digestFailure();
}

void putLE64(uint8_t *P, uint64_t V) {
  for (int I = 0; I < 8; ++I)
    P[I] = static_cast<uint8_t>(V >> (8 * I));
}

thread_local ThreadContext Context;

} // namespace

std::optional<HashKind> getHashKind(std::string_view Name, unsigned Size) {
  if (Name == "SHA1" && Size == 20)
    return HashKind::SHA1;
  if (Name == "SHA256" && Size == 32)
    return HashKind::SHA256;
  return std::nullopt;
}

unsigned getDigestSize(HashKind K) { return K == HashKind::SHA1 ? 20 : 32; }

void hashObject(HashKind K, size_t NumRefs,
                function_ref<std::span<const uint8_t>(size_t)> RefDigest,
                std::span<const char> Data, uint8_t *Out) {
  EVP_MD_CTX *C = Context.begin(K);
  uint8_t Word[8];
  putLE64(Word, NumRefs);
  update(C, Word, 8);
  for (size_t I = 0; I < NumRefs; ++I) {
    std::span<const uint8_t> D = RefDigest(I);
    update(C, D.data(), D.size());
  }
  putLE64(Word, Data.size());
  update(C, Word, 8);
  update(C, Data.data(), Data.size());
  finish(C, Out);
}

void hashBytes(HashKind K, std::span<const uint8_t> Bytes, uint8_t *Out) {
  EVP_MD_CTX *C = Context.begin(K);
  update(C, Bytes.data(), Bytes.size());
  finish(C, Out);
}

} // namespace vorn::cas::ondisk
