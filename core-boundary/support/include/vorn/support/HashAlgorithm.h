// Names and digest sizes of the supported hash functions, and a hasher chosen
// by name at run time (for stores that record their hash by name).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vorn {

struct HashAlgorithm {
  std::string_view Name; ///< "SHA1" or "SHA256"
  size_t DigestSize;     ///< in bytes: 20 or 32
};

inline constexpr HashAlgorithm SHA1Algorithm{"SHA1", 20};
inline constexpr HashAlgorithm SHA256Algorithm{"SHA256", 32};

/// The algorithm called Name (exact, upper case), if supported.
std::optional<HashAlgorithm> getHashAlgorithm(std::string_view Name);

namespace detail {
class DigestContext;
} // namespace detail

/// Incremental hashing with an algorithm chosen at run time.
class Hasher {
public:
  explicit Hasher(const HashAlgorithm &Algorithm);
  Hasher(Hasher &&) noexcept;
  Hasher &operator=(Hasher &&) noexcept;
  ~Hasher();

  const HashAlgorithm &getAlgorithm() const { return Algorithm; }
  /// Starts over; also done by the constructor and by final().
  void init();
  void update(std::span<const uint8_t> Data);
  void update(std::string_view Data);
  /// The digest of everything given since init(); then starts over.
  std::vector<uint8_t> final();

private:
  HashAlgorithm Algorithm;
  std::unique_ptr<detail::DigestContext> Ctx;
};

} // namespace vorn
