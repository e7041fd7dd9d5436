/*
 * Converts digests to IDs, and IDs to text and back. The text form is CASIDPrefix followed by the
 * digest in hex; parse checks prefix, length and digits in that order, answering an error for bad
 * text, and then builds the ID through create.
 */
#include "vorn/cas/CASID.h"

#include "vorn/cas/ActionCache.h"
#include "vorn/support/Hex.h"
#include "vorn/support/raw_ostream.h"

#include <cassert>

namespace vorn::cas {

CASID CASID::create(std::span<const uint8_t> Digest) {
  assert(Digest.size() <= MaxDigestSize && "digest too large");
  CASID ID;
  ID.Size = static_cast<uint8_t>(std::min(Digest.size(), MaxDigestSize));
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (ID.Size)
    std::memcpy(ID.Bytes.data(), Digest.data(), ID.Size);
  return ID;
}

std::string CASID::toString() const {
  return std::string(CASIDPrefix) + toHex(getHash());
}

void CASID::print(raw_ostream &OS) const { OS << toString(); }

raw_ostream &operator<<(raw_ostream &OS, const CASID &ID) {
  ID.print(OS);
  return OS;
}

Expected<CASID> CASID::parse(std::string_view Text, size_t ExpectedSize) {
  if (Text.size() < CASIDPrefix.size() || Text.substr(0, CASIDPrefix.size()) != CASIDPrefix)
    return createStringError(std::errc::invalid_argument,
                             "invalid cas-id '" + std::string(Text) + "'");
  std::string_view Hash = Text.substr(CASIDPrefix.size());
  // ExpectedSize counts bytes, at two hex digits each: 20 needs 40 digits. Testing it against
  // MaxDigestSize also keeps the span below within Bytes.
  if (ExpectedSize > MaxDigestSize || Hash.size() != 2 * ExpectedSize)
    return createStringError(std::errc::invalid_argument,
                             "wrong size for cas-id hash '" + std::string(Hash) + "'");
  std::array<uint8_t, MaxDigestSize> Bytes{};
  std::span<uint8_t> Digest(Bytes.data(), ExpectedSize);
  if (!decodeHex(Hash, Digest))
    return createStringError(std::errc::invalid_argument,
                             "invalid hash in cas-id '" + std::string(Hash) + "'");
  return create(Digest);
}

CacheKey::CacheKey(const CASID &ID) : Key(ID.getHash().begin(), ID.getHash().end()) {}

ActionCache::~ActionCache() = default;

} // namespace vorn::cas
