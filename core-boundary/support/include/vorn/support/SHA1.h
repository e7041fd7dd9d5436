// SHA-1 (FIPS 180-4), incremental and one-shot.
#pragma once

#include "vorn/support/HashAlgorithm.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace vorn {

class SHA1 {
public:
  static constexpr size_t DigestSize = 20;
  using Digest = std::array<uint8_t, DigestSize>;
  static constexpr const HashAlgorithm &Algorithm = SHA1Algorithm;

  SHA1();
  SHA1(SHA1 &&) noexcept;
  SHA1 &operator=(SHA1 &&) noexcept;
  ~SHA1();

  /// Starts over; also done by the constructor and by final().
  void init();
  void update(std::span<const uint8_t> Data);
  void update(std::string_view Data);
  /// The digest of everything given since init(); then starts over.
  Digest final();

  static Digest hash(std::span<const uint8_t> Data);
  static Digest hash(std::string_view Data);

private:
  std::unique_ptr<detail::DigestContext> Ctx;
};

} // namespace vorn
