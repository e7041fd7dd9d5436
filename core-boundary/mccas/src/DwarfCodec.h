// Splitting DWARF sections into deduplicable and per-object ("distinct") byte
// streams, and merging them back.
//
// Each codec is one parse routine written against a cursor. The split cursor
// reads the original bytes and sorts each field into the main stream or the
// distinct stream, recording where blocks begin; the merge cursor reads the
// two streams and rebuilds the original bytes. Because both directions run
// the same routine, a field goes back exactly where it came from.
#pragma once

#include "vorn/dwarf/Dwarf.h"
#include "vorn/support/Error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorn::mccasformats::v1::dwarfcodec {

/// printf-style error with the invalid-argument code.
template <typename... Ts> Error codecError(const char *Fmt, const Ts &...Vals) {
  return createStringError(std::errc::invalid_argument, Fmt, Vals...);
}

class SplitCursor {
public:
  explicit SplitCursor(std::string_view In) : In(In) {}
  bool take(size_t N, bool Distinct, std::string_view &Out) {
    if (N > In.size() - Pos)
      return false;
    Out = In.substr(Pos, N);
    Pos += N;
    (Distinct ? DistinctBytes : Main).append(Out);
    return true;
  }
  uint64_t position() const { return Pos; }
  bool atEnd() const { return Pos == In.size(); }
  void cut() { Cuts.push_back(Main.size()); }
  size_t mainPos() const { return Main.size(); }

  /// The main stream cut at every recorded cut (empty pieces dropped when
  /// KeepEmpty is false).
  std::vector<std::string_view> pieces(bool KeepEmpty) const;

  std::string Main;
  std::string DistinctBytes;
  std::vector<size_t> Cuts;

private:
  std::string_view In;
  size_t Pos = 0;
};

class MergeCursor {
public:
  MergeCursor(std::string_view Main, std::string_view Distinct, std::string &Out)
      : Main(Main), Distinct(Distinct), Out(Out), Base(Out.size()) {}
  bool take(size_t N, bool IsDistinct, std::string_view &Got) {
    std::string_view &Src = IsDistinct ? Distinct : Main;
    size_t &P = IsDistinct ? DistinctPos : MainPos;
    if (N > Src.size() - P)
      return false;
    Got = Src.substr(P, N);
    P += N;
    Out.append(Got);
    return true;
  }
  uint64_t position() const { return Out.size() - Base; }
  bool atEnd() const { return DistinctPos == Distinct.size(); }
  void cut() {}
  size_t mainPos() const { return MainPos; }
  /// True when both streams were read to their ends.
  bool consumedAll() const { return MainPos == Main.size() && DistinctPos == Distinct.size(); }

private:
  std::string_view Main, Distinct;
  size_t MainPos = 0, DistinctPos = 0;
  std::string &Out;
  size_t Base;
};

inline uint64_t readLE(std::string_view B) {
  uint64_t V = 0;
  for (size_t I = B.size(); I > 0; --I)
    V = (V << 8) | static_cast<uint8_t>(B[I - 1]);
  return V;
}

template <class C> bool takeUInt(C &Cur, size_t N, bool Distinct, uint64_t &V) {
  std::string_view B;
  if (!Cur.take(N, Distinct, B))
    return false;
  V = readLE(B);
  return true;
}

/// Reads one LEB128 number (at most 10 bytes); Raw gets its bytes.
template <class C>
bool takeLEB(C &Cur, bool Distinct, uint64_t &V, bool Signed = false, std::string *Raw = nullptr) {
  V = 0;
  unsigned Shift = 0;
  for (int I = 0; I < 10; ++I) {
    std::string_view B;
    if (!Cur.take(1, Distinct, B))
      return false;
    if (Raw)
      Raw->append(B);
    uint8_t Byte = static_cast<uint8_t>(B[0]);
    if (Shift < 64)
      V |= static_cast<uint64_t>(Byte & 0x7f) << Shift;
    Shift += 7;
    if (!(Byte & 0x80)) {
      if (Signed && Shift < 64 && (Byte & 0x40))
        V |= ~uint64_t(0) << Shift;
      return true;
    }
  }
  return false;
}

struct UnitParams {
  uint16_t Version = 0;
  uint8_t AddrSize = 0;
  uint8_t OffSize = 4;
};

