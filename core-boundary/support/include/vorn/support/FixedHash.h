// A hash function fixed at compile time, with its digest as a std::array:
// SHA1 and SHA256 are its two instances.
#pragma once

#include "vorn/support/HashAlgorithm.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vorn {

template <const HashAlgorithm &Alg> class FixedHash : public detail::DigestStream {
public:
  static constexpr size_t DigestSize = Alg.DigestSize;
  using Digest = std::array<uint8_t, DigestSize>;
  static constexpr const HashAlgorithm &Algorithm = Alg;

  FixedHash() : DigestStream(Alg.Name) {}

  /// The digest of everything given since init(); then starts over.
  Digest final() {
    Digest D;
    finalInto(D.data());
    return D;
  }

  static Digest hash(std::span<const uint8_t> Data) { return hashOne(Data); }
  static Digest hash(std::string_view Data) { return hashOne(Data); }

private:
  template <typename Bytes> static Digest hashOne(Bytes Data) {
    ThreadDigest H(Alg);
    H.update(Data);
    Digest D;
    H.final(D.data());
    return D;
  }
};

} // namespace vorn
