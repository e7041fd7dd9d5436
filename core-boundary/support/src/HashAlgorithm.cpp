#include "vorn/support/HashAlgorithm.h"

#include "DigestContext.h"

namespace vorn {

std::optional<HashAlgorithm> getHashAlgorithm(std::string_view Name) {
  for (const HashAlgorithm &A : {SHA1Algorithm, SHA256Algorithm})
    if (A.Name == Name)
      return A;
  return std::nullopt;
}

Hasher::Hasher(const HashAlgorithm &Algorithm)
    : Algorithm(Algorithm), Ctx(std::make_unique<detail::DigestContext>(Algorithm.Name)) {}
Hasher::Hasher(Hasher &&) noexcept = default;
Hasher &Hasher::operator=(Hasher &&) noexcept = default;
Hasher::~Hasher() = default;

void Hasher::init() { Ctx->init(); }
void Hasher::update(std::span<const uint8_t> Data) { Ctx->update(Data.data(), Data.size()); }
void Hasher::update(std::string_view Data) {
  Ctx->update(reinterpret_cast<const uint8_t *>(Data.data()), Data.size());
}

std::vector<uint8_t> Hasher::final() {
  std::vector<uint8_t> D(Algorithm.DigestSize);
  Ctx->final(D.data());
  return D;
}

} // namespace vorn
