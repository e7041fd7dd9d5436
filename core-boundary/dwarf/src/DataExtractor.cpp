/*
 * Reads integers, LEB128 numbers, strings and byte ranges from a bounded buffer at an offset the
 * caller holds. A successful read advances that offset; a failed one leaves it alone, returns zero
 * or an empty view and fills Err if one was given. An error already in Err turns the reads into
 * no-ops, so callers can chain several and check once at the end.
 */
#include "vorn/dwarf/DataExtractor.h"

#include "vorn/support/LEB128.h"

#include <cinttypes>
#include <cstring>

namespace vorn::dwarf {

void DataExtractor::reportTruncation(uint64_t Offset, uint64_t Size, Error *Err) const {
  // The first error is kept, because it names the spot where decoding actually went wrong.
  if (!Err || hasError(Err))
    return;
  if (Offset > Data.size())
    *Err = createStringError(std::errc::illegal_byte_sequence,
                             "offset 0x%" PRIx64 " is beyond the end of data at 0x%zx", Offset,
                             Data.size());
  else
    *Err = createStringError(std::errc::illegal_byte_sequence,
                             "unexpected end of data at offset 0x%zx while reading [0x%" PRIx64
                             ", 0x%" PRIx64 ")",
                             Data.size(), Offset,
                             Size > UINT64_MAX - Offset ? UINT64_MAX : Offset + Size);
}

bool DataExtractor::prepareRead(uint64_t *OffsetPtr, uint64_t Size, Error *Err) const {
  if (hasError(Err))
    return false;
  if (isValidOffsetForDataOfSize(*OffsetPtr, Size))
    return true;
  reportTruncation(*OffsetPtr, Size, Err);
  return false;
}

uint64_t DataExtractor::getUnsigned(uint64_t *OffsetPtr, uint32_t ByteSize, Error *Err) const {
  // Any width from 1 to 8 is accepted, including odd ones such as the 3 bytes of getU24.
  if (ByteSize == 0 || ByteSize > 8) {
    if (Err && !hasError(Err))
      *Err = createStringError(std::errc::invalid_argument,
                               "unsupported integer size %u at offset 0x%" PRIx64, ByteSize,
                               *OffsetPtr);
    return 0;
  }
  if (!prepareRead(OffsetPtr, ByteSize, Err))
    return 0;
  // Going through uint8_t keeps bytes of 0x80 and above from being sign-extended when they are
  // merged into V.
  const auto *P = reinterpret_cast<const uint8_t *>(Data.data()) + *OffsetPtr;
  uint64_t V = 0;
  if (IsLittleEndian) {
    // Starts at the last byte, which is the most significant: bytes 34 12 give 0x12, then 0x1234.
    // The big-endian loop gets the same value from 12 34.
    for (uint32_t I = ByteSize; I-- > 0;)
      V = (V << 8) | P[I];
  } else {
    for (uint32_t I = 0; I < ByteSize; ++I)
      V = (V << 8) | P[I];
  }
  *OffsetPtr += ByteSize;
  return V;
}

uint8_t DataExtractor::getU8(uint64_t *OffsetPtr, Error *Err) const {
  if (!prepareRead(OffsetPtr, 1, Err))
    return 0;
  return static_cast<uint8_t>(Data[(*OffsetPtr)++]);
}

uint16_t DataExtractor::getU16(uint64_t *OffsetPtr, Error *Err) const {
  return static_cast<uint16_t>(getUnsigned(OffsetPtr, 2, Err));
}

uint32_t DataExtractor::getU24(uint64_t *OffsetPtr, Error *Err) const {
  return static_cast<uint32_t>(getUnsigned(OffsetPtr, 3, Err));
}

uint32_t DataExtractor::getU32(uint64_t *OffsetPtr, Error *Err) const {
  return static_cast<uint32_t>(getUnsigned(OffsetPtr, 4, Err));
}

uint64_t DataExtractor::getU64(uint64_t *OffsetPtr, Error *Err) const {
  return getUnsigned(OffsetPtr, 8, Err);
}

// Accepts fewer widths than getUnsigned: only 1, 2, 4 and 8. A failed read gives 0, which stays 0
// through the extension below.
int64_t DataExtractor::getSigned(uint64_t *OffsetPtr, uint32_t ByteSize, Error *Err) const {
  if (ByteSize != 1 && ByteSize != 2 && ByteSize != 4 && ByteSize != 8) {
    if (Err && !hasError(Err))
      *Err = createStringError(std::errc::invalid_argument,
                               "unsupported integer size %u at offset 0x%" PRIx64, ByteSize,
                               *OffsetPtr);
    return 0;
  }
  uint64_t V = getUnsigned(OffsetPtr, ByteSize, Err);
  if (ByteSize == 8)
    return static_cast<int64_t>(V);
  unsigned Shift = 64 - 8 * ByteSize;
  // Moves the sign bit to bit 63, then shifts back arithmetically. For one byte 0xFE the shift is
  // 56 and the result is -2.
  return static_cast<int64_t>(V << Shift) >> Shift;
}

// Replaces whatever Err holds without looking at it, so the caller must have ruled out an earlier
// error. Returns 0 for the caller to pass on.
uint64_t DataExtractor::reportBadULEB128(uint64_t Offset, LEB128Status S, Error *Err) const {
  if (Err)
    *Err = createStringError(std::errc::illegal_byte_sequence,
                             S == LEB128Status::Truncated
                                 ? "malformed uleb128, extends past end at offset 0x%" PRIx64
                                 : "uleb128 too big for uint64 at offset 0x%" PRIx64,
                             Offset);
  return 0;
}

int64_t DataExtractor::getSLEB128(uint64_t *OffsetPtr, Error *Err) const {
  if (hasError(Err))
    return 0;
  const auto *P = reinterpret_cast<const uint8_t *>(Data.data());
  int64_t V = 0;
  size_t Len = 0;
  // The offset is tested before any pointer is formed, since P + *OffsetPtr beyond the buffer
  // would be invalid even if never read.
  LEB128Status S = *OffsetPtr >= Data.size()
                       ? LEB128Status::Truncated
                       : decodeSLEB128(P + *OffsetPtr, P + Data.size(), V, Len);
  if (S != LEB128Status::Ok) {
    if (Err)
      *Err = createStringError(std::errc::illegal_byte_sequence,
                               S == LEB128Status::Truncated
                                   ? "malformed sleb128, extends past end at offset 0x%" PRIx64
                                   : "sleb128 too big for int64 at offset 0x%" PRIx64,
                               *OffsetPtr);
    return 0;
  }
  *OffsetPtr += Len;
  return V;
}

// The terminator is consumed but not returned: on "ab" and a zero byte at offset 0, the view is
// "ab" and the offset becomes 3. A terminator found at once is a valid empty string, so failure
// shows only in Err.
std::string_view DataExtractor::getCStrRef(uint64_t *OffsetPtr, Error *Err) const {
  if (hasError(Err))
    return {};
  uint64_t Start = *OffsetPtr;
  if (Start < Data.size()) {
    const void *Nul = std::memchr(Data.data() + Start, 0, Data.size() - Start);
    if (Nul) {
      uint64_t End = static_cast<const char *>(Nul) - Data.data();
      *OffsetPtr = End + 1;
      return Data.substr(Start, End - Start);
    }
  }
  if (Err)
    *Err = createStringError(std::errc::illegal_byte_sequence,
                             "no null terminated string at offset 0x%" PRIx64, Start);
  return {};
}

std::string_view DataExtractor::getBytes(uint64_t *OffsetPtr, uint64_t Length, Error *Err) const {
  if (!prepareRead(OffsetPtr, Length, Err))
    return {};
  // prepareRead has already proved the range, so substr neither throws nor shortens the view.
  std::string_view S = Data.substr(*OffsetPtr, Length);
  *OffsetPtr += Length;
  return S;
}

void DataExtractor::skip(uint64_t *OffsetPtr, uint64_t Length, Error *Err) const {
  if (prepareRead(OffsetPtr, Length, Err))
    *OffsetPtr += Length;
}

} // namespace vorn::dwarf