/// Reads one attribute value of form F into Bytes (its encoded bytes).
template <class C>
bool takeForm(C &Cur, uint16_t F, const UnitParams &P, bool Distinct, std::string &Bytes,
              bool AllowIndirect = true) {
  using namespace vorn::dwarf;
  std::string_view B;
  auto Fixed = [&](size_t N) {
    if (!Cur.take(N, Distinct, B))
      return false;
    Bytes.append(B);
    return true;
  };
  auto Block = [&](size_t LenSize) {
    uint64_t Len;
    if (!takeUInt(Cur, LenSize, Distinct, Len))
      return false;
    std::string Raw;
    for (size_t I = 0; I < LenSize; ++I)
      Raw.push_back(static_cast<char>((Len >> (8 * I)) & 0xff));
    Bytes.append(Raw);
    return Fixed(Len);
  };
  uint64_t V;
  switch (F) {
  case DW_FORM_addr:
    return P.AddrSize != 0 && Fixed(P.AddrSize);
  case DW_FORM_data1: case DW_FORM_ref1: case DW_FORM_flag: case DW_FORM_strx1:
  case DW_FORM_addrx1:
    return Fixed(1);
  case DW_FORM_data2: case DW_FORM_ref2: case DW_FORM_strx2: case DW_FORM_addrx2:
    return Fixed(2);
  case DW_FORM_strx3: case DW_FORM_addrx3:
    return Fixed(3);
  case DW_FORM_data4: case DW_FORM_ref4: case DW_FORM_strx4: case DW_FORM_addrx4:
  case DW_FORM_ref_sup4:
    return Fixed(4);
  case DW_FORM_data8: case DW_FORM_ref8: case DW_FORM_ref_sig8: case DW_FORM_ref_sup8:
    return Fixed(8);
  case DW_FORM_data16:
    return Fixed(16);
  case DW_FORM_strp: case DW_FORM_sec_offset: case DW_FORM_line_strp: case DW_FORM_strp_sup:
  case DW_FORM_GNU_ref_alt: case DW_FORM_GNU_strp_alt:
    return Fixed(P.OffSize);
  case DW_FORM_ref_addr:
    return P.Version == 2 ? (P.AddrSize != 0 && Fixed(P.AddrSize)) : Fixed(P.OffSize);
  case DW_FORM_flag_present: case DW_FORM_implicit_const:
    return true;
  case DW_FORM_udata: case DW_FORM_sdata: case DW_FORM_ref_udata: case DW_FORM_strx:
  case DW_FORM_addrx: case DW_FORM_loclistx: case DW_FORM_rnglistx:
  case DW_FORM_GNU_addr_index: case DW_FORM_GNU_str_index:
    return takeLEB(Cur, Distinct, V, false, &Bytes);
  case DW_FORM_string:
    for (;;) {
      if (!Cur.take(1, Distinct, B))
        return false;
      Bytes.append(B);
      if (B[0] == '\0')
        return true;
    }
  case DW_FORM_block1:
    return Block(1);
  case DW_FORM_block2:
    return Block(2);
  case DW_FORM_block4:
    return Block(4);
  case DW_FORM_block: case DW_FORM_exprloc:
    if (!takeLEB(Cur, Distinct, V, false, &Bytes))
      return false;
    return Fixed(V);
  case DW_FORM_indirect:
    if (!AllowIndirect || !takeLEB(Cur, Distinct, V, false, &Bytes) || V > 0xffff)
      return false;
    return takeForm(Cur, static_cast<uint16_t>(V), P, Distinct, Bytes, false);
  default:
    return false;
  }
}

/// Forms and attributes whose values depend on where things sit in this
/// object (addresses, offsets into sections or units, indices into per-object
/// tables, file numbers) and so go to the distinct stream.
bool isDistinctAttribute(uint16_t Attr, uint16_t Form);
/// Forms of line-table header entries that hold offsets into string sections.
bool isDistinctLineEntryForm(uint16_t Form);

struct AttrSpec {
  uint16_t Attr = 0;
  uint16_t Form = 0;
  int64_t ImplicitConst = 0;
};

struct AbbrevDecl {
  uint16_t Tag = 0;
  bool HasChildren = false;
  std::vector<AttrSpec> Specs;
};

using AbbrevSet = std::unordered_map<uint64_t, AbbrevDecl>;

/// Parses the abbreviation set at Offset of an abbreviation section.
Expected<AbbrevSet> parseAbbrevSet(std::string_view Section, uint64_t Offset);

/// Parses one declaration (code first) at Pos and advances Pos.
Error parseAbbrevDecl(std::string_view Section, size_t &Pos, uint64_t &Code, AbbrevDecl &Decl);

struct UnitHeader {
  uint64_t TotalSize = 0; // length field included
  uint32_t HeaderSize = 0;
  uint16_t Version = 0;
  uint8_t UnitType = 0;
  uint64_t AbbrevOffset = 0;
  UnitParams Params;
};

