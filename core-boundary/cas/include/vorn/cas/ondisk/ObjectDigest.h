// Object digests: H(u64le(#refs) || ref digests || u64le(size) || data).
//
// Hashing runs on the support library's per-thread digest context
// (ThreadDigest), so that storing a small object costs no allocation and no
// lock shared with other threads.
#pragma once

#include "vorn/support/FunctionRef.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vorn::cas::ondisk {

enum class HashKind : uint8_t { SHA1, SHA256 };

/// The hash called Name ("SHA1"/20 or "SHA256"/32); nothing otherwise.
std::optional<HashKind> getHashKind(std::string_view Name, unsigned Size);
unsigned getDigestSize(HashKind K);

/// Writes the object's digest (getDigestSize(K) bytes) to Out. RefDigest(I)
/// gives the digest of reference I.
void hashObject(HashKind K, size_t NumRefs,
                function_ref<std::span<const uint8_t>(size_t)> RefDigest,
                std::span<const char> Data, uint8_t *Out);

/// One-shot hash of plain bytes (keys of the action cache).
void hashBytes(HashKind K, std::span<const uint8_t> Bytes, uint8_t *Out);

} // namespace vorn::cas::ondisk
