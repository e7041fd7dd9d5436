// The one place that talks to the library's message-digest interface; the
// hash classes hold a DigestContext each.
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

  void init();
  void update(const uint8_t *Data, size_t Size);
  /// Writes the digest to Out (its size is the algorithm's) and starts over.
  void final(uint8_t *Out);

private:
  void *Ctx;
  const void *MD;
};

} // namespace vorn::detail