/// Parses a debug-info unit header at the start of Bytes; TotalSize may run
/// past the end of Bytes (the caller checks).
Expected<UnitHeader> parseUnitHeader(std::string_view Bytes);

/// Splits (or merges) an abbreviation section: codes and set terminators are
/// distinct; each declaration's remaining bytes are one piece.
template <class C> Error codeAbbrevSection(C &Cur) {
  while (!Cur.atEnd()) {
    uint64_t Off = Cur.position(), Code, V;
    auto Bad = [&] {
      return codecError("abbreviation declaration at offset 0x%llx is truncated",
                               static_cast<unsigned long long>(Off));
    };
    if (!takeLEB(Cur, true, Code))
      return Bad();
    if (Code == 0)
      continue;
    std::string_view B;
    if (!takeLEB(Cur, false, V) || !Cur.take(1, false, B))
      return Bad();
    for (;;) {
      uint64_t Attr, Form;
      if (!takeLEB(Cur, false, Attr) || !takeLEB(Cur, false, Form))
        return Bad();
      if (Form == vorn::dwarf::DW_FORM_implicit_const && !takeLEB(Cur, false, V, true))
        return Bad();
      if (Attr == 0 && Form == 0)
        break;
    }
    Cur.cut();
  }
  return Error::success();
}

/// Splits (or merges) one line table: its length and every address operand
/// are distinct, and so are string offsets of a version 5 header. Pieces: the
/// header, then one per sequence.
template <class C> Error codeLineTable(C &Cur) {
  using namespace vorn::dwarf;
  auto Bad = [&](const char *What) {
    return codecError("line table: %s at offset 0x%llx", What,
                             static_cast<unsigned long long>(Cur.position()));
  };
  uint64_t Len, V;
  UnitParams P;
  if (!takeUInt(Cur, 4, true, Len))
    return Bad("truncated unit length");
  if (Len == DW_LENGTH_DWARF64) {
    P.OffSize = 8;
    if (!takeUInt(Cur, 8, true, Len))
      return Bad("truncated unit length");
  } else if (Len >= DW_LENGTH_lo_reserved) {
    return Bad("reserved unit length");
  }
  uint64_t End = Cur.position() + Len;
  if (End < Len)
    return Bad("unit length overflows");
  if (!takeUInt(Cur, 2, false, V) || V < 2 || V > 5)
    return Bad("unsupported version");
  P.Version = static_cast<uint16_t>(V);
  if (P.Version >= 5) {
    if (!takeUInt(Cur, 1, false, V))
      return Bad("truncated header");
    P.AddrSize = static_cast<uint8_t>(V);
    if (!takeUInt(Cur, 1, false, V))
      return Bad("truncated header");
  }
  uint64_t HeaderLen;
  if (!takeUInt(Cur, P.OffSize, false, HeaderLen))
    return Bad("truncated header length");
  uint64_t ProgramStart = Cur.position() + HeaderLen;
  if (ProgramStart > End || ProgramStart < HeaderLen)
    return Bad("header length runs past the table");
  std::string_view B;
  if (!Cur.take(P.Version >= 4 ? 5 : 4, false, B))
    return Bad("truncated header");
  uint64_t OpcodeBase;
  if (!takeUInt(Cur, 1, false, OpcodeBase))
    return Bad("truncated header");
  std::string_view StdLengths;
  if (OpcodeBase > 0 && !Cur.take(OpcodeBase - 1, false, StdLengths))
    return Bad("truncated standard opcode lengths");
  std::string StdLengthsCopy(StdLengths);
  if (P.Version >= 5) {
    for (int Table = 0; Table < 2; ++Table) {
      uint64_t NumFormats, Count;
      if (!takeUInt(Cur, 1, false, NumFormats))
        return Bad("truncated entry formats");
      std::vector<uint16_t> Forms;
      for (uint64_t I = 0; I < NumFormats; ++I) {
        uint64_t Type, Form;
        if (!takeLEB(Cur, false, Type) || !takeLEB(Cur, false, Form) || Form > 0xffff)
          return Bad("bad entry format");
        Forms.push_back(static_cast<uint16_t>(Form));
      }
      if (!takeLEB(Cur, false, Count))
        return Bad("truncated entry count");
      for (uint64_t I = 0; I < Count; ++I) {
        for (uint16_t Form : Forms) {
          std::string Bytes;
          if (!takeForm(Cur, Form, P, isDistinctLineEntryForm(Form), Bytes, false))
            return Bad("bad header entry");
        }
        if (Cur.position() > ProgramStart)
          return Bad("header entries run past the header");
      }
    }
  }
  if (Cur.position() > ProgramStart)
    return Bad("header runs past its length");
  if (!Cur.take(ProgramStart - Cur.position(), false, B))
    return Bad("truncated header");
  Cur.cut();
  while (Cur.position() < End) {
    uint64_t Op;
    if (!takeUInt(Cur, 1, false, Op))
      return Bad("truncated opcode");
    if (Op == 0) {
      uint64_t ExtLen, Sub;
      if (!takeLEB(Cur, false, ExtLen))
        return Bad("truncated extended opcode");
      if (ExtLen == 0)
        continue;
      if (!takeUInt(Cur, 1, false, Sub))
        return Bad("truncated extended opcode");
      if (ExtLen - 1 > End - Cur.position() ||
          !Cur.take(ExtLen - 1, Sub == DW_LNE_set_address, B))
        return Bad("extended opcode runs past the table");
      if (Sub == DW_LNE_end_sequence)
        Cur.cut();
    } else if (Op < OpcodeBase) {
      if (Op == DW_LNS_fixed_advance_pc) {
        if (!takeUInt(Cur, 2, false, V))
          return Bad("truncated operand");
      } else {
        for (uint8_t I = 0; I < static_cast<uint8_t>(StdLengthsCopy[Op - 1]); ++I)
          if (!takeLEB(Cur, false, V))
            return Bad("truncated operand");
      }
    }
  }
  if (Cur.position() != End)
    return Bad("line program runs past the table");
  return Error::success();
}

