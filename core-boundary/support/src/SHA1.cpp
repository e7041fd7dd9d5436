/*
 * Computes SHA-1 digests by forwarding to an owned DigestContext. Data goes in through any number
 * of update calls, and final() returns the digest by value. The static hash functions do this in
 * one step with a temporary object.
 */
#include "vorn/support/SHA1.h"

#include "DigestContext.h"

namespace vorn {

SHA1::SHA1() : Ctx(std::make_unique<detail::DigestContext>(Algorithm.Name)) {}
SHA1::SHA1(SHA1 &&) noexcept = default;
SHA1 &SHA1::operator=(SHA1 &&) noexcept = default;
SHA1::~SHA1() = default;

void SHA1::init() { Ctx->init(); }
void SHA1::update(std::span<const uint8_t> Data) { Ctx->update(Data.data(), Data.size()); }
void SHA1::update(std::string_view Data) {
  Ctx->update(reinterpret_cast<const uint8_t *>(Data.data()), Data.size());
}

SHA1::Digest SHA1::final() {
  Digest D;
  Ctx->final(D.data());
  return D;
}

SHA1::Digest SHA1::hash(std::span<const uint8_t> Data) {
  // A new object accepts data at once; no init() call is needed first.
  SHA1 H;
  H.update(Data);
  return H.final();
}

SHA1::Digest SHA1::hash(std::string_view Data) {
  SHA1 H;
  H.update(Data);
  return H.final();
}

} // namespace vorn
