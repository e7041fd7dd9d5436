// Test-only builders for DWARF bytes: a byte writer, unit headers, and an
// in-memory DWARFObject whose sections the tests fill.
#pragma once

#include "vorn/dwarf/DWARFObject.h"
#include "vorn/dwarf/Dwarf.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::dwarf::test {

class ByteWriter {
public:
  explicit ByteWriter(bool LittleEndian = true) : LittleEndian(LittleEndian) {}

  ByteWriter &uN(uint64_t V, unsigned Size);
  ByteWriter &u8(uint64_t V) { return uN(V, 1); }
  ByteWriter &u16(uint64_t V) { return uN(V, 2); }
  ByteWriter &u24(uint64_t V) { return uN(V, 3); }
  ByteWriter &u32(uint64_t V) { return uN(V, 4); }
  ByteWriter &u64(uint64_t V) { return uN(V, 8); }
  ByteWriter &uleb(uint64_t V);
  ByteWriter &sleb(int64_t V);
  /// The text and its NUL.
  ByteWriter &str(std::string_view S);
  ByteWriter &bytes(std::string_view S);
  /// An offset-sized value of the format.
  ByteWriter &offset(uint64_t V, DwarfFormat F) { return uN(V, F == DWARF64 ? 8 : 4); }
  /// Overwrites Size bytes at Pos.
  void patch(size_t Pos, uint64_t V, unsigned Size);

  size_t size() const { return Data.size(); }
  const std::string &data() const { return Data; }
  std::string take() { return std::move(Data); }

private:
  bool LittleEndian;
  std::string Data;
};

/// An initial length placeholder; returns the position to hand to endLength.
size_t beginLength(ByteWriter &W, DwarfFormat F);
/// Patches the length written by beginLength to cover everything since.
void endLength(ByteWriter &W, size_t LengthPos, DwarfFormat F);

struct UnitOptions {
  uint16_t Version = 5;
  DwarfFormat Format = DWARF32;
  uint8_t AddrSize = 8;
  dwarf::UnitType Type = DW_UT_compile;
  uint64_t AbbrOffset = 0;
  uint64_t TypeSignature = 0x1122334455667788ULL;
  uint64_t TypeOffset = 0;
  uint64_t DWOId = 0xabcdef0123456789ULL;
  /// Lay out a version-4 .debug_types header.
  bool TypesSection = false;
};

/// Writes a unit header; returns the length position for endLength.
size_t beginUnit(ByteWriter &W, const UnitOptions &O);

struct LineTableOptions {
  uint16_t Version = 4;
  DwarfFormat Format = DWARF32;
  /// Written in version-5 headers only.
  uint8_t AddrSize = 8;
  uint8_t MinInstLength = 1;
  uint8_t MaxOpsPerInst = 1;
  uint8_t DefaultIsStmt = 1;
  int8_t LineBase = -5;
  uint8_t LineRange = 14;
  uint8_t OpcodeBase = 13;
  /// Operand counts; empty: the standard ones for OpcodeBase - 1 opcodes.
  std::vector<uint8_t> OpcodeLengths;
  std::vector<std::string> Dirs = {"/src"};
  /// Name and directory index.
  std::vector<std::pair<std::string, uint64_t>> Files = {{"a.c", 0}, {"b.h", 1}};
  /// Version 5: when set, writes the entry formats and entries itself
  /// (in place of string paths and udata directory indices).
  std::function<void(ByteWriter &)> V5Entries;
};

/// One line table with the header of the options and the program's bytes.
std::string buildLineTable(const LineTableOptions &O, std::string_view Program);

/// Program helpers.
void setAddress(ByteWriter &W, uint64_t Address, unsigned Size = 8);
void endSequence(ByteWriter &W);

/// A DWARFObject whose sections are strings the test sets.
class MemoryDWARFObject : public DWARFObject {
public:
  explicit MemoryDWARFObject(bool LittleEndian = true, uint8_t AddrSize = 8)
      : LittleEndian(LittleEndian), AddrSize(AddrSize) {}
  MemoryDWARFObject(const MemoryDWARFObject &Other) : DWARFObject(Other) { *this = Other; }
  MemoryDWARFObject &operator=(const MemoryDWARFObject &Other);

  std::string InfoBytes, TypesBytes, AbbrevBytes, LineBytes, LineStrBytes, StrBytes,
      StrOffsetsBytes, AddrBytes;

  std::string_view getFileName() const override { return "memory"; }
  bool isLittleEndian() const override { return LittleEndian; }
  uint8_t getAddressSize() const override { return AddrSize; }
  const DWARFSection &getInfoSection() const override { return sync(Info, InfoBytes); }
  const DWARFSection &getTypesSection() const override { return sync(Types, TypesBytes); }
  std::string_view getAbbrevSection() const override { return AbbrevBytes; }
  const DWARFSection &getLineSection() const override { return sync(Line, LineBytes); }
  std::string_view getLineStrSection() const override { return LineStrBytes; }
  std::string_view getStrSection() const override { return StrBytes; }
  const DWARFSection &getStrOffsetsSection() const override {
    return sync(StrOffsets, StrOffsetsBytes);
  }
  const DWARFSection &getAddrSection() const override { return sync(Addr, AddrBytes); }

private:
  static const DWARFSection &sync(DWARFSection &S, const std::string &Bytes) {
    S.Data = Bytes;
    return S;
  }
  bool LittleEndian;
  uint8_t AddrSize;
  mutable DWARFSection Info, Types, Line, StrOffsets, Addr;
};

} // namespace vorn::dwarf::test
