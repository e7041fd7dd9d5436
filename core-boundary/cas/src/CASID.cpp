#include "vorn/cas/CASID.h"

#include "vorn/cas/ActionCache.h"
#include "vorn/support/raw_ostream.h"

#include <cassert>

namespace vorn::cas {

namespace {
int hexValue(char C) {
  if (C >= '0' && C <= '9')
    return C - '0';
  if (C >= 'a' && C <= 'f')
    return C - 'a' + 10;
  if (C >= 'A' && C <= 'F')
    return C - 'A' + 10;
  return -1;
}
} // namespace

CASID CASID::create(std::span<const uint8_t> Digest) {
  assert(Digest.size() <= MaxDigestSize && "digest too large");
  CASID ID;
  ID.Size = static_cast<uint8_t>(std::min(Digest.size(), MaxDigestSize));
  if (ID.Size)
    std::memcpy(ID.Bytes.data(), Digest.data(), ID.Size);
  return ID;
}

std::string CASID::toString() const {
  static const char Digits[] = "0123456789abcdef";
  std::string S(CASIDPrefix);
  S.reserve(CASIDPrefix.size() + 2 * Size);
  for (size_t I = 0; I < Size; ++I) {
    S += Digits[Bytes[I] >> 4];
    S += Digits[Bytes[I] & 15];
  }
  return S;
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
  if (ExpectedSize > MaxDigestSize || Hash.size() != 2 * ExpectedSize)
    return createStringError(std::errc::invalid_argument,
                             "wrong size for cas-id hash '" + std::string(Hash) + "'");
  std::array<uint8_t, MaxDigestSize> Bytes{};
  for (size_t I = 0; I < ExpectedSize; ++I) {
    int Hi = hexValue(Hash[2 * I]), Lo = hexValue(Hash[2 * I + 1]);
    if (Hi < 0 || Lo < 0)
      return createStringError(std::errc::invalid_argument,
                               "invalid hash in cas-id '" + std::string(Hash) + "'");
    Bytes[I] = static_cast<uint8_t>(Hi << 4 | Lo);
  }
  return create(std::span<const uint8_t>(Bytes.data(), ExpectedSize));
}

CacheKey::CacheKey(const CASID &ID) : Key(ID.getHash().begin(), ID.getHash().end()) {}

ActionCache::~ActionCache() = default;

} // namespace vorn::cas