/// Walks the DIE area of one unit (everything after its header). Hooks gets:
///   Error onEntry(uint64_t Index, uint64_t Code, const AbbrevDecl *Decl, bool ParentSplits)
///   void onStart(uint16_t Tag, uint64_t Code)
///   void onAttr(uint16_t Attr, uint16_t Form, std::string_view Bytes, bool Distinct)
///   void onEnd(bool HadChildren)
/// Abbreviation codes are distinct (their numbering is per object). A new
/// block may start at each child of the unit DIE or of a namespace at that
/// level (ParentSplits), so that each such subtree becomes one block.
template <class C, class H>
Error walkDIEs(C &Cur, const UnitParams &P, const AbbrevSet &Abbrevs, H &Hooks) {
  struct Frame {
    bool Splits;
  };
  constexpr size_t MaxDepth = 4096;
  std::vector<Frame> Stack;
  uint64_t Entry = 0;
  while (!(Stack.empty() && Cur.atEnd())) {
    uint64_t Off = Cur.position(), Code;
    if (!takeLEB(Cur, true, Code))
      return codecError("DIE at unit offset 0x%llx: truncated abbreviation code",
                               static_cast<unsigned long long>(Off));
    bool ParentSplits = !Stack.empty() && Stack.back().Splits;
    const AbbrevDecl *Decl = nullptr;
    if (Code != 0) {
      auto It = Abbrevs.find(Code);
      if (It == Abbrevs.end())
        return codecError("DIE at unit offset 0x%llx: abbreviation code %llu is not "
                                 "declared",
                                 static_cast<unsigned long long>(Off),
                                 static_cast<unsigned long long>(Code));
      Decl = &It->second;
    }
    if (Error E = Hooks.onEntry(Entry++, Code, Decl, ParentSplits))
      return E;
    if (!Decl) {
      if (!Stack.empty()) {
        Stack.pop_back();
        Hooks.onEnd(true);
      }
      continue;
    }
    Hooks.onStart(Decl->Tag, Code);
    for (const AttrSpec &S : Decl->Specs) {
      bool Distinct = isDistinctAttribute(S.Attr, S.Form);
      std::string Bytes;
      if (!takeForm(Cur, S.Form, P, Distinct, Bytes))
        return codecError("DIE at unit offset 0x%llx: bad value of attribute 0x%x "
                                 "(form 0x%x)",
                                 static_cast<unsigned long long>(Off), S.Attr, S.Form);
      Hooks.onAttr(S.Attr, S.Form, Bytes, Distinct);
    }
    if (Decl->HasChildren) {
      if (Stack.size() >= MaxDepth)
        return codecError("DIE at unit offset 0x%llx: nesting deeper than %zu",
                                 static_cast<unsigned long long>(Off), MaxDepth);
      bool Splits = Stack.empty() || (Stack.back().Splits &&
                                      (Decl->Tag == vorn::dwarf::DW_TAG_namespace ||
                                       Decl->Tag == vorn::dwarf::DW_TAG_module));
      Stack.push_back({Splits});
    } else {
      Hooks.onEnd(false);
    }
  }
  return Error::success();
}

} // namespace vorn::mccasformats::v1::dwarfcodec
