#include "DigestContext.h"

#include "vorn/support/HashAlgorithm.h"

#include <cstdio>
#include <cstdlib>
// The digests' own functions are deprecated in the library's headers.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace vorn::detail {

// The digests' own functions, not the library's generic interface: its first
// use in a process registers the name of every algorithm the library has
// (over a millisecond, most of a short run's use of the library), for the
// same code of these two digests. They are deprecated there, not removed.
struct DigestContext::State {
  union {
    SHA_CTX SHA1;
    SHA256_CTX SHA256;
  };
};

namespace {
// The digest calls fail only when the library is broken; that leaves no way
// to produce a correct digest, so they end the process.
[[noreturn]] void digestFailure(const char *What) {
  std::fprintf(stderr, "fatal: message digest %s failed\n", What);
  std::abort();
}

bool isSHA256(std::string_view Name) { return Name == "SHA256"; }

/// One reusable context per thread, handed out one digest at a time.
struct ThreadContext {
  DigestContext Context{"SHA1"};
  bool InUse = false;
};
thread_local ThreadContext ThisThread;
} // namespace

DigestContext::DigestContext(std::string_view Name)
    : Ctx(new State), SHA256(isSHA256(Name)) {}

DigestContext::~DigestContext() { delete Ctx; }

void DigestContext::init(std::string_view Name) {
  SHA256 = isSHA256(Name);
  Started = false;
}

void DigestContext::init() { Started = false; }

void DigestContext::start() {
  if ((SHA256 ? SHA256_Init(&Ctx->SHA256) : SHA1_Init(&Ctx->SHA1)) != 1)
    digestFailure("initialisation");
  Started = true;
}

void DigestContext::update(const uint8_t *Data, size_t Size) {
  if (Size == 0)
    return;
  if (!Started)
    start();
  if ((SHA256 ? SHA256_Update(&Ctx->SHA256, Data, Size) : SHA1_Update(&Ctx->SHA1, Data, Size)) !=
      1)
    digestFailure("update");
}

void DigestContext::final(uint8_t *Out) {
  if (!Started)
    start();
  if ((SHA256 ? SHA256_Final(Out, &Ctx->SHA256) : SHA1_Final(Out, &Ctx->SHA1)) != 1)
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
