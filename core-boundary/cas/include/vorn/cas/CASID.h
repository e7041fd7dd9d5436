// Identifiers of stored objects.
//
// A CASID is the digest that names an object (20 bytes for SHA-1 stores, 32
// for SHA-256 stores). Its text form is "vorncas://" followed by two lowercase
// hex digits per digest byte. ObjectRef and ObjectHandle are store-internal
// 64-bit values: a reference names an object inside one open store, a handle
// names a loaded object whose data and references can be read zero-copy.
#pragma once

#include "vorn/support/Error.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace vorn {
class raw_ostream;
}

namespace vorn::cas {

inline constexpr std::string_view CASIDPrefix = "vorncas://";
inline constexpr size_t MaxDigestSize = 32;

class CASID {
public:
  CASID() = default;
  /// Digest must be at most MaxDigestSize bytes.
  static CASID create(std::span<const uint8_t> Digest);

  std::span<const uint8_t> getHash() const { return {Bytes.data(), Size}; }
  size_t size() const { return Size; }

  /// "vorncas://" + lowercase hex.
  std::string toString() const;
  void print(raw_ostream &OS) const;
  /// Parses the text form; the hash must have exactly ExpectedSize bytes
  /// (2 * ExpectedSize hex digits, either case).
  static Expected<CASID> parse(std::string_view Text, size_t ExpectedSize);

  friend bool operator==(const CASID &A, const CASID &B) {
    return A.Size == B.Size && std::memcmp(A.Bytes.data(), B.Bytes.data(), A.Size) == 0;
  }
  friend bool operator!=(const CASID &A, const CASID &B) { return !(A == B); }

private:
  std::array<uint8_t, MaxDigestSize> Bytes{};
  uint8_t Size = 0;
};

raw_ostream &operator<<(raw_ostream &OS, const CASID &ID);

/// Names an object inside one open ObjectStore. Comparable and hashable; the
/// value means nothing outside the store that made it.
class ObjectRef {
public:
  static ObjectRef fromInternal(uint64_t V) { return ObjectRef(V); }
  uint64_t getInternalRef() const { return Value; }
  friend bool operator==(ObjectRef A, ObjectRef B) { return A.Value == B.Value; }
  friend bool operator!=(ObjectRef A, ObjectRef B) { return A.Value != B.Value; }
  friend bool operator<(ObjectRef A, ObjectRef B) { return A.Value < B.Value; }

private:
  explicit ObjectRef(uint64_t V) : Value(V) {}
  uint64_t Value = 0;
};

/// A loaded object of one open ObjectStore.
class ObjectHandle {
public:
  static ObjectHandle fromInternal(uint64_t V) { return ObjectHandle(V); }
  uint64_t getInternalRef() const { return Value; }
  friend bool operator==(ObjectHandle A, ObjectHandle B) { return A.Value == B.Value; }

private:
  explicit ObjectHandle(uint64_t V) : Value(V) {}
  uint64_t Value = 0;
};

} // namespace vorn::cas

template <> struct std::hash<vorn::cas::ObjectRef> {
  size_t operator()(vorn::cas::ObjectRef R) const noexcept {
    return std::hash<uint64_t>()(R.getInternalRef());
  }
};
