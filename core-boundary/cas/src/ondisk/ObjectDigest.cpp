/*
 * Computes an object's digest by feeding one hash the reference count, the reference digests, the
 * data length and the data, in that order.
 */
#include "vorn/cas/ondisk/ObjectDigest.h"

#include "vorn/support/HashAlgorithm.h"

namespace vorn::cas::ondisk {

namespace {

const HashAlgorithm &algorithmOf(HashKind K) {
  return K == HashKind::SHA1 ? SHA1Algorithm : SHA256Algorithm;
}

void updateLE64(ThreadDigest &H, uint64_t V) {
  uint8_t Word[8];
  // Low byte first on any host, so digests agree between machines: 0x0102 gives 02 01, then six
  // zeros.
  for (int I = 0; I < 8; ++I)
    Word[I] = static_cast<uint8_t>(V >> (8 * I));
  H.update(std::span<const uint8_t>(Word, 8));
}

} // namespace

std::optional<HashKind> getHashKind(std::string_view Name, unsigned Size) {
  if (Name == "SHA1" && Size == 20)
    return HashKind::SHA1;
  if (Name == "SHA256" && Size == 32)
    return HashKind::SHA256;
  return std::nullopt;
}

unsigned getDigestSize(HashKind K) { return K == HashKind::SHA1 ? 20 : 32; }

void hashObject(HashKind K, size_t NumRefs,
                function_ref<std::span<const uint8_t>(size_t)> RefDigest,
                std::span<const char> Data, uint8_t *Out) {
  ThreadDigest H(algorithmOf(K));
  // Without the two counts, a reference's digest bytes moved to the front of the data would hash
  // the same.
  updateLE64(H, NumRefs);
  for (size_t I = 0; I < NumRefs; ++I)
    H.update(RefDigest(I));
  updateLE64(H, Data.size());
  H.update(std::string_view(Data.data(), Data.size()));
  H.final(Out);
}

// Hashes the bytes alone, with no counts; Out needs getDigestSize(K) bytes.
void hashBytes(HashKind K, std::span<const uint8_t> Bytes, uint8_t *Out) {
  ThreadDigest H(algorithmOf(K));
  H.update(Bytes);
  H.final(Out);
}

} // namespace vorn::cas::ondisk
