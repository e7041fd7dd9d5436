#include "DigestContext.h"

#include "vorn/support/HashAlgorithm.h"

#include <cstdio>
#include <cstdlib>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace vorn {

Error setUpDigestsForShortRun() {
  // Built-in digests need neither the configuration file nor the clean-up.
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr) != 1)
    return createStringError(std::errc::not_supported,
                             "the crypto library cannot be set up for digests");
  return Error::success();
}

} // namespace vorn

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

/// The algorithm, fetched once for the process: initialising a context with
/// a fetched algorithm skips the library's look-up, which takes a lock that
/// every thread shares.
const EVP_MD *fetchedAlgorithm(std::string_view Name) {
  static EVP_MD *const SHA1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static EVP_MD *const SHA256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const EVP_MD *MD = Name == "SHA256" ? SHA256 : SHA1;
  if (!MD)
    digestFailure("set-up");
  return MD;
}

/// One reusable context per thread, handed out one digest at a time.
struct ThreadContext {
  DigestContext Context{"SHA1"};
  bool InUse = false;
};
thread_local ThreadContext ThisThread;
} // namespace

DigestContext::DigestContext(std::string_view Name) : MD(fetchedAlgorithm(Name)) {
  Ctx = EVP_MD_CTX_new();
  if (!Ctx)
    digestFailure("set-up");
}

DigestContext::~DigestContext() { EVP_MD_CTX_free(ctx(Ctx)); }

void DigestContext::init(std::string_view Name) {
  MD = fetchedAlgorithm(Name);
  Started = false;
}

void DigestContext::init() { Started = false; }

void DigestContext::start() {
  if (EVP_DigestInit_ex(ctx(Ctx), md(MD), nullptr) != 1)
    digestFailure("initialisation");
  Started = true;
}

void DigestContext::update(const uint8_t *Data, size_t Size) {
  if (Size == 0)
    return;
  if (!Started)
    start();
  if (EVP_DigestUpdate(ctx(Ctx), Data, Size) != 1)
    digestFailure("update");
}

void DigestContext::final(uint8_t *Out) {
  if (!Started)
    start();
  unsigned Len = 0;
  if (EVP_DigestFinal_ex(ctx(Ctx), Out, &Len) != 1)
    digestFailure("finalisation");
  Started = false;
}

DigestContext *acquireThreadContext(std::string_view Name) {
  ThreadContext &T = ThisThread;
  if (T.InUse)
    return nullptr;
  T.InUse = true;
  T.Context.init(Name);
  return &T.Context;
}

void releaseThreadContext() { ThisThread.InUse = false; }

} // namespace vorn::detail
