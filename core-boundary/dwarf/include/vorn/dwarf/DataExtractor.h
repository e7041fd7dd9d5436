// Bounds-checked reads of integers, LEB128 numbers and strings from a byte
// buffer with a given byte order and address size.
//
// Two styles: an offset pointer with an optional Error slot, and a `Cursor`
// that carries its offset and a sticky error. In both, a read that does not
// fit returns 0 (or an empty string), leaves the offset where it was, and
// records an error naming the offset; once an error is recorded further reads
// do nothing. Nothing ever reads past the end of the buffer.
#pragma once

#include "vorn/support/Error.h"
#include "vorn/support/LEB128.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn::dwarf {

class DataExtractor {
public:
  /// An offset plus the first error met while reading at it. The error must
  /// be taken (`takeError`) before the cursor is destroyed.
  class Cursor {
  public:
    explicit Cursor(uint64_t Offset) : Offset(Offset) {}
    Cursor(const Cursor &) = delete;
    Cursor &operator=(const Cursor &) = delete;

    /// True while no error has been recorded.
    explicit operator bool() { return !Err; }
    uint64_t tell() const { return Offset; }
    /// Moves the offset; the recorded error, if any, stays.
    void seek(uint64_t NewOffset) { Offset = NewOffset; }
    Error takeError() { return std::move(Err); }

  private:
    friend class DataExtractor;
    uint64_t Offset;
    Error Err;
  };

  DataExtractor(std::string_view Data, bool IsLittleEndian, uint8_t AddressSize)
      : Data(Data), IsLittleEndian(IsLittleEndian), AddressSize(AddressSize) {}
  DataExtractor(const uint8_t *Bytes, size_t Size, bool IsLittleEndian, uint8_t AddressSize)
      : DataExtractor(std::string_view(reinterpret_cast<const char *>(Bytes), Size),
                      IsLittleEndian, AddressSize) {}

  std::string_view getData() const { return Data; }
  bool isLittleEndian() const { return IsLittleEndian; }
  uint8_t getAddressSize() const { return AddressSize; }
  void setAddressSize(uint8_t Size) { AddressSize = Size; }
  uint64_t size() const { return Data.size(); }

  bool isValidOffset(uint64_t Offset) const { return Offset < Data.size(); }
  /// True when Length bytes starting at Offset lie inside the buffer.
  bool isValidOffsetForDataOfSize(uint64_t Offset, uint64_t Length) const {
    return Offset <= Data.size() && Length <= Data.size() - Offset;
  }
  bool isValidOffsetForAddress(uint64_t Offset) const {
    return isValidOffsetForDataOfSize(Offset, AddressSize);
  }
  /// True when the cursor stands at (or past) the end of the buffer.
  bool eof(const Cursor &C) const { return C.Offset >= Data.size(); }

