// Rebuilt bytes written in place into a string: the decoders of the rebuild
// write field after field, most of them a few bytes long, and a call into the
// string's append for each was a good part of their time.
#pragma once

#include "Coding.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vorn::mccasformats::v1 {

/// Appends to a string through a pointer: the string is grown ahead of the
/// writes (zero-filled, a stretch at a time) and cut back to what was written
/// by finish() or at the end of the sink's life, so that a field costs a
/// store or two rather than a call. Between, the string holds those extra
/// bytes: its users go through the sink.
class OutputSink {
public:
  explicit OutputSink(std::string &S) : S(S), End(S.size()) {}
  ~OutputSink() { finish(); }
  OutputSink(const OutputSink &) = delete;
  OutputSink &operator=(const OutputSink &) = delete;

  /// Cuts the string back to the bytes written.
  void finish() { S.resize(End); }

  [[gnu::always_inline]] size_t size() const { return End; }
  /// Valid until the next write.
  char *data() { return S.data(); }
  std::string_view from(size_t Start) const {
    return std::string_view(S.data() + Start, End - Start);
  }
  [[gnu::always_inline]] void put(char C) {
    *room(1) = C;
    ++End;
  }
  [[gnu::always_inline]] void append(std::string_view B) {
    char *W = room(B.size());
    if (B.size() > 1)
      std::memcpy(W, B.data(), B.size());
    else if (B.size() == 1) // most fields of a line table; an empty view may have no data
      *W = B[0];
    End += B.size();
  }
  [[gnu::always_inline]] void zeros(size_t N) {
    std::memset(room(N), 0, N);
    End += N;
  }
  /// The low N bytes of V, least significant first.
  [[gnu::always_inline]] void le(uint64_t V, size_t N) {
    if (std::endian::native != std::endian::little || N > 8) {
      coding::writeLE(room(N), V, N);
    } else {
      // All eight bytes go in; those past the N-th are written over later
      // or cut off at the end.
      std::memcpy(room(8), &V, 8);
    }
    End += N;
  }
  [[gnu::always_inline]] void uleb(uint64_t V) {
    char *W = room(10);
    size_t N = 0;
    do {
      uint8_t B = V & 0x7f;
      V >>= 7;
      W[N++] = static_cast<char>(V ? B | 0x80 : B);
    } while (V);
    End += N;
  }
  [[gnu::always_inline]] void sleb(int64_t V) {
    char *W = room(10);
    size_t N = 0;
    for (;;) {
      uint8_t B = V & 0x7f;
      V >>= 7; // arithmetic: the sign stays
      bool Last = (V == 0 && !(B & 0x40)) || (V == -1 && (B & 0x40));
      W[N++] = static_cast<char>(Last ? B : B | 0x80);
      if (Last)
        break;
    }
    End += N;
  }

private:
  [[gnu::always_inline]] char *room(size_t N) {
    if (N > S.size() - End) [[unlikely]]
      grow(N);
    return S.data() + End;
  }
  [[gnu::noinline]] void grow(size_t N) {
    // Past the capacity the string grows its storage geometrically.
    S.resize(End + std::max<size_t>(N, size_t(64) << 10));
  }

  std::string &S;
  size_t End;
};

} // namespace vorn::mccasformats::v1
