/*
 * Produces DWARF bytes in memory for tests. ByteWriter appends integers in its chosen byte order,
 * LEB128 values and strings to one buffer, and returns itself so that calls chain. A length is
 * unknown when its header starts, so beginLength and beginUnit leave a zero placeholder, the
 * caller adds the contents, and endLength then patches the field at the position it is handed.
 * buildLineTable runs that whole cycle itself.
 */
#include "TestDwarfBuilder.h"

#include "vorn/support/LEB128.h"

namespace vorn::dwarf::test {

// The shift picks the byte that goes out next: u16(0x1234) appends 34 12 when little-endian and 12
// 34 otherwise. Size must not exceed 8, the width of V.
ByteWriter &ByteWriter::uN(uint64_t V, unsigned Size) {
  for (unsigned I = 0; I < Size; ++I) {
    unsigned Shift = LittleEndian ? 8 * I : 8 * (Size - 1 - I);
    Data.push_back(static_cast<char>((V >> Shift) & 0xff));
  }
  return *this;
}

ByteWriter &ByteWriter::uleb(uint64_t V) {
  encodeULEB128(V, Data);
  return *this;
}

ByteWriter &ByteWriter::sleb(int64_t V) {
  encodeSLEB128(V, Data);
  return *this;
}

ByteWriter &ByteWriter::str(std::string_view S) {
  Data.append(S);
  Data.push_back('\0');
  return *this;
}

ByteWriter &ByteWriter::bytes(std::string_view S) {
  Data.append(S);
  return *this;
}

// Does not grow the buffer, so the Size bytes at Pos must already have been written.
void ByteWriter::patch(size_t Pos, uint64_t V, unsigned Size) {
  for (unsigned I = 0; I < Size; ++I) {
    unsigned Shift = LittleEndian ? 8 * I : 8 * (Size - 1 - I);
    Data[Pos + I] = static_cast<char>((V >> Shift) & 0xff);
  }
}

size_t beginLength(ByteWriter &W, DwarfFormat F) {
  if (F == DWARF64)
    W.u32(0xffffffff);
  // Taken after the DWARF64 escape word, so that endLength patches the 8-byte field and not the
  // escape.
  size_t Pos = W.size();
  W.offset(0, F);
  return Pos;
}

void endLength(ByteWriter &W, size_t LengthPos, DwarfFormat F) {
  unsigned Size = F == DWARF64 ? 8 : 4;
  // The length leaves out its own field: with LengthPos 0 in DWARF32, a 20-byte buffer gives 16.
  W.patch(LengthPos, W.size() - LengthPos - Size, Size);
}

size_t beginUnit(ByteWriter &W, const UnitOptions &O) {
  size_t Len = beginLength(W, O.Format);
  W.u16(O.Version);
  if (O.Version >= 5) {
    W.u8(O.Type).u8(O.AddrSize).offset(O.AbbrOffset, O.Format);
    if (O.Type == DW_UT_type || O.Type == DW_UT_split_type)
      W.u64(O.TypeSignature).offset(O.TypeOffset, O.Format);
    else if (O.Type == DW_UT_skeleton || O.Type == DW_UT_split_compile)
      W.u64(O.DWOId);
  } else {
    W.offset(O.AbbrOffset, O.Format).u8(O.AddrSize);
    if (O.TypesSection)
      W.u64(O.TypeSignature).offset(O.TypeOffset, O.Format);
  }
  return Len;
}

std::string buildLineTable(const LineTableOptions &O, std::string_view Program) {
  static const uint8_t Standard[] = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1};
  ByteWriter W;
  size_t Len = beginLength(W, O.Format);
  W.u16(O.Version);
  if (O.Version >= 5)
    W.u8(O.AddrSize).u8(0);
  size_t HeaderLen = W.size();
  W.offset(0, O.Format);
  size_t HeaderStart = W.size();
  W.u8(O.MinInstLength);
  if (O.Version >= 4)
    W.u8(O.MaxOpsPerInst);
  W.u8(O.DefaultIsStmt).u8(static_cast<uint8_t>(O.LineBase)).u8(O.LineRange).u8(O.OpcodeBase);
  if (!O.OpcodeLengths.empty()) {
    for (uint8_t L : O.OpcodeLengths)
      W.u8(L);
  } else {
    // Opcodes count from 1, hence I - 1; those above 12 are declared with no operands.
    for (unsigned I = 1; I < O.OpcodeBase; ++I)
      W.u8(I <= 12 ? Standard[I - 1] : 0);
  }
  if (O.Version < 5) {
    for (const std::string &D : O.Dirs)
      W.str(D);
    W.u8(0);
    for (const auto &[Name, Dir] : O.Files)
      W.str(Name).uleb(Dir).uleb(0).uleb(0);
    W.u8(0);
  } else if (O.V5Entries) {
    O.V5Entries(W);
  } else {
    W.u8(1).uleb(DW_LNCT_path).uleb(DW_FORM_string);
    W.uleb(O.Dirs.size());
    for (const std::string &D : O.Dirs)
      W.str(D);
    W.u8(2).uleb(DW_LNCT_path).uleb(DW_FORM_string);
    W.uleb(DW_LNCT_directory_index).uleb(DW_FORM_udata);
    W.uleb(O.Files.size());
    for (const auto &[Name, Dir] : O.Files)
      W.str(Name).uleb(Dir);
  }
  // Must come before the program is appended, since the header length ends where the program
  // begins.
  W.patch(HeaderLen, W.size() - HeaderStart, O.Format == DWARF64 ? 8 : 4);
  W.bytes(Program);
  endLength(W, Len, O.Format);
  return W.take();
}

void setAddress(ByteWriter &W, uint64_t Address, unsigned Size) {
  // The extended length counts the opcode byte too, so an 8-byte address gives 9.
  W.u8(0).uleb(Size + 1).u8(DW_LNE_set_address).uN(Address, Size);
}

void endSequence(ByteWriter &W) { W.u8(0).uleb(1).u8(DW_LNE_end_sequence); }

// The DWARFSection members are not copied; their getters refill them from this object's own
// strings.
MemoryDWARFObject &MemoryDWARFObject::operator=(const MemoryDWARFObject &Other) {
  InfoBytes = Other.InfoBytes;
  TypesBytes = Other.TypesBytes;
  AbbrevBytes = Other.AbbrevBytes;
  LineBytes = Other.LineBytes;
  LineStrBytes = Other.LineStrBytes;
  StrBytes = Other.StrBytes;
  StrOffsetsBytes = Other.StrOffsetsBytes;
  AddrBytes = Other.AddrBytes;
  LittleEndian = Other.LittleEndian;
  AddrSize = Other.AddrSize;
  return *this;
}

} // namespace vorn::dwarf::test
