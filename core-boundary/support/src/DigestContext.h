// The one place that talks to the crypto library's digests. The hash
// classes hold a DigestContext each; ThreadDigest borrows the calling
// thread's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn::detail {

class DigestContext {
public:
  /// Name is "SHA1" or "SHA256".
  explicit DigestContext(std::string_view Name);
  DigestContext(const DigestContext &) = delete;
  DigestContext &operator=(const DigestContext &) = delete;
  ~DigestContext();

  /// Starts over, with another algorithm when Name differs.
  void init(std::string_view Name);
  void init();
  void update(const uint8_t *Data, size_t Size);
  /// Writes the digest to Out (its size is the algorithm's) and starts over.
  void final(uint8_t *Out);

private:
  /// Initialises the library's context on first use after a start.
  void start();

  struct State;
  State *Ctx;
  bool SHA256 = false;
  /// Whether the library's context holds a started digest.
  bool Started = false;
};

/// This thread's context, set to start a digest of Name afresh; null while
/// the thread's context is already in use (a digest within a digest).
DigestContext *acquireThreadContext(std::string_view Name);
void releaseThreadContext();

} // namespace vorn::detail