  uint8_t getU8(uint64_t *OffsetPtr, Error *Err = nullptr) const;
  uint16_t getU16(uint64_t *OffsetPtr, Error *Err = nullptr) const;
  /// Three bytes in the buffer's byte order.
  uint32_t getU24(uint64_t *OffsetPtr, Error *Err = nullptr) const;
  uint32_t getU32(uint64_t *OffsetPtr, Error *Err = nullptr) const;
  uint64_t getU64(uint64_t *OffsetPtr, Error *Err = nullptr) const;
  /// An unsigned number of 1 to 8 bytes; any other size is an error.
  uint64_t getUnsigned(uint64_t *OffsetPtr, uint32_t ByteSize, Error *Err = nullptr) const;
  /// A sign-extended number of 1, 2, 4 or 8 bytes.
  int64_t getSigned(uint64_t *OffsetPtr, uint32_t ByteSize, Error *Err = nullptr) const;
  /// An address of the extractor's address size.
  uint64_t getAddress(uint64_t *OffsetPtr, Error *Err = nullptr) const {
    return getUnsigned(OffsetPtr, AddressSize, Err);
  }
  /// Fails on a number that runs past the end or does not fit in 64 bits.
  /// Most numbers DWARF holds (codes, forms, attributes) fit in one byte:
  /// those are read here, inline.
  uint64_t getULEB128(uint64_t *OffsetPtr, Error *Err = nullptr) const {
    if (hasError(Err))
      return 0;
    const auto *P = reinterpret_cast<const uint8_t *>(Data.data());
    uint64_t V;
    size_t Len;
    LEB128Status S = *OffsetPtr < Data.size()
                         ? decodeULEB128(P + *OffsetPtr, P + Data.size(), V, Len)
                         : LEB128Status::Truncated;
    if (S != LEB128Status::Ok)
      return reportBadULEB128(*OffsetPtr, S, Err);
    *OffsetPtr += Len;
    return V;
  }
  int64_t getSLEB128(uint64_t *OffsetPtr, Error *Err = nullptr) const;
  /// The NUL-terminated string at the offset, without its NUL; the offset moves
  /// past the NUL. A string without NUL before the end is an error.
  std::string_view getCStrRef(uint64_t *OffsetPtr, Error *Err = nullptr) const;
  /// Length bytes as they are.
  std::string_view getBytes(uint64_t *OffsetPtr, uint64_t Length, Error *Err = nullptr) const;
  /// Moves the offset by Length bytes if they are there.
  void skip(uint64_t *OffsetPtr, uint64_t Length, Error *Err = nullptr) const;

  uint8_t getU8(Cursor &C) const { return getU8(&C.Offset, &C.Err); }
  uint16_t getU16(Cursor &C) const { return getU16(&C.Offset, &C.Err); }
  uint32_t getU24(Cursor &C) const { return getU24(&C.Offset, &C.Err); }
  uint32_t getU32(Cursor &C) const { return getU32(&C.Offset, &C.Err); }
  uint64_t getU64(Cursor &C) const { return getU64(&C.Offset, &C.Err); }
  uint64_t getUnsigned(Cursor &C, uint32_t ByteSize) const {
    return getUnsigned(&C.Offset, ByteSize, &C.Err);
  }
  int64_t getSigned(Cursor &C, uint32_t ByteSize) const {
    return getSigned(&C.Offset, ByteSize, &C.Err);
  }
  uint64_t getAddress(Cursor &C) const { return getAddress(&C.Offset, &C.Err); }
  uint64_t getULEB128(Cursor &C) const { return getULEB128(&C.Offset, &C.Err); }
  int64_t getSLEB128(Cursor &C) const { return getSLEB128(&C.Offset, &C.Err); }
  std::string_view getCStrRef(Cursor &C) const { return getCStrRef(&C.Offset, &C.Err); }
  std::string_view getBytes(Cursor &C, uint64_t Length) const {
    return getBytes(&C.Offset, Length, &C.Err);
  }
  void skip(Cursor &C, uint64_t Length) const { skip(&C.Offset, Length, &C.Err); }

protected:
  /// Cursor internals for derived extractors' own cursor reads.
  static uint64_t *offsetOf(Cursor &C) { return &C.Offset; }
  static Error *errorOf(Cursor &C) { return &C.Err; }
  /// Records the error for a read of Size bytes at Offset that does not fit.
  void reportTruncation(uint64_t Offset, uint64_t Size, Error *Err) const;
  /// Records the error of a ULEB128 at Offset that did not decode; 0.
  uint64_t reportBadULEB128(uint64_t Offset, LEB128Status S, Error *Err) const;
  /// True when Err already holds an error (reads then do nothing).
  static bool hasError(const Error *Err) { return Err && Err->getPayload(); }
  /// Checks that Size bytes fit at *OffsetPtr; reports and returns false if not.
  bool prepareRead(uint64_t *OffsetPtr, uint64_t Size, Error *Err) const;

  std::string_view Data;
  bool IsLittleEndian;
  uint8_t AddressSize;
};

} // namespace vorn::dwarf

namespace vorn {
using dwarf::DataExtractor;
} // namespace vorn
