// Names and digest sizes of the supported hash functions, and a hasher chosen
// by name at run time (for stores that record their hash by name).
#pragma once

#include "vorn/support/Error.h"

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

/// The running state shared by every hasher: one message-digest context of
/// the algorithm named at construction.
class DigestStream {
public:
  DigestStream(DigestStream &&) noexcept;
  DigestStream &operator=(DigestStream &&) noexcept;
  ~DigestStream();

  /// Starts over; also done by the constructor and by final().
  void init();
  void update(std::span<const uint8_t> Data);
  void update(std::string_view Data);

protected:
  explicit DigestStream(std::string_view AlgorithmName);
  /// Writes the digest of everything given since init() to Out (as many bytes
  /// as the algorithm's digest size); then starts over.
  void finalInto(uint8_t *Out);

private:
  std::unique_ptr<DigestContext> Ctx;
};
} // namespace detail

/// One digest computed on the calling thread's reusable context: no
/// allocation, no algorithm look-up and no lock shared with other threads per
/// digest. For digests made and finished in one go (objects, keys); a
/// ThreadDigest begun while another is open on the thread gets a context of
/// its own. Update, then final() once.
class ThreadDigest {
public:
  explicit ThreadDigest(const HashAlgorithm &Algorithm);
  ThreadDigest(const ThreadDigest &) = delete;
  ThreadDigest &operator=(const ThreadDigest &) = delete;
  ~ThreadDigest();

  void update(std::span<const uint8_t> Data);
  void update(std::string_view Data);
  /// Writes the digest (the algorithm's digest size) to Out.
  void final(uint8_t *Out);

private:
  detail::DigestContext *Ctx;
  /// Set when the thread's context was taken: this digest's own.
  std::unique_ptr<detail::DigestContext> Own;
};

/// Incremental hashing with an algorithm chosen at run time.
class Hasher : public detail::DigestStream {
public:
  explicit Hasher(const HashAlgorithm &Algorithm);

  const HashAlgorithm &getAlgorithm() const { return Algorithm; }
  /// The digest of everything given since init(); then starts over.
  std::vector<uint8_t> final();

private:
  HashAlgorithm Algorithm;
};

} // namespace vorn
