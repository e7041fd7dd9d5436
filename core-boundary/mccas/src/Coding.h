// Compact number coding for the per-object ("distinct") streams: LEB128 (the
// support library's), zig-zag deltas, little-endian fields, and a bounds-checked reader.
//
// Distinct values are stored as differences from a prediction the decoder
// can make by itself, so that values that follow a pattern (the next address,
// the next string offset) cost one byte and stay the same when the object
// around them moves.
#pragma once

#include "vorn/support/LEB128.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vorn::mccasformats::v1::coding {

inline void putULEB(uint64_t V, std::string &Out) { encodeULEB128(V, Out); }
inline void putSLEB(int64_t V, std::string &Out) { encodeSLEB128(V, Out); }
inline size_t ulebSize(uint64_t V) { return getULEB128Size(V); }
inline size_t slebSize(int64_t V) { return getSLEB128Size(V); }

inline uint64_t zigzag(int64_t V) {
  return (static_cast<uint64_t>(V) << 1) ^ static_cast<uint64_t>(V >> 63);
}
inline int64_t unzigzag(uint64_t V) {
  return static_cast<int64_t>(V >> 1) ^ -static_cast<int64_t>(V & 1);
}

/// Difference V - Pred in the ring of N-byte numbers, as a signed value, so
/// that small steps either way code short.
inline int64_t fieldDelta(uint64_t V, uint64_t Pred, size_t N) {
  if (N >= 8)
    return static_cast<int64_t>(V - Pred);
  unsigned Bits = static_cast<unsigned>(8 * N);
  uint64_t D = (V - Pred) & ((uint64_t(1) << Bits) - 1);
  if (D >> (Bits - 1))
    return static_cast<int64_t>(D | (~uint64_t(0) << Bits));
  return static_cast<int64_t>(D);
}
/// The inverse of fieldDelta.
inline uint64_t applyFieldDelta(uint64_t Pred, int64_t D, size_t N) {
  uint64_t V = Pred + static_cast<uint64_t>(D);
  return N >= 8 ? V : V & ((uint64_t(1) << (8 * N)) - 1);
}

inline void putDelta(uint64_t V, uint64_t Pred, size_t N, std::string &Out) {
  putULEB(zigzag(fieldDelta(V, Pred, N)), Out);
}

inline uint64_t readLE(std::string_view B) {
  if constexpr (std::endian::native == std::endian::little) {
    // The field widths the formats use, each one load.
    uint64_t V = 0;
    switch (B.size()) {
    case 1:
      return static_cast<uint8_t>(B[0]);
    case 2:
      std::memcpy(&V, B.data(), 2);
      return V;
    case 4:
      std::memcpy(&V, B.data(), 4);
      return V;
    case 8:
      std::memcpy(&V, B.data(), 8);
      return V;
    default:
      break;
    }
  }
  uint64_t V = 0;
  for (size_t I = B.size(); I > 0; --I)
    V = (V << 8) | static_cast<uint8_t>(B[I - 1]);
  return V;
}

inline void writeLE(char *P, uint64_t V, size_t N) {
  for (size_t I = 0; I < N; ++I)
    P[I] = static_cast<char>((V >> (8 * I)) & 0xff);
}

/// Appends the low N bytes of V, least significant first (in one append
/// when N <= 8, as every field is); bytes past the eighth are zero.
inline void putLE(uint64_t V, size_t N, std::string &Out) {
  char Buf[8];
  writeLE(Buf, V, std::min<size_t>(N, 8));
  Out.append(Buf, std::min<size_t>(N, 8));
  if (N > 8)
    Out.append(N - 8, '\0');
}

/// Reads from a byte string; every read says whether it fit.
class Reader {
public:
  explicit Reader(std::string_view B) : B(B) {}

