/*
 * Computes SHA-256 digests through an owned DigestContext chosen by algorithm name. Callers feed
 * pieces with update and collect the result with final(), or use the static hash functions for
 * data already in one place.
 */
#include "vorn/support/SHA256.h"

#include "DigestContext.h"

namespace vorn {

SHA256::SHA256() : Ctx(std::make_unique<detail::DigestContext>(Algorithm.Name)) {}
SHA256::SHA256(SHA256 &&) noexcept = default;
SHA256 &SHA256::operator=(SHA256 &&) noexcept = default;
SHA256::~SHA256() = default;

void SHA256::init() { Ctx->init(); }
void SHA256::update(std::span<const uint8_t> Data) { Ctx->update(Data.data(), Data.size()); }
void SHA256::update(std::string_view Data) {
  Ctx->update(reinterpret_cast<const uint8_t *>(Data.data()), Data.size());
}

SHA256::Digest SHA256::final() {
  Digest D;
  Ctx->final(D.data());
  return D;
}

SHA256::Digest SHA256::hash(std::span<const uint8_t> Data) {
  // Each call builds its own context, so concurrent calls share no SHA256 object.
  SHA256 H;
  H.update(Data);
  return H.final();
}

SHA256::Digest SHA256::hash(std::string_view Data) {
  SHA256 H;
  H.update(Data);
  return H.final();
}

} // namespace vorn
