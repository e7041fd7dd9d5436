#include "DigestContext.h"

#include <cstdio>
#include <cstdlib>
#include <openssl/evp.h>
#include <string>

namespace vorn::detail {

namespace {
// The digest calls fail only when memory runs out or the library is broken;
// neither leaves a way to produce a correct digest, so they end the process.
[[noreturn]] void digestFailure(const char *What) {
  std::fprintf(stderr, "fatal: message digest %s failed\n", What);
  std::abort();
}

EVP_MD_CTX *ctx(void *P) { return static_cast<EVP_MD_CTX *>(P); }
const EVP_MD *md(const void *P) { return static_cast<const EVP_MD *>(P); }
} // namespace

DigestContext::DigestContext(std::string_view Name) {
  MD = Name == "SHA256" ? EVP_sha256() : EVP_sha1();
  Ctx = EVP_MD_CTX_new();
  if (!Ctx || !MD)
    digestFailure("set-up");
  init();
}

DigestContext::~DigestContext() { EVP_MD_CTX_free(ctx(Ctx)); }

void DigestContext::init() {
  if (EVP_DigestInit_ex(ctx(Ctx), md(MD), nullptr) != 1)
    digestFailure("initialisation");
}

void DigestContext::update(const uint8_t *Data, size_t Size) {
  if (Size == 0)
    return;
  if (EVP_DigestUpdate(ctx(Ctx), Data, Size) != 1)
    digestFailure("update");
}

void DigestContext::final(uint8_t *Out) {
  unsigned Len = 0;
  if (EVP_DigestFinal_ex(ctx(Ctx), Out, &Len) != 1)
    digestFailure("finalisation");
  init();
}

} // namespace vorn::detail
