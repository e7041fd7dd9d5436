/*
 * Looks up hash algorithms by name and offers incremental hashing on top of DigestContext.
 * DigestStream owns its context, and Hasher adds a digest returned as a vector. ThreadDigest
 * instead borrows a per-thread context when it can get one and creates its own otherwise.
 */
#include "vorn/support/HashAlgorithm.h"

#include "DigestContext.h"

namespace vorn {

// The match is exact, including case; an unknown name yields nullopt.
std::optional<HashAlgorithm> getHashAlgorithm(std::string_view Name) {
  for (const HashAlgorithm &A : {SHA1Algorithm, SHA256Algorithm})
    if (A.Name == Name)
      return A;
  return std::nullopt;
}

namespace detail {
DigestStream::DigestStream(std::string_view AlgorithmName)
    : Ctx(std::make_unique<DigestContext>(AlgorithmName)) {}
// Defaulted here because destroying the unique_ptr needs the complete DigestContext type.
DigestStream::DigestStream(DigestStream &&) noexcept = default;
DigestStream &DigestStream::operator=(DigestStream &&) noexcept = default;
DigestStream::~DigestStream() = default;

void DigestStream::init() { Ctx->init(); }
void DigestStream::update(std::span<const uint8_t> Data) { Ctx->update(Data.data(), Data.size()); }
void DigestStream::update(std::string_view Data) {
  Ctx->update(reinterpret_cast<const uint8_t *>(Data.data()), Data.size());
}
void DigestStream::finalInto(uint8_t *Out) { Ctx->final(Out); }
} // namespace detail

ThreadDigest::ThreadDigest(const HashAlgorithm &Algorithm)
    : Ctx(detail::acquireThreadContext(Algorithm.Name)) {
  // A null result means no thread context could be borrowed. Own stays empty in the borrowed case,
  // and the destructor relies on that to decide whether to release.
  if (!Ctx) {
    Own = std::make_unique<detail::DigestContext>(Algorithm.Name);
    Ctx = Own.get();
  }
}

ThreadDigest::~ThreadDigest() {
  if (!Own)
    detail::releaseThreadContext();
}

void ThreadDigest::update(std::span<const uint8_t> Data) { Ctx->update(Data.data(), Data.size()); }
void ThreadDigest::update(std::string_view Data) {
  Ctx->update(reinterpret_cast<const uint8_t *>(Data.data()), Data.size());
}
void ThreadDigest::final(uint8_t *Out) { Ctx->final(Out); }

Hasher::Hasher(const HashAlgorithm &Algorithm)
    : DigestStream(Algorithm.Name), Algorithm(Algorithm) {}

std::vector<uint8_t> Hasher::final() {
  // finalInto receives no length, so DigestSize must cover everything the context writes.
  std::vector<uint8_t> D(Algorithm.DigestSize);
  finalInto(D.data());
  return D;
}

} // namespace vorn
