// LEB128 numbers: seven bits a byte, least significant group first, the high
// bit set while another byte follows; the signed form sign-extends from bit 6
// of the last byte. The one encoder and decoder of the project: the DWARF
// reader and the object-file schema's own streams both use these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorn {

/// Appends V in the shortest form (one append: the codecs write millions).
inline void encodeULEB128(uint64_t V, std::string &Out) {
  if (V < 0x80) {
    Out.push_back(static_cast<char>(V));
    return;
  }
  char Buf[10];
  size_t N = 0;
  do {
    uint8_t B = V & 0x7f;
    V >>= 7;
    if (V)
      B |= 0x80;
    Buf[N++] = static_cast<char>(B);
  } while (V);
  Out.append(Buf, N);
}

inline void encodeSLEB128(int64_t V, std::string &Out) {
  for (;;) {
    uint8_t B = V & 0x7f;
    V >>= 7; // arithmetic shift keeps the sign
    bool Done = (V == 0 && !(B & 0x40)) || (V == -1 && (B & 0x40));
    if (!Done)
      B |= 0x80;
    Out.push_back(static_cast<char>(B));
    if (Done)
      return;
  }
}

/// Bytes of the shortest form of V.
inline size_t getULEB128Size(uint64_t V) {
  size_t N = 1;
  while (V >>= 7)
    ++N;
  return N;
}

inline size_t getSLEB128Size(int64_t V) {
  size_t N = 1;
  for (;;) {
    uint8_t B = V & 0x7f;
    V >>= 7;
    if ((V == 0 && !(B & 0x40)) || (V == -1 && (B & 0x40)))
      return N;
    ++N;
  }
}

enum class LEB128Status {
  Ok,
  Truncated, ///< the number runs past the end of the bytes
  TooBig,    ///< it does not fit in 64 bits
};

/// decodeULEB128 for a number of more than one byte (or none at all): out of
/// line, so that the one-byte case stays small where it is inlined.
[[gnu::noinline]] inline LEB128Status decodeMultiByteULEB128(const uint8_t *P,
                                                            const uint8_t *End, uint64_t &V,
                                                            size_t &Length) {
  uint64_t Value = 0;
  unsigned Shift = 0;
  for (const uint8_t *Q = P;; ++Q) {
    if (Q >= End)
      return LEB128Status::Truncated;
    uint64_t Slice = *Q & 0x7f;
    if (Shift >= 64 ? Slice != 0 : (Slice << Shift) >> Shift != Slice)
      return LEB128Status::TooBig;
    if (Shift < 64)
      Value |= Slice << Shift;
    Shift += 7;
    if (!(*Q & 0x80)) {
      V = Value;
      Length = static_cast<size_t>(Q + 1 - P);
      return LEB128Status::Ok;
    }
  }
}

/// Decodes the number at [P, End) into V and its byte count into Length.
/// Groups past bit 63 may only pad (zero; for the signed form, copies of the
/// sign); on failure V and Length are left alone. Most numbers the DWARF
/// sections and the schema's streams hold fit in one byte: that case is
/// decided here, inline.
inline LEB128Status decodeULEB128(const uint8_t *P, const uint8_t *End, uint64_t &V,
                                  size_t &Length) {
  if (P < End && *P < 0x80) {
    V = *P;
    Length = 1;
    return LEB128Status::Ok;
  }
  return decodeMultiByteULEB128(P, End, V, Length);
}

inline LEB128Status decodeSLEB128(const uint8_t *P, const uint8_t *End, int64_t &V,
                                  size_t &Length) {
  uint64_t Value = 0;
  unsigned Shift = 0;
  for (const uint8_t *Q = P;; ++Q) {
    if (Q == End)
      return LEB128Status::Truncated;
    uint64_t Slice = *Q & 0x7f;
    if (Shift < 64) {
      Value |= Slice << Shift; // the tenth byte gives bit 63 alone
    } else if (Slice != (static_cast<int64_t>(Value) < 0 ? 0x7fu : 0u)) {
      return LEB128Status::TooBig;
    }
    Shift += 7;
    if (!(*Q & 0x80)) {
      if (Shift < 64 && (*Q & 0x40))
        Value |= ~uint64_t(0) << Shift;
      V = static_cast<int64_t>(Value);
      Length = static_cast<size_t>(Q + 1 - P);
      return LEB128Status::Ok;
    }
  }
}

} // namespace vorn