  bool uleb(uint64_t &V) {
    size_t Len;
    if (decodeULEB128(at(), end(), V, Len) != LEB128Status::Ok) {
      V = 0;
      return false;
    }
    Pos += Len;
    return true;
  }
  bool sleb(int64_t &V) {
    size_t Len;
    V = 0;
    if (decodeSLEB128(at(), end(), V, Len) != LEB128Status::Ok)
      return false;
    Pos += Len;
    return true;
  }
  /// A value coded by putDelta against Pred for an N-byte field.
  bool delta(uint64_t Pred, size_t N, uint64_t &V) {
    uint64_t Z;
    if (!uleb(Z))
      return false;
    V = applyFieldDelta(Pred, unzigzag(Z), N);
    return true;
  }
  bool fixed(size_t N, uint64_t &V) {
    if (N > B.size() - Pos)
      return false;
    V = readLE(B.substr(Pos, N));
    Pos += N;
    return true;
  }
  bool bytes(size_t N, std::string_view &Out) {
    if (N > B.size() - Pos)
      return false;
    Out = B.substr(Pos, N);
    Pos += N;
    return true;
  }
  bool byte(uint8_t &V) {
    if (Pos >= B.size())
      return false;
    V = static_cast<uint8_t>(B[Pos++]);
    return true;
  }

  size_t pos() const { return Pos; }
  void seek(size_t P) { Pos = P; }
  bool atEnd() const { return Pos == B.size(); }
  size_t remaining() const { return B.size() - Pos; }
  std::string_view rest() const { return B.substr(Pos); }

private:
  const uint8_t *at() const { return reinterpret_cast<const uint8_t *>(B.data()) + Pos; }
  const uint8_t *end() const { return reinterpret_cast<const uint8_t *>(B.data()) + B.size(); }

  std::string_view B;
  size_t Pos = 0;
};

/// Reads a ULEB128 at Pos and says whether it was written in the shortest
/// form, which is the only form the decoders write back.
inline bool readCanonicalULEB(std::string_view B, size_t &Pos, uint64_t &V) {
  Reader R(B);
  R.seek(Pos);
  if (!R.uleb(V))
    return false;
  size_t Len = R.pos() - Pos;
  Pos = R.pos();
  return Len == 1 || Len == ulebSize(V);
}

/// FNV-1a over a byte string: cheap content hash for chunk boundaries.
inline uint64_t contentHash(std::string_view B) {
  uint64_t H = 0xcbf29ce484222325ull;
  for (char C : B) {
    H ^= static_cast<uint8_t>(C);
    H *= 0x100000001b3ull;
  }
  return H;
}

/// contentHash of each of In into Out (as many): four strings at a time, so
/// that their multiply chains overlap. A lane whose string ends takes the
/// next string at once, so that strings of different lengths side by side
/// keep all four chains busy (finishing the longer ones one by one left a
/// single chain running).
inline void contentHashes(const std::string_view *In, size_t N, uint64_t *Out) {
  constexpr uint64_t Basis = 0xcbf29ce484222325ull, Prime = 0x100000001b3ull;
  constexpr size_t Lanes = 4;
  const unsigned char *P[Lanes];
  size_t Left[Lanes], Which[Lanes];
  uint64_t H[Lanes];
  size_t Next = 0;
  auto Start = [&](size_t L) {
    P[L] = reinterpret_cast<const unsigned char *>(In[Next].data());
    Left[L] = In[Next].size();
    Which[L] = Next++;
    H[L] = Basis;
  };
  if (N >= Lanes) {
    for (size_t L = 0; L < Lanes; ++L)
      Start(L);
    for (;;) {
      size_t Step = std::min({Left[0], Left[1], Left[2], Left[3]});
      for (size_t K = 0; K < Step; ++K) {
        H[0] = (H[0] ^ P[0][K]) * Prime;
        H[1] = (H[1] ^ P[1][K]) * Prime;
        H[2] = (H[2] ^ P[2][K]) * Prime;
        H[3] = (H[3] ^ P[3][K]) * Prime;
      }
      size_t Ended = Lanes;
      for (size_t L = 0; L < Lanes; ++L) {
        P[L] += Step;
        Left[L] -= Step;
        if (Left[L] == 0 && Ended == Lanes)
          Ended = L;
      }
      Out[Which[Ended]] = H[Ended];
      if (Next == N) {
        // The other lanes' strings are finished one by one.
        for (size_t L = 0; L < Lanes; ++L) {
          if (L == Ended)
            continue;
          uint64_t G = H[L];
          for (size_t K = 0; K < Left[L]; ++K)
            G = (G ^ P[L][K]) * Prime;
          Out[Which[L]] = G;
        }
        return;
      }
      Start(Ended);
    }
  }
  for (; Next < N; ++Next)
    Out[Next] = contentHash(In[Next]);
}

} // namespace vorn::mccasformats::v1::coding
